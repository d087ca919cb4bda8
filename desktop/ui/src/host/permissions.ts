// Rights as the host screens handle them, and how they map onto the native record.
import type { SessionKind, SessionPermissions } from "../native";

export interface PermissionSet {
  allowKeyboardMouse: boolean;
  allowClipboard: boolean;
  allowAudio: boolean;
  allowFileTransfer: boolean;
  allowSystemKeys: boolean;
}

export type Right = keyof PermissionSet;

export const rights: readonly Right[] = [
  "allowKeyboardMouse", "allowClipboard", "allowAudio", "allowFileTransfer", "allowSystemKeys",
];

export type PresetName = "full" | "standard" | "view_only";

export const presets: Record<PresetName, { title: string; hint: string; rights: PermissionSet }> = {
  full: {
    title: "Tam Erişim",
    hint: "Tüm yetkiler",
    rights: { allowKeyboardMouse: true, allowClipboard: true, allowAudio: true, allowFileTransfer: true, allowSystemKeys: true },
  },
  standard: {
    title: "Standart",
    hint: "Güvenli kontrol",
    rights: { allowKeyboardMouse: true, allowClipboard: true, allowAudio: true, allowFileTransfer: true, allowSystemKeys: false },
  },
  view_only: {
    title: "Yalnızca İzleme",
    hint: "Giriş kilitli",
    rights: { allowKeyboardMouse: false, allowClipboard: false, allowAudio: true, allowFileTransfer: false, allowSystemKeys: false },
  },
};

export const presetOrder: readonly PresetName[] = ["full", "standard", "view_only"];

/** The native record for a session kind; only a tunnel session gets `tunneling`. */
export function toSessionPermissions(set: PermissionSet, kind: SessionKind): SessionPermissions {
  return {
    keyboard_mouse: set.allowKeyboardMouse,
    clipboard: set.allowClipboard,
    file_transfer: set.allowFileTransfer,
    system_keys: set.allowSystemKeys,
    tunneling: kind === "tunnel",
  };
}

export function fromSessionPermissions(p: SessionPermissions): PermissionSet {
  return {
    allowKeyboardMouse: p.keyboard_mouse,
    allowClipboard: p.clipboard,
    allowAudio: false,
    allowFileTransfer: p.file_transfer,
    allowSystemKeys: p.system_keys,
  };
}

/** Whether `next` turns on a right that `current` has off. */
export function grantsMore(current: PermissionSet, next: PermissionSet): boolean {
  return rights.some((r) => next[r] && !current[r]);
}

export interface DialogRights {
  preset: PresetName | null;
  rights: PermissionSet;
}

export const freshDialogRights = (): DialogRights => ({ preset: "view_only", rights: { ...presets.view_only.rights } });

/**
 * Applies a preset or a switch in the incoming-request dialog. A change that grants something
 * asks `confirmLocalAction` first and a false answer keeps everything as it was.
 */
export async function changeDialogRights(
  current: DialogRights,
  change: { preset: PresetName } | { right: Right },
  confirmLocalAction: () => Promise<boolean>,
): Promise<DialogRights> {
  const next: DialogRights =
    "preset" in change
      ? { preset: change.preset, rights: { ...presets[change.preset].rights } }
      : { preset: current.preset, rights: { ...current.rights, [change.right]: !current.rights[change.right] } };
  if (grantsMore(current.rights, next.rights) && !(await confirmLocalAction())) return current;
  return next;
}

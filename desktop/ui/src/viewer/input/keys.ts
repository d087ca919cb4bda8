// Special key combinations, the on-screen keyboard field and typing the local clipboard.
import type { InputEvent, Modifiers } from "../messages";

export interface SpecialKey {
  combo: string;
  label: string;
  hint: string;
}

export const windowsKeys: SpecialKey[] = [
  { combo: "ctrl+alt+del", label: "Ctrl + Alt + Delete", hint: "SAS" },
  { combo: "win", label: "Windows key (Start)", hint: "Win" },
  { combo: "ctrl+shift+esc", label: "Task Manager", hint: "Ctrl+⇧+Esc" },
  { combo: "win+l", label: "Lock workstation", hint: "Win+L" },
  { combo: "win+r", label: "Run...", hint: "Win+R" },
  { combo: "win+d", label: "Show desktop", hint: "Win+D" },
  { combo: "win+e", label: "File Explorer", hint: "Win+E" },
  { combo: "alt+tab", label: "Switch app", hint: "Alt+Tab" },
  { combo: "alt+f4", label: "Close window", hint: "Alt+F4" },
];

export const macKeys: SpecialKey[] = [
  { combo: "cmd+opt+esc", label: "Force Quit", hint: "⌘⌥Esc" },
  { combo: "cmd+space", label: "Spotlight", hint: "⌘Space" },
  { combo: "cmd+tab", label: "Switch app", hint: "⌘Tab" },
  { combo: "ctrl+cmd+q", label: "Lock screen", hint: "⌃⌘Q" },
  { combo: "cmd+h", label: "Hide app", hint: "⌘H" },
  { combo: "cmd+q", label: "Quit app", hint: "⌘Q" },
  { combo: "escape", label: "Escape", hint: "Esc" },
];

/** The lists the menu shows for the host's platform text. */
export function specialKeyLists(platform: string): Array<{ name: "windows" | "mac"; keys: SpecialKey[] }> {
  const p = platform.toLowerCase();
  if (p.includes("win")) return [{ name: "windows", keys: windowsKeys }];
  if (p.includes("mac")) return [{ name: "mac", keys: macKeys }];
  return [
    { name: "windows", keys: windowsKeys },
    { name: "mac", keys: macKeys },
  ];
}

const none: Modifiers = { shift: false, ctrl: false, alt: false, meta: false };

/**
 * The on-screen keyboard field: named keys go out as themselves, typed text character by
 * character (by code point), and the field is emptied again.
 */
export function attachKeyboardField(field: HTMLInputElement | HTMLTextAreaElement, o: { active: () => boolean; send: (e: InputEvent) => void }): () => void {
  field.setAttribute("aria-label", "Remote keyboard");
  field.setAttribute("autocapitalize", "off");
  field.setAttribute("autocorrect", "off");
  field.setAttribute("autocomplete", "off");
  field.spellcheck = false;
  const press = (key: string, code: string, modifiers: Modifiers) => {
    o.send({ type: "KeyDown", payload: { key, code, modifiers } });
    o.send({ type: "KeyUp", payload: { key, code, modifiers } });
  };
  const onKeyDown = (e: Event) => {
    const k = e as KeyboardEvent;
    if (!o.active() || k.key.length <= 1 || k.key === "Unidentified" || k.key === "Process") return;
    k.preventDefault();
    press(k.key, k.code, { shift: k.shiftKey, ctrl: k.ctrlKey, alt: k.altKey, meta: k.metaKey });
  };
  const onInput = () => {
    const text = field.value;
    field.value = "";
    if (!o.active()) return;
    for (const ch of text) press(ch, "", { ...none });
  };
  field.addEventListener("keydown", onKeyDown);
  field.addEventListener("input", onInput);
  return () => {
    field.removeEventListener("keydown", onKeyDown);
    field.removeEventListener("input", onInput);
  };
}

/** The host refuses to type a paste longer than this as a whole. */
export const maxPasteChars = 100_000;

/**
 * Types the local clipboard on the remote; gives the status line's text, or null when the
 * clipboard held nothing.
 */
export async function typeClipboard(
  read: () => Promise<string>,
  paste: (text: string) => void,
): Promise<string | null> {
  let text: string;
  try {
    text = await read();
  } catch {
    return "Clipboard access was denied by the browser";
  }
  if (!text) return null;
  const count = [...text].length;
  // The host would refuse it whole; saying it was typed would be wrong.
  if (count > maxPasteChars) return "The clipboard holds more than 100,000 characters; nothing was typed";
  paste(text);
  return `Typed ${count} characters on the remote machine`;
}

export function readClipboardText(): Promise<string> {
  const clip = globalThis.navigator?.clipboard;
  if (!clip?.readText) return Promise.reject(new Error("no clipboard"));
  return clip.readText();
}

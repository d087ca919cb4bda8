// What the root asks of the native side, each call handling its own failure.
import { errorText, type Native, type PermissionStatus } from "../native";
import { isViewerDecision } from "../host/decisions";
import { readHostStatus, readPermissionStatus, readSignalingStatus } from "./payloads";
import type { RootAction } from "./state";

type Dispatch = (action: RootAction) => void;

export function logUiEvent(native: Native, source: string, failed: boolean, message: string): void {
  native.invoke("log_ui_event", { source, failed, message }).catch(() => {});
}

/** The first questions of the root, sent without waiting for one another. */
export function loadAtStart(native: Native, dispatch: Dispatch): void {
  native.invoke("get_device_identity").then(
    (identity) => dispatch({ type: "identity", identity }),
    (error) => {
      console.error("get_device_identity failed:", error);
      dispatch({ type: "status", text: "Could not read device identity" });
    },
  );
  native.invoke("get_displays").then(
    (displays) => dispatch({ type: "displays", displays }),
    (error) => console.error("get_displays failed:", error),
  );
  native.invoke("get_signaling_status").then(
    (answer) => {
      const status = readSignalingStatus(answer);
      if (status) dispatch({ type: "signalingStatus", status });
    },
    (error) => console.error("get_signaling_status failed:", error),
  );
}

export async function refreshHostStatus(native: Native, dispatch: Dispatch): Promise<void> {
  try {
    const status = readHostStatus(await native.invoke("get_host_status"));
    if (status) dispatch({ type: "hostStatus", status });
  } catch (error) {
    console.error("get_host_status failed:", error);
  }
  await askPermissions(native, dispatch);
}

/** The URL the running host uses, or null when it names none or cannot be asked. */
export async function hostSignalUrl(native: Native): Promise<string | null> {
  try {
    return readHostStatus(await native.invoke("get_host_status"))?.signal_url || null;
  } catch {
    return null;
  }
}

export async function startHosting(
  native: Native,
  dispatch: Dispatch,
  signalUrl: string,
  displayId: number,
): Promise<void> {
  try {
    await native.invoke("start_host_session", {
      args: { signalUrl, displayId, windowId: null, allowControl: true },
    });
  } catch (error) {
    dispatch({ type: "status", text: `Host error: ${errorText(error)}` });
    return;
  }
  await refreshHostStatus(native, dispatch);
}

/**
 * A new PIN. After a failure other than a viewer's press the native side has already saved a
 * new PIN, so the identity is read again rather than left showing the old one.
 */
export async function rotatePin(native: Native, dispatch: Dispatch, showNotice: () => void): Promise<void> {
  try {
    dispatch({ type: "identity", identity: await native.invoke("rotate_pin") });
    dispatch({ type: "status", text: "PIN rotated" });
  } catch (error) {
    dispatch({ type: "status", text: `PIN rotate failed: ${errorText(error)}` });
    if (isViewerDecision(error)) {
      showNotice();
      return;
    }
    try {
      dispatch({ type: "identity", identity: await native.invoke("get_device_identity") });
    } catch {
      // The PIN shown stays; the next start reads the saved one.
    }
  }
}

/** Later questions: a failure counts as both granted. */
export async function askPermissions(native: Native, dispatch: Dispatch): Promise<void> {
  let status: PermissionStatus = { screen_recording: true, accessibility: true };
  try {
    status = readPermissionStatus(await native.invoke("get_permissions")) ?? status;
  } catch {
    // Platforms without such permissions, and the browser, show no banner.
  }
  dispatch({ type: "permissionStatus", status });
}

/** The start check: a missing permission is requested, screen recording first. */
export async function checkPermissionsAtStart(native: Native, dispatch: Dispatch): Promise<void> {
  let status: PermissionStatus;
  try {
    status = readPermissionStatus(await native.invoke("get_permissions")) ?? { screen_recording: true, accessibility: true };
  } catch {
    status = { screen_recording: true, accessibility: true };
  }
  dispatch({ type: "permissionStatus", status });
  for (const kind of ["screen_recording", "accessibility"] as const) {
    if (status[kind]) continue;
    try {
      const answer = readPermissionStatus(await native.invoke("request_permission", { kind }));
      if (answer) {
        status = answer;
        dispatch({ type: "permissionStatus", status });
      }
    } catch {
      // The status stays as it was.
    }
  }
}

export interface Banner {
  kind: "screen_recording" | "accessibility";
  title: "perm.screen_title" | "perm.access_title";
  body: "perm.screen_body" | "perm.access_body";
}

export function permissionBanners(status: PermissionStatus): Banner[] {
  const banners: Banner[] = [];
  if (!status.screen_recording) banners.push({ kind: "screen_recording", title: "perm.screen_title", body: "perm.screen_body" });
  if (!status.accessibility) banners.push({ kind: "accessibility", title: "perm.access_title", body: "perm.access_body" });
  return banners;
}

/** Inside the program on a Mac the system draws the caption buttons, unless the caller forces ours. */
export function captionButtonsShown(insideProgram: boolean, userAgent: string, forced = false): boolean {
  const mac = /Mac/.test(userAgent) && !/Windows/.test(userAgent);
  return forced || !(insideProgram && mac);
}

export async function windowStateNote(native: Native): Promise<string | undefined> {
  try {
    if (await native.window.isMinimized()) return "window minimised";
    if (!(await native.window.isVisible())) return "window hidden";
  } catch {
    // Unknown window state adds nothing.
  }
  return undefined;
}

/** The session screen's network note: nothing when the question fails. */
export async function localNetwork(native: Native): Promise<unknown> {
  try {
    return await native.invoke("local_network");
  } catch {
    return null;
  }
}

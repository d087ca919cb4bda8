// Answering requests, changing a running session's rights, ending sessions and the remote lock.
import { errorText, type IncomingRequest, type Native, type SessionInfo, type SessionPermissions } from "../native";
import { isViewerDecision } from "./decisions";
import { fromSessionPermissions, toSessionPermissions, type PermissionSet, type Right } from "./permissions";

export interface RootOps {
  /** Removes a request from the pending list. */
  requestDone(viewerId: string): void;
  setStatus(text: string): void;
  showNotice(): void;
  setSessionPermissions(viewerId: string, permissions: SessionPermissions): void;
  removeSession(viewerId: string): void;
}

export type AnswerOutcome = "answered" | "kept" | "dropped";

export async function answerRequest(
  native: Native,
  ops: RootOps,
  request: IncomingRequest,
  accepted: boolean,
  rights: PermissionSet,
): Promise<AnswerOutcome> {
  try {
    await native.invoke("respond_incoming", {
      viewerId: request.viewer_id,
      accepted,
      permissions: accepted ? toSessionPermissions(rights, request.session_kind) : null,
    });
    ops.requestDone(request.viewer_id);
    ops.setStatus(accepted ? "Incoming connection accepted" : "Incoming connection rejected");
    return "answered";
  } catch (error) {
    if (isViewerDecision(error)) {
      ops.showNotice();
      return "kept";
    }
    ops.requestDone(request.viewer_id);
    ops.setStatus(`Could not answer request: ${errorText(error)}`);
    return "dropped";
  }
}

/** Flips one right of a running session, shown at once and put back when the host refuses. */
export async function flipSessionRight(
  native: Native,
  ops: RootOps,
  session: SessionInfo,
  right: Right,
): Promise<boolean> {
  const before = session.permissions;
  const set = fromSessionPermissions(before);
  const next = toSessionPermissions({ ...set, [right]: !set[right] }, session.session_kind);
  ops.setSessionPermissions(session.viewer_id, next);
  try {
    await native.invoke("set_session_permissions", { viewerId: session.viewer_id, permissions: next });
    return true;
  } catch (error) {
    ops.setSessionPermissions(session.viewer_id, before);
    if (isViewerDecision(error)) ops.showNotice();
    ops.setStatus(`Permission update failed: ${errorText(error)}`);
    return false;
  }
}

/** Ends a session from the bar; a desktop session leaves the list on its end event. */
export async function endSession(native: Native, ops: RootOps, session: SessionInfo): Promise<void> {
  try {
    await native.invoke("end_viewer_session", { viewerId: session.viewer_id });
  } catch (error) {
    ops.setStatus(`Could not end session: ${errorText(error)}`);
  }
  if (session.session_kind !== "desktop") ops.removeSession(session.viewer_id);
}

/** The session the bar shows: the first connected one, else the first. */
export function barSession(sessions: readonly SessionInfo[]): SessionInfo | undefined {
  return sessions.find((s) => s.connected) ?? sessions[0];
}

export function barLine(sessions: readonly SessionInfo[], viewersText: string): string {
  const shown = barSession(sessions);
  if (!shown) return "";
  const base = `${shown.viewer_id.slice(0, 8)} • ${shown.session_kind}`;
  return sessions.length > 1 ? `${base} • +${sessions.length - 1} ${viewersText}` : base;
}

const lockingSession = (s: SessionInfo) => s.connected && s.authenticated && s.session_kind === "desktop";

/** While a proven desktop viewer is connected the main window is locked. */
export function isRemoteLocked(sessions: readonly SessionInfo[]): boolean {
  return sessions.some(lockingSession);
}

export function lockedNames(sessions: readonly SessionInfo[]): string {
  return sessions
    .filter(lockingSession)
    .map((s) => s.caller_name || s.viewer_id.slice(0, 8))
    .join(", ");
}

/** "End the session" on the lock overlay: every desktop session. */
export async function endDesktopSessions(native: Native, sessions: readonly SessionInfo[]): Promise<void> {
  await Promise.all(
    sessions
      .filter((s) => s.session_kind === "desktop")
      .map((s) => native.invoke("end_viewer_session", { viewerId: s.viewer_id }).catch(() => null)),
  );
}

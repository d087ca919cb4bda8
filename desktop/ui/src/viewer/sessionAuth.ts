// What a session does with "control": the code proof first, then the host's messages.
import type { ControlMessage, HelloPayload } from "./messages";
import { payloadOf, textField } from "./messages";
import { dtlsFingerprint, fromBase64, toBase64, ViewerKeyExchange, wrongCode } from "./pake";
import type { ResolutionRecord, ViewerSession } from "./session";

export type AuthOutcome = { kind: "verified" } | { kind: "failed"; text: string } | { kind: "account-refused" };

export const hostNotProved = "The other computer did not prove it knows the code";
const badReply = "Bad reply";

const beforeVerification = new Set(["AuthReply", "AuthResult", "StopSession"]);

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * Computes the exchange's first message for the attempt's way in while the network is busy, so
 * that "control" opening costs no curve arithmetic. A failure leaves it to `startAuth`.
 */
export function prepareExchange(s: ViewerSession): void {
  s.preparedExchange = null;
  if (s.authKindInUse === "prompt") return;
  try {
    s.preparedExchange = new ViewerKeyExchange(s.authKindInUse, s.secret, s.targetId);
  } catch {
    s.preparedExchange = null;
  }
}

/** Sends AuthStart when "control" opens, unless the way in needs no proof or one is running. */
export function startAuth(s: ViewerSession): void {
  if (s.authKindInUse === "prompt" || s.exchange || !s.controlChannel) return;
  const prepared = s.preparedExchange;
  s.preparedExchange = null;
  s.exchange =
    prepared && prepared.kind === s.authKindInUse && prepared.deviceId === s.targetId
      ? prepared
      : new ViewerKeyExchange(s.authKindInUse, s.secret, s.targetId);
  const start = { type: "AuthStart", payload: { kind: s.authKindInUse, x: toBase64(s.exchange.message) } };
  s.sendOn(s.controlChannel, start);
  s.armProofTimer();
  checkSent(s, s.controlChannel, start, s.exchange, 1);
}

/** How often the browser's count of what left on "control" is read until the host answers. */
export const sendCheckMs = 2_000;
const sendTries = 5;

/**
 * Chromium now and then drops the first message a page writes on a channel the other end has
 * just opened: send() returns, but the channel's `messagesSent` stays 0 and nothing goes out,
 * and the host, waiting for AuthStart, ends the session. Until the host answers, that counter
 * is read every 2 s, and AuthStart goes again while it still says nothing left. A message the
 * browser counted is never written again: the host takes a second AuthStart as a second guess.
 */
function checkSent(s: ViewerSession, channel: RTCDataChannel, message: unknown, exchange: ViewerKeyExchange, tries: number): void {
  const waiting = () => s.exchange === exchange && !s.verified && !s.endedFlag && s.controlChannel === channel && channel.readyState === "open";
  s.clearTimer("sendCheckTimer");
  s.sendCheckTimer = setTimeout(() => {
    s.sendCheckTimer = null;
    if (!waiting()) return;
    void sentOn(s.pc, channel).then((sent) => {
      if (sent !== 0 || !waiting()) return;
      s.sendOn(channel, message);
      if (tries + 1 < sendTries) checkSent(s, channel, message, exchange, tries + 1);
    });
  }, sendCheckMs);
}

/** The browser's count of messages that left on `channel`; null when it gives none. */
async function sentOn(pc: RTCPeerConnection | null, channel: RTCDataChannel): Promise<number | null> {
  let sent: number | null = null;
  try {
    (await pc?.getStats())?.forEach((r: Record<string, unknown>) => {
      const same = r.label === channel.label && (channel.id === null || channel.id === undefined || r.dataChannelIdentifier === channel.id);
      if (r.type === "data-channel" && same && typeof r.messagesSent === "number") sent = r.messagesSent;
    });
  } catch {
    return null;
  }
  return sent;
}

function parse(data: unknown): ControlMessage | null {
  let text: string;
  if (typeof data === "string") text = data;
  else if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) text = new TextDecoder().decode(data as ArrayBuffer);
  else return null;
  try {
    const m: unknown = JSON.parse(text);
    if (m === null || typeof m !== "object" || typeof (m as ControlMessage).type !== "string") return null;
    return m as ControlMessage;
  } catch {
    return null;
  }
}

function refusedOr(s: ViewerSession, text: string): AuthOutcome {
  return s.authKindInUse === "account" ? { kind: "account-refused" } : { kind: "failed", text };
}

function onAuthReply(s: ViewerSession, p: Record<string, unknown>): void {
  const exchange = s.exchange;
  s.exchange = null;
  const pc = s.pc;
  if (!exchange || !pc || s.verified) return;
  const hostFingerprint = dtlsFingerprint(pc.remoteDescription?.sdp) ?? "";
  const viewerFingerprint = dtlsFingerprint(pc.localDescription?.sdp) ?? "";
  let y: Uint8Array;
  let mac: Uint8Array;
  try {
    y = fromBase64(textField(p, "y") ?? "");
    mac = fromBase64(textField(p, "mac") ?? "");
  } catch {
    s.onAuthOutcome(refusedOr(s, badReply));
    return;
  }
  try {
    const { proof } = exchange.finish(y, mac, hostFingerprint, viewerFingerprint);
    s.hostProved = true;
    if (s.controlChannel) s.sendOn(s.controlChannel, { type: "AuthConfirm", payload: { mac: toBase64(proof) } });
  } catch (error) {
    s.onAuthOutcome(refusedOr(s, messageOf(error)));
  }
}

function onAuthResult(s: ViewerSession, p: Record<string, unknown>): void {
  if (s.verified) return;
  if (p.ok === true) {
    s.onAuthOutcome(s.hostProved ? { kind: "verified" } : { kind: "failed", text: hostNotProved });
    return;
  }
  s.onAuthOutcome(refusedOr(s, textField(p, "reason") || wrongCode));
}

function resolutionRecord(p: Record<string, unknown>): ResolutionRecord | null {
  if (typeof p.supported !== "boolean" || typeof p.active !== "boolean") return null;
  const active = p.supported && p.active;
  const record: ResolutionRecord = { supported: p.supported, active };
  if (typeof p.reason === "string" && p.reason !== "") record.reason = p.reason.slice(0, 200);
  if (active && Number.isInteger(p.scale) && (p.scale as number) >= 1 && (p.scale as number) <= 3) record.scale = p.scale as number;
  return record;
}

export function handleControl(s: ViewerSession, data: unknown): void {
  const m = parse(data);
  if (!m) return;
  if (!s.verified && !beforeVerification.has(m.type)) return;
  s.emit("control", m);
  if (s.pointerTracker.apply(m)) {
    s.emit("pointer", s.pointerTracker.state);
    return;
  }
  const p = payloadOf(m);
  switch (m.type) {
    case "AuthReply":
      onAuthReply(s, p);
      return;
    case "AuthResult":
      onAuthResult(s, p);
      return;
    case "Hello":
      s.hello = { ...p } as HelloPayload;
      if (p.permissions && typeof p.permissions === "object") s.permissions = { ...(p.permissions as typeof s.permissions) };
      s.declaredCapabilities = null;
      s.declareCapabilities();
      s.emit("hello", s.hello);
      s.emit("permissions", s.permissions);
      return;
    case "PermissionUpdate":
      if (p.permissions && typeof p.permissions === "object") s.permissions = { ...(p.permissions as typeof s.permissions) };
      s.emit("permissions", s.permissions);
      return;
    case "SourceChanged":
      if (s.hello) Object.assign(s.hello, p);
      s.emit("source", p);
      return;
    case "WindowList":
      if (s.hello) s.hello.windows = p.windows as HelloPayload["windows"];
      return;
    case "DisplayList":
      if (s.hello) s.hello.displays = p.displays as HelloPayload["displays"];
      return;
    case "Stats":
      s.hostStats = p;
      return;
    case "ResolutionStatus": {
      const record = resolutionRecord(p);
      if (!record) return;
      s.resolution = record;
      s.emit("resolution", record);
      return;
    }
    case "ClipboardText":
      s.emit("clipboard", textField(p, "text") ?? "");
      return;
    case "StopSession":
      s.finish("The host ended the session", false);
      return;
    default:
      return;
  }
}

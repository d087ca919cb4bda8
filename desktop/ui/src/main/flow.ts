// The road of an outgoing connection from the main window: the credential, the session, the
// history entry, the address book's note of it, and what its end leaves behind. One per window.
import { digitsOf, findByDigits, formatDeviceId, osFromPlatform, type AddressBookEntry, type CodeField } from "../addressbook/book";
import { elapsedText, inProgress, type HistoryEntry } from "../addressbook/history";
import type { ConnectionNote } from "../addressbook/book";
import type { DeviceIdentity } from "../native";
import { guessAuthKind } from "../viewer/pake";
import type { ViewerSessionOptions } from "../viewer/session";
import { ConnectionSummary } from "../viewer/healthTexts";
import type { ViewerStats } from "../viewer/stats";
import { callerName, chooseCredential, type ConnectMode } from "./connect";

/** What the flow needs of a viewer session. */
export interface FlowSession {
  readonly hello: { hostname?: string; platform?: string } | null;
  readonly errorCode: string | null;
  readonly stats: ViewerStats;
  on(event: string, listener: (...args: any[]) => void): () => void;
  connect(): Promise<void>;
  disconnect(reason?: string): void;
}

/** The open connection, as the viewer screen and the save dialog see it. */
export interface OpenConnection {
  session: FlowSession;
  digits: string;
  name: string;
  /** The name was given by the caller, not taken from the host. */
  named: boolean;
  control: boolean;
  openFiles: boolean;
  mode: ConnectMode;
  startedAt: number;
  historyId: string;
  savedField: CodeField | null;
}

/** A computer that needs a code typed before a connection can start. */
export interface CodeRequest {
  digits: string;
  name: string;
  mode: ConnectMode;
  savedField: CodeField | null;
}

export interface StartRequest {
  digits: string;
  code: string;
  name: string;
  mode: ConnectMode;
  secretKind?: "pin" | "unattended" | "help";
  accountSecret?: string | null;
  savedField?: CodeField | null;
  save?: ConnectionNote["save"];
}

export interface FlowDeps {
  signalUrl(): string;
  identity(): DeviceIdentity | null;
  book(): readonly AddressBookEntry[];
  sessionToken(): string | null;
  /** The account access secret offered to this computer, or null. */
  accountSecret(digits: string): Promise<string | null>;
  updateHistory(change: (list: readonly HistoryEntry[]) => HistoryEntry[]): void;
  noteConnection(digits: string, note: ConnectionNote): void;
  makeSession(options: ViewerSessionOptions): FlowSession;
  /** The viewer screen shows this connection; null closes it. */
  show(connection: OpenConnection | null): void;
  requestCode(request: CodeRequest | null): void;
  setStatus(text: string): void;
  log(message: string): void;
  now(): number;
  localDateTime(ms: number): string;
}

export class ConnectFlow {
  private current: OpenConnection | null = null;

  constructor(private readonly deps: FlowDeps) {}

  get open(): OpenConnection | null {
    return this.current;
  }

  /** Every connect button: the ID reduced to digits, the credential chosen, then a start or the code dialog. */
  async connect(deviceId: string, typed: string, name: string, mode: ConnectMode): Promise<void> {
    const digits = digitsOf(deviceId);
    if (!digits) return;
    const entry = findByDigits(this.deps.book(), digits);
    const shown = name || entry?.name || "";
    const choice = await chooseCredential(typed, entry, () => this.deps.accountSecret(digits));
    switch (choice.kind) {
      case "typed":
        return this.start({ digits, code: choice.code, name: shown, mode });
      case "saved":
        return this.start({
          digits, code: choice.code, name: shown, mode, secretKind: choice.secretKind,
          accountSecret: choice.accountSecret, savedField: choice.field,
        });
      case "account":
        return this.start({ digits, code: "", name: shown, mode, accountSecret: choice.accountSecret });
      case "ask":
        this.deps.requestCode({ digits, name: shown, mode, savedField: null });
    }
  }

  start(r: StartRequest): Promise<void> {
    const d = this.deps;
    if (this.current) this.end();
    const identity = d.identity();
    const session = d.makeSession({
      signalUrl: d.signalUrl(),
      targetId: r.digits,
      pin: r.code,
      callerName: callerName(identity),
      sessionKind: "desktop",
      accountToken: d.sessionToken() ?? undefined,
      secretKind: r.secretKind,
      accountSecret: r.accountSecret ?? undefined,
      withoutAccount: "end",
    });
    const startedAt = d.now();
    const open: OpenConnection = {
      session,
      digits: r.digits,
      name: r.name || `Device ${formatDeviceId(r.digits)}`,
      named: r.name !== "",
      control: r.mode !== "view",
      openFiles: r.mode === "file",
      mode: r.mode,
      startedAt,
      historyId: `hist-${startedAt}`,
      savedField: r.savedField ?? null,
    };
    this.current = open;
    d.show(open);
    d.updateHistory((list) => [
      { id: open.historyId, deviceId: r.digits, name: open.name, os: "other", date: d.localDateTime(startedAt), duration: inProgress },
      ...list,
    ]);

    session.on("hello", () => {
      const hello = session.hello ?? {};
      const os = osFromPlatform(hello.platform);
      const name = r.name || hello.hostname || "";
      d.updateHistory((list) => list.map((h) => (h.id === open.historyId ? { ...h, os, name } : h)));
      d.noteConnection(r.digits, { os, ...(r.save ? { save: r.save } : {}) });
      if (!r.name && hello.hostname && this.current === open) {
        open.name = hello.hostname;
        d.show({ ...open });
      }
    });
    session.on("ended", (reason: string) => {
      if (session.errorCode === "ACCOUNT_ACCESS_UNAVAILABLE") {
        d.updateHistory((list) => list.filter((h) => h.id !== open.historyId));
        if (this.current === open) {
          this.current = null;
          d.show(null);
        }
        d.requestCode({ digits: r.digits, name: r.name, mode: r.mode, savedField: r.savedField ?? null });
        return;
      }
      this.setElapsed(open);
      if (this.current === open && reason) d.setStatus(reason);
    });
    const summary = new ConnectionSummary();
    session.on("stats", () => {
      const text = summary.next(session.stats, d.now());
      if (text) d.log(text);
    });

    d.setStatus(`Connecting to ${formatDeviceId(r.digits)}...`);
    return session.connect().catch((error: unknown) => {
      d.setStatus(`Connection failed: ${error instanceof Error ? error.message : String(error)}`);
    });
  }

  /** The viewer screen's disconnect. */
  end(): void {
    const open = this.current;
    if (!open) return;
    this.current = null;
    open.session.disconnect();
    this.setElapsed(open);
    this.deps.show(null);
    this.deps.setStatus("Session ended");
  }

  /** A code typed after a refusal: the open connection makes way for one with the code. */
  enterCode(request: CodeRequest, code: string, save: boolean): Promise<void> {
    this.deps.requestCode(null);
    const field: CodeField = guessAuthKind(code) === "pin" ? "pin" : "unattendedPassword";
    if (this.current) this.end();
    return this.start({
      digits: request.digits,
      code,
      name: request.name,
      mode: request.mode,
      secretKind: field === "pin" ? "pin" : "unattended",
      savedField: request.savedField,
      save: save ? { field, code, replaces: request.savedField ?? undefined } : undefined,
    });
  }

  private setElapsed(open: OpenConnection) {
    const duration = elapsedText(this.deps.now() - open.startedAt);
    this.deps.updateHistory((list) =>
      list.map((h) => (h.id === open.historyId && h.duration === inProgress ? { ...h, duration } : h)),
    );
  }
}

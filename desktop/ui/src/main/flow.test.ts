import { describe, expect, it } from "vitest";
import type { AddressBookEntry, ConnectionNote } from "../addressbook/book";
import type { HistoryEntry } from "../addressbook/history";
import { Emitter } from "../viewer/emitter";
import type { ViewerSessionOptions } from "../viewer/session";
import { emptyStats } from "../viewer/stats";
import { ConnectFlow, type CodeRequest, type OpenConnection } from "./flow";

class FakeSession extends Emitter {
  hello: { hostname?: string; platform?: string } | null = null;
  errorCode: string | null = null;
  stats = emptyStats();
  disconnected = 0;
  constructor(readonly options: ViewerSessionOptions, private readonly failWith?: string) {
    super();
  }
  connect() {
    return this.failWith ? Promise.reject(new Error(this.failWith)) : Promise.resolve();
  }
  disconnect() {
    this.disconnected++;
    this.emit("ended", "Disconnected by viewer");
  }
  greet(hostname: string, platform: string) {
    this.hello = { hostname, platform };
    this.emit("hello", this.hello);
  }
  end(reason: string, code: string | null = null) {
    this.errorCode = code;
    this.emit("ended", reason);
  }
}

function setup(book: AddressBookEntry[] = [], secret: string | null = null, failWith?: string) {
  let now = 1_000_000;
  let history: HistoryEntry[] = [];
  const sessions: FakeSession[] = [];
  const shown: Array<OpenConnection | null> = [];
  const requests: Array<CodeRequest | null> = [];
  const statuses: string[] = [];
  const notes: Array<[string, ConnectionNote]> = [];
  const flow = new ConnectFlow({
    signalUrl: () => "ws://127.0.0.1:3000/ws",
    identity: () => ({ device_id: "555666777", pin: "p", hostname: "mine", platform: "linux" }),
    book: () => book,
    sessionToken: () => "tok",
    accountSecret: async () => secret,
    updateHistory: (change) => (history = change(history)),
    noteConnection: (d, n) => notes.push([d, n]),
    makeSession: (o) => {
      const s = new FakeSession(o, failWith);
      sessions.push(s);
      return s;
    },
    show: (c) => shown.push(c),
    requestCode: (r) => requests.push(r),
    setStatus: (t) => statuses.push(t),
    log: () => {},
    now: () => now,
    localDateTime: () => "today",
  });
  return {
    flow, sessions, shown, requests, statuses, notes,
    history: () => history,
    advance: (ms: number) => (now += ms),
  };
}

const office: AddressBookEntry = {
  id: "dev-1", name: "Office", deviceId: "123 456 789", os: "other", group: "Work", isOnline: false, isFavorite: false, pin: "abc234",
};

describe("starting a connection", () => {
  it("opens the viewer with the saved code, keeps history, and notes the host's greeting", async () => {
    const t = setup([office], "ACCESS");
    await t.flow.connect("123-456-789", "abc234", "", "view");
    const s = t.sessions[0];
    expect(s.options).toMatchObject({
      targetId: "123456789", pin: "abc234", secretKind: "pin", accountSecret: "ACCESS", accountToken: "tok",
      callerName: "mine (555 666 777)", sessionKind: "desktop", withoutAccount: "end",
    });
    expect(t.shown[0]).toMatchObject({ digits: "123456789", name: "Office", control: false, openFiles: false, savedField: "pin" });
    expect(t.history()).toEqual([{ id: "hist-1000000", deviceId: "123456789", name: "Office", os: "other", date: "today", duration: "In progress" }]);
    expect(t.statuses).toContain("Connecting to 123 456 789...");

    s.greet("office-pc", "Windows 11");
    expect(t.history()[0]).toMatchObject({ os: "windows", name: "Office" });
    expect(t.notes).toEqual([["123456789", { os: "windows" }]]);

    t.advance(65_000);
    s.end("The host ended the session");
    expect(t.history()[0].duration).toBe("1m 5s");
    // Ending afterwards leaves the duration that the end wrote.
    t.advance(10_000);
    t.flow.end();
    expect(t.history()[0].duration).toBe("1m 5s");
    expect(t.shown.at(-1)).toBeNull();
  });

  it("without a given name shows the host's name, and a file start opens the file panel", async () => {
    const t = setup();
    await t.flow.connect("987654321", "typed9", "", "file");
    expect(t.shown[0]).toMatchObject({ name: "Device 987 654 321", openFiles: true, control: true });
    expect(t.sessions[0].options.secretKind).toBeUndefined();
    t.sessions[0].greet("lab", "linux");
    expect(t.shown.at(-1)).toMatchObject({ name: "lab" });
    expect(t.history()[0]).toMatchObject({ name: "lab", os: "linux" });
  });

  it("starts nothing without digits, and asks for a code when nothing is usable", async () => {
    const t = setup();
    await t.flow.connect("no digits", "", "", "control");
    expect(t.sessions).toHaveLength(0);
    await t.flow.connect("111222333", "", "Lab", "view");
    expect(t.sessions).toHaveLength(0);
    expect(t.requests).toEqual([{ digits: "111222333", name: "Lab", mode: "view", savedField: null }]);
  });

  it("a refused account offer closes the viewer, drops its history and asks for a code", async () => {
    const t = setup([], "ACCESS");
    await t.flow.connect("111222333", "", "Lab", "control");
    expect(t.sessions[0].options).toMatchObject({ pin: "", accountSecret: "ACCESS" });
    t.sessions[0].end("No account access", "ACCOUNT_ACCESS_UNAVAILABLE");
    expect(t.shown.at(-1)).toBeNull();
    expect(t.history()).toEqual([]);
    expect(t.requests.at(-1)).toEqual({ digits: "111222333", name: "Lab", mode: "control", savedField: null });
    expect(t.flow.open).toBeNull();
  });

  it("a new start disconnects the open one; a failure to connect sets the status only", async () => {
    const t = setup([], null, "Could not reach the signaling server");
    await t.flow.connect("111222333", "code11", "A", "control");
    await t.flow.connect("444555666", "code22", "B", "control");
    expect(t.sessions[0].disconnected).toBe(1);
    expect(t.history().map((h) => h.duration)).toEqual(["In progress", "0s"]);
    expect(t.statuses.at(-1)).toBe("Connection failed: Could not reach the signaling server");
    expect(t.flow.open?.digits).toBe("444555666");
  });
});

describe("a code typed after a refusal", () => {
  it.each([
    ["a PIN replacing a saved password", "xyz789", "unattendedPassword", { secretKind: "pin", save: { field: "pin", code: "xyz789", replaces: "unattendedPassword" } }],
    ["a password with nothing saved before", "long password", null, { secretKind: "unattended", save: { field: "unattendedPassword", code: "long password", replaces: undefined } }],
  ] as const)("%s", async (_n, code, savedField, expected) => {
    const t = setup([office]);
    await t.flow.connect("123456789", "first1", "Office", "view");
    const request: CodeRequest = { digits: "123456789", name: "Office", mode: "view", savedField };
    await t.flow.enterCode(request, code, true);
    expect(t.requests.at(-1)).toBeNull();
    expect(t.sessions[0].disconnected).toBe(1);
    const next = t.sessions[1];
    expect(next.options).toMatchObject({ pin: code, secretKind: expected.secretKind });
    expect(t.shown.at(-1)).toMatchObject({ control: false, savedField });
    next.greet("office", "linux");
    expect(t.notes.at(-1)).toEqual(["123456789", { os: "linux", save: expected.save }]);
  });

  it("without saving keeps the book as it is", async () => {
    const t = setup([office]);
    await t.flow.enterCode({ digits: "123456789", name: "Office", mode: "control", savedField: "pin" }, "new123", false);
    t.sessions[0].greet("office", "linux");
    expect(t.notes.at(-1)).toEqual(["123456789", { os: "linux" }]);
  });
});

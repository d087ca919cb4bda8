import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { digitsOnly, formatDeviceId } from "./constants";
import { Emitter } from "./emitter";
import { ViewerSignaling } from "./signaling";
import { FakeSocket, resetSockets } from "./testing/fakeSocket";

beforeEach(() => {
  vi.useFakeTimers();
  resetSockets();
});
afterEach(() => vi.useRealTimers());

const url = "ws://10.0.0.2:3000/ws";
const client = () => new ViewerSignaling(url, FakeSocket as unknown as typeof WebSocket);

describe("device-ID texts", () => {
  it.each([
    ["123-456-789", "123 456 789", "123456789"],
    ["12345678", "12345678", "12345678"],
    ["1234567890", "1234567890", "1234567890"],
    [undefined, "", ""],
    ["ab 12", "12", "12"],
  ])("%j", (text, formatted, digits) => {
    expect(formatDeviceId(text)).toBe(formatted);
    expect(digitsOnly(text)).toBe(digits);
  });
});

describe("Emitter", () => {
  it("runs a snapshot of the listeners and survives one that throws", () => {
    const e = new Emitter();
    const seen: string[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const late = () => seen.push("late");
    const second = () => seen.push("second");
    e.on("x", () => {
      seen.push("first");
      e.off("x", second);
      e.on("x", late);
      throw new Error("boom");
    });
    e.on("x", second);
    e.emit("x");
    expect(seen).toEqual(["first", "second"]);
    expect(error).toHaveBeenCalledWith("[remote/client] listener for x threw", expect.any(Error));
  });

  it("keeps one entry per function, and once runs once", () => {
    const e = new Emitter();
    const f = vi.fn();
    const g = vi.fn();
    e.on("x", f);
    e.on("x", f);
    e.once("x", g);
    e.emit("x", 1);
    e.emit("x", 2);
    expect(f).toHaveBeenCalledTimes(2);
    expect(g).toHaveBeenCalledTimes(1);
    const remove = e.on("y", f);
    remove();
    e.removeAll();
    e.emit("x");
    e.emit("y");
    expect(f).toHaveBeenCalledTimes(2);
  });
});

describe("connect settles once", () => {
  type Step = (s: FakeSocket) => void;
  const open: Step = (s) => s.serverOpen();
  const error: Step = (s) => s.serverError();
  const close: Step = (s) => s.serverClose(1006);
  const timeout: Step = () => vi.advanceTimersByTime(15_000);
  it.each<[string, Step[], string | null]>([
    ["open, then error and close", [open, error, close], null],
    ["error, then close", [error, close], `Could not reach the signaling server at ${url}`],
    ["close before open", [close, open], "Signaling connection closed (1006)"],
    ["time-out, then open", [timeout, open], `Timed out connecting to ${url}`],
    ["open, then time-out", [open, timeout], null],
  ])("%s", async (_n, steps, rejection) => {
    const c = client();
    const settled = vi.fn();
    const p = c.connect().then(() => settled("ok"), (e: Error) => settled(e.message));
    for (const step of steps) step(FakeSocket.last());
    await p;
    expect(settled).toHaveBeenCalledTimes(1);
    expect(settled).toHaveBeenCalledWith(rejection ?? "ok");
  });

  it("closes the socket on time-out", async () => {
    const p = client().connect(500).catch((e: Error) => e.message);
    vi.advanceTimersByTime(500);
    expect(await p).toBe(`Timed out connecting to ${url}`);
    expect(FakeSocket.last().closeCalls).toBe(1);
  });

  it("rejects a URL the platform refuses", async () => {
    FakeSocket.refuse = "bad url";
    await expect(client().connect()).rejects.toThrow(`Invalid signaling URL ${url}: bad url`);
  });

  it("reports close texts by who closed", async () => {
    const a = client();
    const b = client();
    const texts: string[] = [];
    a.on("close", (t: string) => texts.push(t));
    b.on("close", (t: string) => texts.push(t));
    const pa = a.connect();
    const sa = FakeSocket.last();
    const pb = b.connect();
    const sb = FakeSocket.last();
    sa.serverOpen();
    sb.serverOpen();
    await Promise.all([pa, pb]);
    a.close();
    sa.serverClose(1000);
    sb.serverClose(1001);
    expect(texts).toEqual(["closed", "connection closed (1001)"]);
  });
});

describe("frames", () => {
  async function opened() {
    const c = client();
    const p = c.connect();
    const s = FakeSocket.last();
    s.serverOpen();
    await p;
    return { c, s };
  }

  it("answers Ping with Pong, drops Pong and junk, emits the rest", async () => {
    const { c, s } = await opened();
    const got: unknown[] = [];
    c.on("message", (m: unknown) => got.push(m));
    s.serverSend({ type: "Ping" });
    s.serverSend({ type: "Pong" });
    s.serverSend("not json");
    s.serverSend("[1,2]");
    s.serverSend("null");
    s.serverSendRaw(new ArrayBuffer(4));
    s.serverSend({ type: "Offer", payload: { sdp: "x" } });
    expect(s.sent).toEqual(['{"type":"Pong"}']);
    expect(got).toEqual([{ type: "Offer", payload: { sdp: "x" } }]);
  });

  it("sends a bare Ping every 15 s while open, and nothing after close", async () => {
    const { c, s } = await opened();
    vi.advanceTimersByTime(30_000);
    expect(s.sent).toEqual(['{"type":"Ping"}', '{"type":"Ping"}']);
    c.close();
    vi.advanceTimersByTime(30_000);
    c.send({ type: "Ping" });
    expect(s.sent).toHaveLength(2);
  });

  it("answers ICE requests in order, each with its own time-out", async () => {
    const { c, s } = await opened();
    const first = c.requestIceServers(3_000, "123456789");
    const second = c.requestIceServers();
    expect(s.messages()).toEqual([
      { type: "IceRequest", payload: { target_id: "123456789" } },
      { type: "IceRequest", payload: {} },
    ]);
    const emitted = vi.fn();
    c.on("message", emitted);
    s.serverSend({ type: "IceServers", payload: { ice_servers: [{ urls: "stun:10.0.0.1:3478" }] } });
    expect(await first).toEqual([{ urls: ["stun:10.0.0.1:3478"] }]);
    expect(emitted).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(3_000);
    expect(await second).toBeNull();
    // The waiter that timed out is gone: the next answer finds nobody.
    s.serverSend({ type: "IceServers", payload: { ice_servers: [] } });
  });

  it("answers none for an empty list, when closed, and when the socket goes", async () => {
    const { c, s } = await opened();
    const empty = c.requestIceServers();
    s.serverSend({ type: "IceServers", payload: { ice_servers: [{ urls: [""] }] } });
    expect(await empty).toBeNull();
    const pending = c.requestIceServers();
    s.serverClose(1006);
    expect(await pending).toBeNull();
    expect(await c.requestIceServers()).toBeNull();
  });
});

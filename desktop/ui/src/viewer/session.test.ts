import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toBase64 } from "./pake";
import { clearRefusals, isRefused, recordRefusal } from "./refusals";
import { FakePeer, offerSdp } from "./testing/fakePeer";
import { FakeSocket } from "./testing/fakeSocket";
import { answered, flush, hostAnswersAuth, makeSession, resetHarness, signalingOpen, targetId, verified } from "./testing/sessionHarness";

beforeEach(() => {
  vi.useFakeTimers();
  resetHarness();
});
afterEach(() => {
  vi.useRealTimers();
  clearRefusals();
  localStorage.clear();
});

const statuses = (events: Array<[string, ...unknown[]]>) => events.filter((e) => e[0] === "status").map((e) => e[1]);
const lastEnd = (ws: FakeSocket) => ws.messages().filter((m) => m.type === "EndSession").pop()?.payload;

describe("starting", () => {
  it("refuses an ID with fewer than 6 digits and stays idle", async () => {
    const s = makeSession({ targetId: "12345" });
    await expect(s.connect()).rejects.toThrow("Enter a valid device ID (at least 6 digits)");
    expect(s.phase).toBe("idle");
  });

  it("asks for the host by its digits, never sending the code", async () => {
    const { ws, s } = await signalingOpen({ targetId: "123-456", pin: "abc234", callerName: "Ana", accountToken: "tok" });
    expect(s.targetId).toBe("123456");
    expect(ws.messages()).toEqual([
      { type: "ConnectToHost", payload: { target_id: "123456", pin: "", auth_kind: "pin", caller_name: "Ana", session_kind: "desktop", token: "tok" } },
    ]);
    expect(s.phase).toBe("waiting-approval");
  });

  it.each([
    ["", undefined, "prompt"],
    ["abc234", undefined, "pin"],
    ["abc234", "unattended", "unattended"],
    ["long password", undefined, "unattended"],
    ["ask", "unattended", "prompt"],
  ] as const)("code %j with kind %s goes in as %s", async (pin, secretKind, kind) => {
    const { ws, s } = await signalingOpen({ pin, secretKind });
    expect(ws.messages()[0].payload.auth_kind).toBe(kind);
    expect(s.verified).toBe(kind === "prompt");
  });

  it("fails with the signaling client's text when the server cannot be reached", async () => {
    const s = makeSession();
    const done = s.connect();
    await flush();
    FakeSocket.last().serverError();
    FakeSocket.last().serverClose(1006);
    await expect(done).rejects.toThrow("Could not reach the signaling server at ws://10.0.0.2:3000/ws");
    expect(s.phase).toBe("failed");
    expect(s.status).toBe("Could not reach the signaling server at ws://10.0.0.2:3000/ws");
  });

  it("stays in signaling when the platform refuses every ICE list, and lets its socket go", async () => {
    FakePeer.refuse = () => true;
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const s = makeSession();
    const done = s.connect();
    const ws = FakeSocket.last();
    ws.serverOpen();
    await expect(done).rejects.toThrow("refused");
    expect(s.phase).toBe("signaling");
    expect(ws.messages()).toEqual([]);
    expect(ws.readyState).toBeGreaterThanOrEqual(2);
  });

  it("opens the socket while ICE discovery runs, and asks for the host once the peer connection exists", async () => {
    let answer: (r: Response) => void = () => {};
    vi.stubGlobal("fetch", vi.fn(() => new Promise<Response>((resolve) => (answer = resolve))));
    try {
      const s = makeSession({ discoverIce: true });
      const done = s.connect();
      await flush();
      const ws = FakeSocket.last();
      ws.serverOpen();
      await flush();
      expect(FakePeer.all).toHaveLength(0);
      expect(ws.messages()).toEqual([]);
      answer(new Response("", { status: 404 }));
      await done;
      expect(FakePeer.all).toHaveLength(1);
      expect(ws.messages().map((m) => m.type)).toEqual(["ConnectToHost"]);
      expect(s.phase).toBe("waiting-approval");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("by prompt", () => {
  it("is verified from the start: no AuthStart, the picture at once", async () => {
    const { s, pc, events } = await answered();
    const control = pc.channel("control");
    const stream = { id: "video" };
    pc.track(stream);
    expect(s.stream).toBe(stream);
    pc.setState("connected");
    expect(control.sent).toEqual([]);
    expect(statuses(events)).toEqual([
      "Connecting to 123456789...",
      "Waiting for the host to accept...",
      "Host accepted • negotiating secure channel...",
      "Establishing peer-to-peer link...",
      "Connected • peer-to-peer",
    ]);
  });
});

describe("by code", () => {
  it("holds picture and files until the host proved the code and AuthResult came", async () => {
    const { s, pc, events } = await answered({ pin: "ABC234" });
    const control = pc.channel("control");
    const files = pc.channel("files");
    const stream = { id: "video" };
    pc.track(stream);
    expect(control.types()).toEqual(["AuthStart"]);
    expect(control.messages()[0].payload.kind).toBe("pin");
    pc.setState("connected");
    expect(s.status).toBe("Checking that this is the right computer...");
    const proof = hostAnswersAuth(control, "pin", "abc234");
    expect(control.messages()[1]).toEqual({ type: "AuthConfirm", payload: { mac: toBase64(proof) } });
    expect(s.stream).toBeNull();
    expect(s.files).toBeNull();
    control.receive({ type: "AuthResult", payload: { ok: true, reason: null } });
    expect(s.verified).toBe(true);
    expect(s.stream).toBe(stream);
    expect(s.files?.channel).toBe(files);
    expect(s.phase).toBe("connected");
    expect(events.filter((e) => e[0] === "stream")).toHaveLength(1);
  });

  it("answers an Offer that comes before any acceptance, and stops the approval timer", async () => {
    const { ws, s } = await signalingOpen({ pin: "abc234" });
    ws.serverSend({ type: "Offer", payload: { sdp: offerSdp, ice_servers: [{ urls: "stun:10.0.0.1:3478" }] } });
    await flush();
    expect(ws.messages()[1]).toEqual({ type: "Answer", payload: { target_id: targetId, sdp: expect.stringContaining("a=fingerprint") } });
    expect(FakePeer.last().config.iceServers).toEqual([{ urls: ["stun:10.0.0.1:3478"], username: undefined, credential: undefined }]);
    await vi.advanceTimersByTimeAsync(95_000);
    expect(s.phase).toBe("negotiating");
  });

  it("adds candidates that came before the Offer after it, in arrival order", async () => {
    const { ws, pc } = await signalingOpen();
    ws.serverSend({ type: "IceCandidate", payload: { candidate: "a", sdp_mid: "0", sdp_mline_index: 0 } });
    ws.serverSend({ type: "IceCandidate", payload: { candidate: "" } });
    ws.serverSend({ type: "IceCandidate", payload: { candidate: "b", sdpMid: "0", sdpMLineIndex: 0 } });
    expect(pc.added).toEqual([]);
    ws.serverSend({ type: "Offer", payload: { sdp: offerSdp } });
    await flush();
    ws.serverSend({ type: "IceCandidate", payload: { candidate: "c", sdp_mline_index: 1 } });
    expect(pc.added.map((c) => c.candidate)).toEqual(["a", "b", "c"]);
    expect(pc.added[2]).toEqual({ candidate: "c", sdpMid: null, sdpMLineIndex: 1 });
  });

  it("sends its own candidates with both key spellings, and nothing for the end of candidates", async () => {
    const { ws, pc } = await answered();
    pc.localCandidate("candidate:1 1 udp 1 10.0.0.3 5000 typ host");
    pc.localCandidate(null);
    const sent = ws.messages().filter((m) => m.type === "IceCandidate");
    expect(sent).toEqual([
      { type: "IceCandidate", payload: { target_id: targetId, candidate: "candidate:1 1 udp 1 10.0.0.3 5000 typ host", sdp_mid: "0", sdp_mline_index: 0, sdpMid: "0", sdpMLineIndex: 0 } },
    ]);
  });

  it("drops control messages but the exchange's before verification", async () => {
    const { s, pc, events } = await answered({ pin: "abc234" });
    const control = pc.channel("control");
    control.receive({ type: "Hello", payload: { platform: "linux", permissions: { keyboard_mouse: true } } });
    control.receive({ type: "CursorRef", payload: { id: 1 } });
    expect(s.hello).toBeNull();
    expect(events.some((e) => e[0] === "hello" || e[0] === "pointer")).toBe(false);
    s.selectDisplay(1);
    expect(control.types()).toEqual(["AuthStart"]);
  });
});

describe("a first message the browser dropped", () => {
  const counted = (n: number) => [{ type: "data-channel", label: "control", messagesSent: n }];
  // Each read of the browser's counter answered in turn; how many AuthStarts "control" carries then.
  it.each<[string, number[], number]>([
    ["counted at once: never repeated", [1], 1],
    ["uncounted, then counted: written once more", [0, 1], 2],
    ["never counted: written again at each read, five in all", [0, 0, 0, 0], 5],
  ])("%s", async (_name, reads, starts) => {
    const { pc } = await answered({ pin: "abc234" });
    const control = pc.channel("control");
    for (const n of reads) {
      await vi.advanceTimersByTimeAsync(2_000);
      pc.answerStats(counted(n));
      await flush();
    }
    await vi.advanceTimersByTimeAsync(10_000);
    expect(pc.statsCalls).toHaveLength(reads.length);
    expect(control.types()).toEqual(Array(starts).fill("AuthStart"));
    expect(new Set(control.sent).size).toBe(1);
  });

  it("stops reading once the host answered, and writes nothing the answer came before", async () => {
    const { pc } = await answered({ pin: "abc234" });
    const control = pc.channel("control");
    await vi.advanceTimersByTimeAsync(2_000);
    hostAnswersAuth(control, "pin", "abc234");
    pc.answerStats(counted(0));
    await flush();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(control.types()).toEqual(["AuthStart", "AuthConfirm"]);
    expect(pc.statsCalls).toHaveLength(1);
  });
});

describe("failed proofs", () => {
  it.each<[string, (c: ReturnType<FakePeer["channel"]>) => void, string]>([
    ["a host that knows another code", (c) => hostAnswersAuth(c, "pin", "zzz999"), "Wrong PIN or password"],
    ["AuthResult ok without a proved AuthReply", (c) => c.receive({ type: "AuthResult", payload: { ok: true } }), "The other computer did not prove it knows the code"],
    ["AuthResult false with a reason", (c) => c.receive({ type: "AuthResult", payload: { ok: false, reason: "Too many wrong codes. Try again in a few minutes." } }), "Too many wrong codes. Try again in a few minutes."],
    ["AuthResult false with a null reason", (c) => c.receive({ type: "AuthResult", payload: { ok: false, reason: null } }), "Wrong PIN or password"],
    ["a Y that is no element", (c) => c.receive({ type: "AuthReply", payload: { y: toBase64(new Uint8Array(32).fill(255)), mac: toBase64(new Uint8Array(32)) } }), "bad point"],
    ["a reply that is no Base64", (c) => c.receive({ type: "AuthReply", payload: { y: "***", mac: "" } }), "Bad reply"],
  ])("%s", async (_n, play, text) => {
    const { s, pc, ws } = await answered({ pin: "abc234" });
    const control = pc.channel("control");
    play(control);
    expect(s.phase).toBe("failed");
    expect(s.errorCode).toBe("AUTH_FAILED");
    expect(s.status).toBe(text);
    expect(lastEnd(ws)).toEqual({ target_id: targetId, reason: text });
  });

  it("fails 30 s after the connection came up without proof", async () => {
    const { s, pc } = await answered({ pin: "abc234" });
    pc.channel("control");
    pc.setState("connected");
    await vi.advanceTimersByTimeAsync(29_999);
    expect(s.phase).toBe("negotiating");
    await vi.advanceTimersByTimeAsync(1);
    expect(s.phase).toBe("failed");
    expect(s.errorCode).toBe("AUTH_FAILED");
    expect(s.status).toBe("The other computer did not prove it knows the code");
  });

  it("ignores a second AuthReply", async () => {
    const { s, pc } = await answered({ pin: "abc234" });
    const control = pc.channel("control");
    hostAnswersAuth(control, "pin", "abc234");
    hostAnswersAuth(control, "pin", "zzz999");
    expect(s.phase).not.toBe("failed");
    expect(control.types()).toEqual(["AuthStart", "AuthConfirm"]);
  });
});

describe("account access", () => {
  it("falls back to the PIN on the same connection when the server offers no account way", async () => {
    const { s, ws } = await signalingOpen({ pin: "abc234", accountSecret: "acct" });
    expect(ws.messages()[0].payload.auth_kind).toBe("account");
    ws.serverSend({ type: "Error", payload: { code: "ACCOUNT_ACCESS_UNAVAILABLE", message: "No account access" } });
    expect(ws.messages()[1].payload.auth_kind).toBe("pin");
    expect(FakeSocket.all).toHaveLength(1);
    expect(s.phase).toBe("waiting-approval");
  });

  it.each([
    ["end", "failed", "ACCOUNT_ACCESS_UNAVAILABLE"],
    [undefined, "waiting-approval", null],
  ] as const)("without a code and withoutAccount %s", async (withoutAccount, phase, code) => {
    const { s, ws } = await signalingOpen({ accountSecret: "acct", withoutAccount });
    ws.serverSend({ type: "Error", payload: { code: "ACCOUNT_ACCESS_UNAVAILABLE", message: "" } });
    expect(s.phase).toBe(phase);
    expect(s.errorCode).toBe(code);
    if (phase === "failed") expect(s.status).toBe("This computer does not offer account access");
    else expect([ws.messages()[1].payload.auth_kind, s.verified]).toEqual(["prompt", true]);
  });

  it("stores a refused account secret, restarts with the code, and skips the account next time", async () => {
    const { s, ws, pc } = await answered({ pin: "long unattended", accountSecret: "acct" });
    const files = pc.channel("files");
    const control = pc.channel("control");
    expect(control.messages()[0].payload.kind).toBe("account");
    hostAnswersAuth(control, "account", "another account");
    expect(isRefused(targetId, "acct")).toBe(true);
    expect(lastEnd(ws)).toEqual({ target_id: targetId, reason: "Trying another way in" });
    expect(pc.closed).toBe(1);
    await flush();
    const second = FakeSocket.last();
    expect(second).not.toBe(ws);
    expect(s.phase).toBe("signaling");
    second.serverOpen();
    await flush();
    expect(second.messages()[0].payload.auth_kind).toBe("unattended");
    // The first attempt's channels no longer count.
    files.receive({ type: "Roots", payload: { roots: [] } });
    control.receive({ type: "AuthResult", payload: { ok: true } });
    expect(s.verified).toBe(false);
    expect(s.phase).toBe("waiting-approval");

    const next = await signalingOpen({ pin: "long unattended", accountSecret: "acct" });
    expect(next.ws.messages()[0].payload.auth_kind).toBe("unattended");
  });

  it("goes the account way again once the refusal is a day old", async () => {
    const { pc } = await answered({ pin: "abc234", accountSecret: "acct" });
    hostAnswersAuth(pc.channel("control"), "account", "another account");
    const refusedAt = Date.now();
    const kindAt = async (at: number) => {
      vi.setSystemTime(at);
      return (await signalingOpen({ pin: "abc234", accountSecret: "acct" })).ws.messages()[0].payload.auth_kind;
    };
    expect(await kindAt(refusedAt + 86_400_000 - 1)).toBe("pin");
    expect(await kindAt(refusedAt + 86_400_000)).toBe("account");
  });

  it("fails when the account way is refused and there is no code", async () => {
    const { s, pc } = await answered({ accountSecret: "acct" });
    pc.channel("control").receive({ type: "AuthResult", payload: { ok: false } });
    expect(s.errorCode).toBe("ACCOUNT_AUTH_FAILED");
    expect(s.status).toBe("This computer is signed in to another account, or its owner turned off account access");
  });

  it("tries a different secret even though another was refused", async () => {
    recordRefusal(targetId, "old");
    const { ws } = await signalingOpen({ accountSecret: "new" });
    expect(ws.messages()[0].payload.auth_kind).toBe("account");
  });
});

describe("endings", () => {
  type Play = (h: Awaited<ReturnType<typeof verified>>) => void | Promise<unknown>;
  it.each<[string, Play, "ended" | "failed", string, string | null]>([
    ["the viewer ends", (h) => h.s.disconnect(), "ended", "Disconnected by viewer", null],
    ["the viewer ends with a reason", (h) => h.s.disconnect("Closed the window"), "ended", "Closed the window", null],
    ["the host's StopSession", (h) => h.control.receive({ type: "StopSession", payload: null }), "ended", "The host ended the session", null],
    ["EndSession with reason and code", (h) => h.ws.serverSend({ type: "EndSession", payload: { reason: "Host stopped sharing", code: "X" } }), "ended", "Host stopped sharing", "X"],
    ["EndSession with a null reason", (h) => h.ws.serverSend({ type: "EndSession", payload: { reason: null, code: null } }), "ended", "The host ended the session", null],
    ["the connection fails", (h) => h.pc.setState("failed"), "failed", "Connection failed (no route to the host, try again or configure TURN)", null],
    ["the connection closes", (h) => h.pc.setState("closed"), "ended", "Connection closed", null],
    ["a disconnection of 10 s", (h) => (h.pc.setState("disconnected"), vi.advanceTimersByTimeAsync(10_000)), "failed", "Connection lost", null],
    ["a signaling Error", (h) => h.ws.serverSend({ type: "Error", payload: { code: "CONNECTION_FAILED", message: "Device not found" } }), "failed", "Device not found", "CONNECTION_FAILED"],
  ])("%s", async (_n, play, phase, reason, code) => {
    const h = await verified();
    await play(h);
    expect([h.s.phase, h.s.status, h.s.errorCode]).toEqual([phase, reason, code]);
    expect(lastEnd(h.ws)).toEqual({ target_id: targetId, reason });
    expect(h.ended).toEqual([reason]);
    expect(h.pc.closed).toBeGreaterThan(0);
    if (phase === "failed") expect(h.events.filter((e) => e[0] === "error")).toEqual([["error", reason]]);
  });

  it("sends StopSession on control when the viewer ends", async () => {
    const h = await verified();
    h.s.disconnect();
    expect(h.control.types()).toContain("StopSession");
  });

  it.each<[string, (h: Awaited<ReturnType<typeof signalingOpen>>) => void | Promise<unknown>, string]>([
    ["a refusal", (h) => h.ws.serverSend({ type: "ConnectionResponse", payload: { accepted: false, reason: "The host is busy" } }), "The host is busy"],
    ["a refusal without reason", (h) => h.ws.serverSend({ type: "ConnectionResponse", payload: { accepted: false, reason: null } }), "The host declined the connection"],
    ["no answer in 95 s", () => vi.advanceTimersByTimeAsync(95_000), "The host did not respond"],
    ["signaling closing while waiting", (h) => h.ws.serverClose(1006), "Signaling connection closed before the session was established"],
    ["an Error without message", (h) => h.ws.serverSend({ type: "Error", payload: { code: "TOO_MANY_ATTEMPTS" } }), "TOO_MANY_ATTEMPTS"],
  ])("fails before connecting on %s", async (_n, play, reason) => {
    const h = await signalingOpen({ pin: "abc234" });
    await play(h);
    expect([h.s.phase, h.s.status]).toEqual(["failed", reason]);
    expect(h.ended).toEqual([reason]);
    if (reason !== "Signaling connection closed before the session was established") expect(lastEnd(h.ws)?.reason).toBe(reason);
  });

  it("fails when the offer cannot be applied", async () => {
    const h = await signalingOpen();
    h.pc.failRemote = "bad sdp";
    h.ws.serverSend({ type: "Offer", payload: { sdp: "junk" } });
    await flush();
    expect(h.s.status).toBe("WebRTC negotiation failed: bad sdp");
  });

  it("goes on when signaling closes after the session is connected", async () => {
    const h = await verified();
    h.ws.serverClose(1006);
    expect(h.s.phase).toBe("connected");
  });

  it("emits ended once when the host's EndSession is followed by the connection closing", async () => {
    const h = await verified();
    h.ws.serverSend({ type: "EndSession", payload: { reason: "Bye" } });
    h.pc.setState("closed");
    h.s.disconnect();
    expect(h.ended).toEqual(["Bye"]);
  });

  it("survives a disconnection that recovers within 10 s", async () => {
    const h = await verified();
    h.pc.setState("disconnected");
    expect(h.s.status).toBe("Connected • peer-to-peer");
    expect(statuses(h.events).pop()).toBe("Connection interrupted, trying to recover...");
    await vi.advanceTimersByTimeAsync(9_000);
    h.pc.setState("connected");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.s.phase).toBe("connected");
  });

  it("gives a connection that dropped again its own 10 s", async () => {
    const h = await verified();
    h.pc.setState("disconnected");
    await vi.advanceTimersByTimeAsync(5_000);
    h.pc.setState("connected");
    await vi.advanceTimersByTimeAsync(3_000);
    h.pc.setState("disconnected");
    await vi.advanceTimersByTimeAsync(9_999);
    expect(h.s.phase).toBe("connected");
    await vi.advanceTimersByTimeAsync(1);
    expect(h.s.status).toBe("Connection lost");
  });

  it("detaches the input capture when it ends", async () => {
    const detach = vi.fn();
    const install = vi.fn(() => detach);
    const h = await verified({ inputCapture: install });
    h.s.attachInput(document.createElement("div"));
    expect(install).toHaveBeenCalledWith(expect.any(HTMLElement), expect.objectContaining({ enabled: expect.any(Function) }));
    expect((install.mock.calls[0] as unknown as [HTMLElement, { enabled: () => boolean }])[1].enabled()).toBe(false);
    h.s.disconnect();
    expect(detach).toHaveBeenCalledTimes(1);
  });
});

// The call controller over scripted media and peer connections; two controllers joined by a
// relay the test drives, or one with the test as the other end.
import { beforeEach, describe, expect, it } from "vitest";
import { CallController, type CallSignal } from "./controller";
import { FakeCallPeer, FakeTrack, fakeUserMedia, newStream } from "./testing/fakeMedia";

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

beforeEach(() => {
  FakeCallPeer.all = [];
});

function end(polite: boolean, label: string) {
  const media = fakeUserMedia(label);
  const sent: CallSignal[] = [];
  const all: CallSignal[] = [];
  const controller = new CallController({
    polite,
    iceServers: [{ urls: ["stun:127.0.0.1:3478"] }],
    send: (s) => {
      sent.push(s);
      all.push(s);
    },
    getUserMedia: media.gum,
    peerClass: FakeCallPeer as unknown as typeof RTCPeerConnection,
    newStream,
    now: () => 1_700_000_000_000,
  });
  const peer = () => FakeCallPeer.all.find((p) => (controller as unknown as { pc: unknown }).pc === p);
  const descriptions = () => all.flatMap((s) => (s.kind === "description" ? [s.description.type] : []));
  return { controller, sent, media, peer, descriptions, kinds: () => sent.map((s) => s.kind) };
}

/** Two ends whose signals wait in queues until the test delivers them. */
function pair() {
  const viewer = end(true, "viewer");
  const host = end(false, "host");
  const deliver = async () => {
    for (let round = 0; round < 20; round++) {
      const toHost = viewer.sent.splice(0);
      const toViewer = host.sent.splice(0);
      if (!toHost.length && !toViewer.length) return;
      toHost.forEach((s) => host.controller.handleSignal(s));
      toViewer.forEach((s) => viewer.controller.handleSignal(s));
      await flush();
    }
  };
  return { viewer, host, deliver };
}

describe("chat", () => {
  it("sends trimmed lines cut to 4,000 characters in any phase and takes the other end's as text", () => {
    const a = end(true, "a");
    const seen: string[] = [];
    a.controller.onChat((m) => seen.push(`${m.mine ? ">" : "<"}${m.text.length}`));
    expect(a.controller.sendChat("   ")).toBeNull();
    const m = a.controller.sendChat(` ${"x".repeat(5_000)} `)!;
    expect(m.id).toMatch(/^[0-9a-z]{8}[0-9a-z]+$/);
    expect(m.id.slice(8)).toBe((1_700_000_000_000).toString(36));
    expect(a.sent).toEqual([{ kind: "chat", id: m.id, text: "x".repeat(4_000), at: 1_700_000_000_000 }]);
    a.controller.handleSignal({ kind: "chat", id: "r1", text: "<img src=x>".repeat(500), at: 5 });
    a.controller.handleSignal({ kind: "chat", text: 42 });
    expect(seen).toEqual([">4000", "<4000", "<2"]);
    expect(a.controller.messages.map((x) => x.mine)).toEqual([true, false, false]);
  });

  it("ignores signals that are not objects or have an unknown kind", () => {
    const a = end(true, "a");
    for (const junk of [null, "invite", [1], { kind: "ring" }, { media: "video" }]) a.controller.handleSignal(junk);
    expect(a.controller.snapshot.phase).toBe("idle");
    expect(a.controller.messages).toEqual([]);
  });
});

describe("call set-up", () => {
  it("crossed invites: both connect with video, each with its own media, and the impolite end's offer wins", async () => {
    const { viewer, host, deliver } = pair();
    viewer.controller.start("video");
    host.controller.start("audio");
    await deliver();
    expect([viewer.controller.snapshot.phase, host.controller.snapshot.phase]).toEqual(["connecting", "connecting"]);
    expect([viewer.controller.snapshot.media, host.controller.snapshot.media]).toEqual(["video", "video"]);
    expect(viewer.media.calls[0]!.video).toBeTruthy();
    expect(host.media.calls[0]!.video).toBeUndefined();
    const v = viewer.peer()!;
    const h = host.peer()!;
    expect(v.remoteDescription?.sdp).toMatch(/host-mic/);
    expect(h.localDescription?.sdp).toBe(v.remoteDescription?.sdp);
    expect([v.signalingState, h.signalingState]).toEqual(["stable", "stable"]);
    v.setState("connected");
    expect(viewer.controller.snapshot.phase).toBe("active");
  });

  it("the polite end leaves the first offer to the other end", async () => {
    // The host calls; the viewer accepts and has its connection first, but waits for the
    // host's offer: no offers cross, nothing is rolled back.
    const { viewer, host, deliver } = pair();
    host.controller.start("audio");
    await deliver();
    await viewer.controller.accept();
    await flush();
    expect(viewer.descriptions()).toEqual([]);
    await deliver();
    expect(host.descriptions()[0]).toBe("offer");
    expect(viewer.descriptions()[0]).toBe("answer");
    expect((host.controller as unknown as { ignoreOffer: boolean }).ignoreOffer).toBe(false);
    expect([viewer.peer()!.signalingState, host.peer()!.signalingState]).toEqual(["stable", "stable"]);
  });

  it("replays a description and a candidate that came before accept; drops them while idle", async () => {
    const b = end(true, "b");
    b.controller.handleSignal({ kind: "description", description: { type: "offer", sdp: "early-idle" } });
    b.controller.handleSignal({ kind: "invite", media: "audio" });
    expect(b.controller.snapshot.phase).toBe("ringing");
    b.controller.handleSignal({ kind: "description", description: { type: "offer", sdp: "early" } });
    b.controller.handleSignal({ kind: "candidate", candidate: { candidate: "c1", sdpMid: "0" } });
    b.controller.handleSignal({ kind: "candidate", candidate: null });
    await b.controller.accept();
    await flush();
    const p = b.peer()!;
    expect(p.remoteDescription?.sdp).toBe("early");
    expect(p.candidates).toEqual([{ candidate: "c1", sdpMid: "0" }]);
    expect(b.kinds()).toEqual(expect.arrayContaining(["status", "description", "accept"]));
    expect(b.sent.filter((s) => s.kind === "description").map((s) => (s as { description: RTCSessionDescriptionInit }).description.type)).toContain("answer");
  });

  it("hands each candidate to the connection as it comes, without waiting for the one before", async () => {
    const b = end(true, "b");
    b.controller.handleSignal({ kind: "invite", media: "audio" });
    await b.controller.accept();
    const p = b.peer()!;
    p.holdCandidates = true;
    b.controller.handleSignal({ kind: "candidate", candidate: { candidate: "c0", sdpMid: "0" } });
    b.controller.handleSignal({ kind: "description", description: { type: "offer", sdp: "offer" } });
    for (const c of ["c1", "c2", "bad"]) b.controller.handleSignal({ kind: "candidate", candidate: { candidate: c, sdpMid: "0" } });
    await flush();
    // The one before the description waited for it; the rest went in while none was answered.
    expect(p.candidates.map((c) => c.candidate)).toEqual(["c0", "c1", "c2", "bad"]);
    expect(b.controller.snapshot.phase).toBe("connecting");
    p.answerCandidates();
    await flush();
    expect(b.controller.snapshot).toMatchObject({ phase: "idle", error: "bad candidate" });
    expect(b.kinds()).toContain("hangup");
  });

  it("decline idles the caller with 'declined'; hangup keeps chat, mic and press-to-talk, stops the tracks", async () => {
    const { viewer, host, deliver } = pair();
    viewer.controller.start("audio");
    await deliver();
    expect(host.controller.snapshot.phase).toBe("ringing");
    host.controller.decline();
    await deliver();
    expect(viewer.controller.snapshot).toMatchObject({ phase: "idle", error: "declined" });

    viewer.controller.sendChat("hi");
    viewer.controller.setMic(false);
    viewer.controller.setPushToTalk(true);
    viewer.controller.start("video");
    await deliver();
    await host.controller.accept();
    await deliver();
    const tracks = viewer.controller.snapshot.local!.getTracks() as unknown as FakeTrack[];
    expect(tracks.map((t) => t.kind)).toEqual(["audio", "video"]);
    host.controller.hangup();
    await deliver();
    expect(tracks.every((t) => t.stopped)).toBe(true);
    expect(viewer.peer()).toBeUndefined();
    expect(viewer.controller.snapshot).toMatchObject({ phase: "idle", micOn: false, pushToTalk: true, media: "video", local: null, cameraOn: false, error: null });
    expect(viewer.controller.messages.map((m) => m.text)).toEqual(["hi"]);
  });
});

describe("microphone, camera and failures", () => {
  async function inCall(media: "audio" | "video" = "audio") {
    const { viewer, host, deliver } = pair();
    viewer.controller.start(media);
    await deliver();
    await host.controller.accept();
    await deliver();
    return { viewer, host, deliver };
  }

  it("the microphone is live only when on and, in press-to-talk mode, while held; status follows", async () => {
    const { viewer, host, deliver } = await inCall();
    const mic = viewer.controller.snapshot.local!.getAudioTracks()[0]!;
    const rows: Array<[boolean, boolean]> = [];
    const step = async (f: () => void) => {
      f();
      await deliver();
      rows.push([mic.enabled, host.controller.snapshot.remoteMicOn]);
    };
    await step(() => viewer.controller.setPushToTalk(true));
    await step(() => viewer.controller.talk(true));
    await step(() => viewer.controller.setMic(false));
    await step(() => viewer.controller.setMic(true));
    await step(() => viewer.controller.setPushToTalk(false));
    await step(() => viewer.controller.talk(true));
    expect(rows).toEqual([
      [false, false],
      [true, true],
      [false, false],
      [true, true],
      [true, true],
      [true, true],
    ]);
    expect(viewer.controller.snapshot.talking).toBe(false);
  });

  it("the camera before a connection only records; mid-call it renegotiates; refused, the call goes on", async () => {
    const idle = end(true, "idle");
    await idle.controller.setCamera(true);
    expect(idle.controller.snapshot.cameraOn).toBe(true);
    expect(idle.media.calls).toEqual([]);

    const { viewer, host, deliver } = await inCall("audio");
    await viewer.controller.setCamera(true);
    await deliver();
    expect(host.peer()!.remoteDescription?.sdp).toMatch(/viewer-cam/);
    expect(host.controller.snapshot.remoteCameraOn).toBe(true);
    await viewer.controller.setCamera(false);
    await deliver();
    expect(host.peer()!.remoteDescription?.sdp).not.toMatch(/viewer-cam/);
    expect(host.controller.snapshot.remoteCameraOn).toBe(false);

    viewer.media.failWith("NotAllowedError");
    await viewer.controller.setCamera(true);
    expect(viewer.controller.snapshot).toMatchObject({ phase: "connecting", error: "Microphone or camera access was not allowed" });
  });

  it.each([
    ["NotAllowedError", "x", "Microphone or camera access was not allowed"],
    ["SecurityError", "x", "Microphone or camera access was not allowed"],
    ["NotFoundError", "x", "No microphone or camera was found"],
    ["OverconstrainedError", "x", "No microphone or camera was found"],
    ["NotReadableError", "x", "The microphone or camera is in use by another app"],
    ["AbortError", "device lost", "device lost"],
    ["AbortError", "", "The call could not be started"],
  ])("getUserMedia failing with %s reads %j and hangs up", async (name, message, text) => {
    const b = end(true, "b");
    b.media.failWith(name, message);
    b.controller.handleSignal({ kind: "invite", media: "video" });
    await b.controller.accept();
    expect(b.controller.snapshot).toMatchObject({ phase: "idle", error: text });
    expect(b.kinds()).toEqual(["hangup"]);
  });

  it("a failed connection ends the call on both ends", async () => {
    const { viewer, host, deliver } = await inCall();
    viewer.peer()!.setState("failed");
    await deliver();
    expect(viewer.controller.snapshot).toMatchObject({ phase: "idle", error: "The call connection failed" });
    expect(host.controller.snapshot.phase).toBe("idle");
  });

  it("an opening that finishes after a hang-up stops its media and makes no connection", async () => {
    const b = end(true, "b");
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const gum = b.media.gum;
    (b.controller as unknown as { opts: { getUserMedia: typeof gum } }).opts.getUserMedia = async (c) => {
      const s = await gum(c);
      await gate;
      return s;
    };
    b.controller.handleSignal({ kind: "invite", media: "audio" });
    const accepting = b.controller.accept();
    b.controller.hangup();
    release();
    await accepting;
    expect(FakeCallPeer.all).toEqual([]);
    expect(b.controller.snapshot.error).toBeNull();
  });
});

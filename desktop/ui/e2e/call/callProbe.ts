// One end of a call in a page, driven by the test: signals leave through an exposed function
// and come in through `window.callProbe.handle`.
import { CallController, type CallSignal } from "../../src/call/controller";

declare global {
  interface Window {
    relaySignal(signal: CallSignal): void;
    callProbe: ReturnType<typeof makeProbe>;
  }
}

function makeProbe() {
  let controller: CallController | null = null;
  const received: CallSignal[] = [];
  return {
    make(polite: boolean) {
      controller = new CallController({ polite, iceServers: [], send: (s) => window.relaySignal(s) });
    },
    handle(s: CallSignal) {
      received.push(s);
      controller!.handleSignal(s);
    },
    start: (media: "audio" | "video") => controller!.start(media),
    accept: () => controller!.accept(),
    decline: () => controller!.decline(),
    hangup: () => controller!.hangup(),
    setCamera: (on: boolean) => controller!.setCamera(on),
    chat: (text: string) => controller!.sendChat(text)?.text.length ?? 0,
    messages: () => controller!.messages.map((m) => ({ text: m.text.length, mine: m.mine })),
    state() {
      const s = controller!.snapshot;
      return {
        phase: s.phase,
        media: s.media,
        error: s.error,
        cameraOn: s.cameraOn,
        remoteCameraOn: s.remoteCameraOn,
        localVideo: s.local?.getVideoTracks().filter((t) => t.readyState === "live").length ?? 0,
        remoteTracks: s.remote?.getTracks().map((t) => `${t.kind}:${t.readyState}`).sort() ?? [],
      };
    },
  };
}

window.callProbe = makeProbe();
document.title = "probe ready";

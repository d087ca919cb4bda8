// The viewer's end of a call: its signals ride the session's "control" channel as CallSignal.
import { defaultIceServers, type IceServerRecord } from "../viewer/constants";
import { payloadOf, type ControlMessage, type ControlOut } from "../viewer/messages";
import { CallController, type CallControllerOptions } from "./controller";

/** What the call needs of a viewer session. */
export interface CallSession {
  sendControl(message: ControlOut): void;
  freshIceServers(): Promise<IceServerRecord[]>;
  on(event: "control", listener: (message: ControlMessage) => void): () => void;
}

/** A controller wired to the session; `dispose` ends any call and stops listening. */
export function viewerCall(session: CallSession, platform: Partial<CallControllerOptions> = {}) {
  const controller = new CallController({
    ...platform,
    polite: true,
    iceServers: defaultIceServers,
    getIceServers: () => session.freshIceServers(),
    send: (data) => session.sendControl({ type: "CallSignal", payload: { data } }),
  });
  const off = session.on("control", (m) => {
    if (m.type === "CallSignal") controller.handleSignal(payloadOf(m).data);
  });
  return {
    controller,
    dispose() {
      off();
      controller.dispose();
    },
  };
}

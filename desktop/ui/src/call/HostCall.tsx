// The host-side call widget in the window's corner, for the viewer of the first connected session.
import { useEffect, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { useNative, type SessionInfo } from "../native";
import { CallWidget } from "./CallWidget";
import type { CallController } from "./controller";
import { callViewer, hostCallController } from "./hostCall";

export function HostCall(props: { sessions: readonly SessionInfo[]; signalUrl: string; allowLocalAction: () => Promise<boolean> }) {
  const native = useNative();
  const { tOr } = useI18n();
  const viewer = callViewer(props.sessions);
  const viewerId = viewer?.viewer_id ?? null;
  const [controller, setController] = useState<CallController | null>(null);

  useEffect(() => {
    if (viewerId === null) return;
    const c = hostCallController(native, viewerId, props.signalUrl);
    setController(c);
    let unlisten: (() => void) | null = null;
    let gone = false;
    native
      .listen("host://call-signal", (e) => {
        const p = e.payload as { viewer_id?: unknown; data?: unknown } | null;
        if (p && p.viewer_id === viewerId) c.handleSignal(p.data);
      })
      .then(
        (off) => (gone ? off() : (unlisten = off)),
        () => undefined,
      );
    return () => {
      gone = true;
      unlisten?.();
      c.dispose();
      setController(null);
    };
    // A changed signaling URL does not end a running call.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [native, viewerId]);

  if (!controller || !viewer) return null;
  return <CallWidget controller={controller} name={viewer.caller_name} text={tOr} allowLocalAction={props.allowLocalAction} corner />;
}

// The root's place for the viewer session's screen: the screen's reports go to the native log
// and its window-state question to the native window.
import { useMemo } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { useNative } from "../native";
import { browserFiles, localFiles } from "../viewer/fileProviders";
import { SessionScreen } from "../viewer/screen/SessionScreen";
import { useRoot } from "./RootContext";
import type { OpenViewer } from "./state";

export function SessionSlot({ viewer }: { viewer: OpenViewer }) {
  const root = useRoot();
  const { t } = useI18n();
  const native = useNative();
  const localFs = useMemo(() => (native.insideProgram ? localFiles(native) : browserFiles()), [native]);
  const close = () => {
    viewer.session.disconnect();
    root.dispatch({ type: "viewer", viewer: null });
  };
  return (
    <SessionScreen
      session={viewer.session}
      remoteName={viewer.remoteName}
      onDisconnect={close}
      t={(key) => t(key as never)}
      onPlaybackChange={(s) =>
        root.logUiEvent("viewer", false, `picture: page ${s.page}, ${s.paused ? "paused" : "playing"}${s.held ? ` (${s.held})` : ""}, ${s.render}`)
      }
      onPointerEvent={(text, failed) => root.logUiEvent("viewer", failed, text)}
      windowOffScreen={async () => (await root.windowStateNote()) ?? null}
      localFs={localFs}
    />
  );
}

// The root's place for the viewer session's screen: the screen's reports go to the native log
// and its window-state question to the native window.
import { useMemo } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { useNative } from "../native";
import { browserFiles, localFiles } from "../viewer/fileProviders";
import { SessionScreen } from "../viewer/screen/SessionScreen";
import { useConnectionSlot } from "../main/MainProvider";
import { useRoot } from "./RootContext";
import type { OpenViewer } from "./state";

export function SessionSlot({ viewer }: { viewer: OpenViewer }) {
  const root = useRoot();
  const { t } = useI18n();
  const native = useNative();
  const localFs = useMemo(() => (native.insideProgram ? localFiles(native) : browserFiles()), [native]);
  const slot = useConnectionSlot();
  // A connection of the main window's flow ends through it (history, status); any other
  // session just closes.
  const own = slot?.open?.session === viewer.session ? slot : null;
  const close = () => {
    if (own) return own.end();
    viewer.session.disconnect();
    root.dispatch({ type: "viewer", viewer: null });
  };
  return (
    <SessionScreen
      key={own?.open?.historyId}
      session={viewer.session}
      remoteName={viewer.remoteName}
      onDisconnect={close}
      initialControl={own?.open?.control}
      openFilesInitially={own?.open?.openFiles}
      isSaved={own?.isSaved}
      onSave={own ? own.save : undefined}
      onEnterCode={own ? own.enterCode : undefined}
      t={(key) => t(key as never)}
      onPlaybackChange={(s) =>
        root.logUiEvent("viewer", false, `picture: page ${s.page}, ${s.paused ? "paused" : "playing"}${s.held ? ` (${s.held})` : ""}, ${s.render}`)
      }
      onPointerEvent={(text, failed) => root.logUiEvent("viewer", failed, text)}
      windowOffScreen={async () => (await root.windowStateNote()) ?? null}
      localNetwork={native.insideProgram ? () => native.invoke("local_network") : undefined}
      onNetworkEvent={(message, failed) => root.logUiEvent("viewer", failed, message)}
      onDragStart={native.insideProgram ? () => void native.window.startDragging().catch(() => {}) : undefined}
      localFs={localFs}
    />
  );
}

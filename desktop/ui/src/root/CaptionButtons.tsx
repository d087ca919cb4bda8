import { Copy, Minus, Square, X } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useNative } from "../native";
import { captionButtonsShown } from "./actions";

// A toggle from a drag region's double click, so that every set of caption buttons asks again.
const toggles = new EventTarget();

export function CaptionButtons({ force = false }: { force?: boolean }) {
  const native = useNative();
  const [maximized, setMaximized] = useState(false);
  const ask = useCallback(() => {
    native.window.isMaximized().then((m) => setMaximized(m === true), () => {});
  }, [native]);
  useEffect(ask, [ask]);
  useEffect(() => {
    toggles.addEventListener("toggle", ask);
    return () => toggles.removeEventListener("toggle", ask);
  }, [ask]);
  if (!captionButtonsShown(native.insideProgram, navigator.userAgent, force)) return null;
  const toggle = () => {
    if (!native.insideProgram) {
      setMaximized((m) => !m);
      return;
    }
    native.window.toggleMaximize().then(ask, (e) => console.error("Toggle maximize window failed:", e));
  };
  return (
    <div className="caption-buttons" data-no-drag>
      <button type="button" title="Minimize" aria-label="Minimize"
        onClick={() => native.window.minimize().catch((e) => console.error("Minimize window failed:", e))}>
        <Minus size={14} />
      </button>
      <button type="button" title={maximized ? "Restore Down" : "Maximize"} aria-label={maximized ? "Restore Down" : "Maximize"} onClick={toggle}>
        {maximized ? <Copy size={12} /> : <Square size={12} />}
      </button>
      <button type="button" className="close" title="Close" aria-label="Close"
        onClick={() => native.window.close().catch((e) => console.error("Close window failed:", e))}>
        <X size={14} />
      </button>
    </div>
  );
}

const noDrag = "button, input, select, textarea, a, [role='button'], [data-no-drag]";

/** Mouse handlers that make an element the window's drag region. */
export function useDragRegion() {
  const native = useNative();
  return {
    onMouseDown: (e: React.MouseEvent) => {
      if (e.button !== 0 || (e.target as Element).closest(noDrag)) return;
      if (e.detail >= 2) return;
      native.window.startDragging().catch(() => {});
    },
    onDoubleClick: (e: React.MouseEvent) => {
      if ((e.target as Element).closest(noDrag)) return;
      native.window.toggleMaximize().then(
        () => toggles.dispatchEvent(new Event("toggle")),
        (err) => console.error("Toggle maximize window failed:", err),
      );
    },
  };
}

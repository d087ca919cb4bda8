// The session bar: every control of the session in one row that folds, scrolls and hides, and
// its menus (displays, windows, keys).
import {
  Camera, ChevronLeft, ChevronRight, FolderUp, Fullscreen, Hand, Info, Keyboard, Maximize, Monitor, MousePointer, Smartphone, Star, X,
} from "lucide-react";
import { useRef, useState, type ReactNode, type RefObject } from "react";
import { textOr, type TextFunction } from "../AuthFailurePanel";
import { readClipboardText, specialKeyLists, typeClipboard } from "../input";
import type { HostVideoJudgement } from "../pictureHealth";
import type { ViewerSession } from "../session";
import { adaptTitle, type ResolutionStatusLike } from "./adapt";
import { menuLeft } from "./bar";
import { useBarFolding } from "./chrome";

export type MenuName = "displays" | "windows" | "keys";

export interface SessionBarProps {
  session: ViewerSession;
  remoteName: string;
  t: TextFunction;
  phone: boolean;
  judgement: HostVideoJudgement | null;
  control: boolean;
  onControl(): void;
  quality: string;
  auto: boolean;
  onQuality(preset: string, auto: boolean): void;
  adapting: boolean;
  exact: number;
  onAdapt(): void;
  trackpadMode: boolean;
  onPointingMode(): void;
  filesOpen: boolean;
  onFiles(): void;
  diagnostics: boolean;
  onDiagnostics(): void;
  onScreenshot(): void;
  onKeyboard(): void;
  onFullscreen(): void;
  onDisconnect(): void;
  onStatus(text: string): void;
  isSaved?: boolean;
  onSave?: () => void;
  onDragStart?: () => void;
  trailing?: ReactNode;
  barRef: RefObject<HTMLDivElement | null>;
}

const menuWidth = (m: MenuName) => (m === "windows" ? 288 : 256);

export function SessionBar(p: SessionBarProps) {
  const s = p.session;
  const [menu, setMenu] = useState<{ name: MenuName; left: number; top: number } | null>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const folding = useBarFolding(p.barRef, contentRef, p.phone);
  const folded = folding.folded;
  const perms = s.permissions;
  const platform = s.hello?.platform ?? "";
  const lower = platform.toLowerCase();
  const displays = s.hello?.displays ?? [];
  const windows = s.hello?.windows ?? [];
  const activeWindow = s.hello?.active_window ?? null;
  const activeDisplay = activeWindow === null ? (s.hello?.active_display ?? null) : null;
  const connected = s.phase === "connected";
  const paused = p.judgement?.state === "paused";
  const still = p.judgement?.state === "still";
  const rtt = s.stats.hostRttMs ?? s.stats.rttMs;
  const resolution = s.resolution as ResolutionStatusLike | null;
  const videoSize = { width: s.stats.width, height: s.stats.height };
  const openMenu = (name: MenuName, button: HTMLElement) => {
    if (menu?.name === name) return setMenu(null);
    const r = button.getBoundingClientRect();
    setMenu({ name, left: menuLeft(r.left, menuWidth(name), window.innerWidth), top: r.bottom + 6 });
  };
  // The displays menu belongs to the folded form of the display buttons.
  const displaysFolded = folded.includes("displays");
  const shownMenu = menu && (menu.name !== "displays" || displaysFolded) ? menu : null;
  const fpsTitle = paused
    ? `${textOr(p.t, "session.paused_short", "Paused")}: ${textOr(p.t, "session.paused_hint", "The remote PC's picture is paused: its screen capture stopped and is reconnecting")}`
    : still
      ? `${textOr(p.t, "session.static_short", "Static")}: ${textOr(p.t, "session.static_hint", "The remote screen is not changing; a new picture comes when it does")}`
      : "Decoded frames per second";
  const fpsText = paused ? textOr(p.t, "session.paused_short", "Paused") : still ? textOr(p.t, "session.static_short", "Static") : `${s.stats.fps} FPS`;
  const adaptClass = !p.adapting ? "" : resolution?.active ? "on" : "pending";
  const activeNumber = Math.max(1, displays.findIndex((d) => d.id === activeDisplay) + 1);

  return (
    <>
      <div className="session-bar viewer-bar chrome" role="toolbar" ref={p.barRef}
        onPointerDown={(e) => {
          if (e.button === 0 && (e.target === e.currentTarget || e.target === contentRef.current)) p.onDragStart?.();
        }}>
        {folding.canScrollLeft && (
          <button type="button" className="icon bar-scroll" aria-label="Scroll the bar left" title="Scroll the bar left" onClick={() => folding.scroll(-1)}>
            <ChevronLeft size={14} />
          </button>
        )}
        <div className="bar-content" ref={contentRef}>
          <span className="g-host host-block">
            <span className="host-label g-name">{s.hello?.hostname || p.remoteName}</span>
            {!p.phone && <span className="host-id g-id">{s.targetId}</span>}
            {platform && <span className="host-platform g-platform">{platform}</span>}
          </span>
          {p.onSave && (
            <button type="button" onClick={p.onSave} title={p.isSaved ? "Saved in address book (edit)" : "Save to address book"}>
              <Star size={14} fill={p.isSaved ? "currentColor" : "none"} />
              <span className="l-save">{p.isSaved ? textOr(p.t, "session.saved", "Saved") : textOr(p.t, "session.save", "Save")}</span>
            </button>
          )}
          <span className="fps" title={fpsTitle}>
            <span className={`dot ${paused ? "amber" : connected ? "green pulsing" : "grey"}`} /> {fpsText}
          </span>
          {!p.phone && <span className="g-rtt" title="Round trip time">• {rtt} ms</span>}
          {!p.phone && <span className="g-bitrate" title="Receive bitrate">• {(s.stats.bitrateKbps / 1000).toFixed(1)} Mbps</span>}
          {displays.map((d, i) => (
            <button key={d.id} type="button" className="g-displays" title={`${d.name} (${d.width}×${d.height})`}
              aria-pressed={activeDisplay === d.id} onClick={() => s.selectDisplay(d.id)}>
              {displays.length > 1 ? <><span className="l-screens">Mon </span>{i + 1}</> : "Screen"}
            </button>
          ))}
          {displays.length > 1 && (
            <button type="button" className="g-displays-menu" title={`Remote displays (${displays.length}): choose the one to show`}
              aria-pressed={shownMenu?.name === "displays"} onClick={(e) => openMenu("displays", e.currentTarget)}>
              <Monitor size={14} /> {activeNumber}
            </button>
          )}
          {s.hello && !lower.includes("browser") && (
            <button type="button" title="Share a single application window instead of the whole display"
              aria-pressed={activeWindow !== null || shownMenu?.name === "windows"}
              onClick={(e) => {
                if (menu?.name !== "windows") s.refreshWindows();
                openMenu("windows", e.currentTarget);
              }}>
              {activeWindow !== null ? "Window" : "Windows"}
            </button>
          )}
          <button type="button" disabled={!perms.keyboard_mouse} onClick={p.onControl}
            title={!perms.keyboard_mouse ? textOr(p.t, "session.view_only_host", "The host allows viewing only") : p.control ? "Full control (click to switch to view-only)" : "View only (click to enable mouse and keyboard)"}>
            <MousePointer size={14} />
            <span className="l-modes">{p.control && perms.keyboard_mouse ? textOr(p.t, "session.control", "Control") : textOr(p.t, "session.view_only", "View only")}</span>
          </button>
          {perms.system_keys && (lower.includes("mac") ? (
            <button type="button" className="g-syskeys" title="Force Quit (⌘⌥Esc)" onClick={() => s.sendSpecialKey("cmd+opt+esc")}>⌘⌥Esc</button>
          ) : (
            <button type="button" className="g-syskeys" title="Send Ctrl + Alt + Delete" onClick={() => s.sendSpecialKey("ctrl+alt+del")}>Ctrl+Alt+Del</button>
          ))}
          <button type="button" title="Send keyboard shortcuts" aria-pressed={shownMenu?.name === "keys"} onClick={(e) => openMenu("keys", e.currentTarget)}>
            <Keyboard size={14} /><span className="l-keys">Keys</span>
          </button>
          {s.stats.hostAdaptive !== undefined && (
            <button type="button" aria-pressed={p.auto}
              title={p.auto ? "Auto: adapts to the connection, up to the selected quality. Click for a fixed rate." : "Fixed rate. Click for Auto: adapt to the connection."}
              onClick={() => p.onQuality(p.quality, !p.auto)}>Auto</button>
          )}
          <select value={p.quality} aria-label="Stream quality"
            title={s.stats.hostAdaptive !== undefined && p.auto ? "Stream quality (the most Auto may use)" : "Stream quality"}
            onChange={(e) => p.onQuality(e.target.value, p.auto)}>
            <option value="speed">Speed</option>
            <option value="balanced">Balanced</option>
            <option value="quality">Quality</option>
          </select>
          {resolution?.supported && (
            <button type="button" className={`adapt ${adaptClass}`} aria-pressed={p.adapting} title={adaptTitle(p.adapting, resolution, videoSize, p.exact)} onClick={p.onAdapt}>
              <Maximize size={14} /><span className="l-modes">Adapt</span>
            </button>
          )}
          <button type="button" title="Screenshot (PNG)" aria-label="Screenshot (PNG)" onClick={p.onScreenshot}><Camera size={14} /></button>
          <button type="button" title="Session diagnostics" aria-label="Session diagnostics" aria-pressed={p.diagnostics} onClick={p.onDiagnostics}><Info size={14} /></button>
          <button type="button" title="Send and receive files" aria-pressed={p.filesOpen} onClick={p.onFiles}>
            <FolderUp size={14} /><span className="l-send">{textOr(p.t, "session.send_files", "Send")}</span>
          </button>
          <button type="button" onClick={p.onPointingMode}
            title={p.trackpadMode ? "Trackpad mode: drag to move the pointer, tap to click, two fingers to scroll" : "Direct mode: the pointer follows the mouse"}>
            <Hand size={14} />
            <span className="l-pointer">{p.trackpadMode ? textOr(p.t, "session.trackpad", "Trackpad") : textOr(p.t, "session.direct", "Direct")}</span>
          </button>
          {p.phone && (
            <button type="button" title="Show the keyboard" aria-label="Show the keyboard" onPointerDown={(e) => e.preventDefault()} onClick={p.onKeyboard}>
              <Smartphone size={14} />
            </button>
          )}
          <button type="button" title="Fullscreen" aria-label="Fullscreen" onClick={p.onFullscreen}><Fullscreen size={14} /></button>
        </div>
        {folding.canScrollRight && (
          <button type="button" className="icon bar-scroll" aria-label="Scroll the bar right" title="Scroll the bar right" onClick={() => folding.scroll(1)}>
            <ChevronRight size={14} />
          </button>
        )}
        {!p.phone && (
          <button type="button" className="session-end" onClick={p.onDisconnect}>
            <X size={14} /><span className="l-end">{textOr(p.t, "session.disconnect", "End")}</span>
          </button>
        )}
        {p.trailing}
      </div>

      {shownMenu && (
        <div className="session-menu chrome" role="menu" style={{ position: "fixed", left: shownMenu.left, top: shownMenu.top, width: menuWidth(shownMenu.name) }}>
          {shownMenu.name === "displays" && (
            <>
              <h4>Remote displays</h4>
              {displays.map((d, i) => (
                <button key={d.id} type="button" role="menuitem" aria-pressed={activeDisplay === d.id}
                  onClick={() => {
                    s.selectDisplay(d.id);
                    setMenu(null);
                  }}>
                  Mon {i + 1} <span>{d.name}</span> <small>{`${d.width}×${d.height}`}</small>
                </button>
              ))}
            </>
          )}
          {shownMenu.name === "windows" && (
            <>
              <h4>Remote windows <button type="button" title="Refresh" aria-label="Refresh" onClick={() => s.refreshWindows()}>↻</button></h4>
              {windows.length === 0 ? <p>No windows reported</p> : windows.map((w) => (
                <button key={w.id} type="button" role="menuitem" aria-pressed={activeWindow === w.id}
                  onClick={() => {
                    s.selectWindow(w.id);
                    setMenu(null);
                  }}>
                  {w.app_name} {w.title} {`${w.width}×${w.height}`}
                </button>
              ))}
            </>
          )}
          {shownMenu.name === "keys" && (
            <>
              {!perms.system_keys && <p>System shortcuts are disabled by the host.</p>}
              {specialKeyLists(platform).map((list) => (
                <div key={list.name}>
                  <h4>{list.name === "windows" ? "Windows" : "macOS"}</h4>
                  {list.keys.map((k) => (
                    <button key={k.combo} type="button" role="menuitem" disabled={!perms.system_keys}
                      onClick={() => {
                        s.sendSpecialKey(k.combo);
                        p.onStatus(`Sent ${k.label}`);
                        setMenu(null);
                      }}>
                      {k.label} <kbd>{k.hint}</kbd>
                    </button>
                  ))}
                </div>
              ))}
              <button type="button" role="menuitem" disabled={!perms.clipboard}
                onClick={() => {
                  setMenu(null);
                  void typeClipboard(readClipboardText, (text) => s.pasteText(text)).then((text) => text && p.onStatus(text));
                }}>
                Type my clipboard on the remote
              </button>
            </>
          )}
        </div>
      )}
    </>
  );
}

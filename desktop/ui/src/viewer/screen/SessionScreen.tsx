// The screen of one viewer session: the remote picture with its pointer and input, the session
// bar, the status overlays and the diagnostics panel.
import { useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { CallWidget } from "../../call/CallWidget";
import { viewerCall } from "../../call/viewerCall";
import { AuthFailurePanel, type TextFunction } from "../AuthFailurePanel";
import { FileBrowser } from "../FileBrowser";
import { browserFiles, type FilesProvider } from "../fileProviders";
import { readClipboardText, specialKeyLists, typeClipboard, attachDirectInput } from "../input";
import { HiddenPointerNotice, cursorOverPicture, dotShape, showsHostPointer, type PointerState } from "../pointer";
import { HostVideoWatch, keepsFramesComing, type HostVideoJudgement } from "../pictureHealth";
import { installLatencyProbe } from "../probe/probe";
import { startPictureLoop, type PictureLoop } from "../render/loop";
import { keepVideoPlaying, warmVideo, type PlaybackState } from "../render/playback";
import { renderSettings } from "../render/settings";
import type { ViewerSession } from "../session";
import { AdaptSender, adaptArea, adaptTitle, exactScale, readAdaptSwitch, storeAdaptSwitch, type AdaptArea } from "./adapt";
import { diagnosticsRows, permissionsText, screenshotName } from "./diagnostics";

export interface SessionScreenProps {
  session: ViewerSession;
  remoteName: string;
  initialControl?: boolean;
  onDisconnect: () => void;
  trailing?: ReactNode;
  isSaved?: boolean;
  onSave?: () => void;
  t: TextFunction;
  onEnterCode?: () => void;
  onPlaybackChange?: (state: PlaybackState) => void;
  onPointerEvent?: (text: string, failed: boolean) => void;
  windowOffScreen?: () => Promise<string | null>;
  /** This computer's side of the file drawer; the browser's picker and downloads when absent. */
  localFs?: FilesProvider;
  /** The file drawer is open from the start (a connection made to transfer files). */
  openFilesInitially?: boolean;
}

const tr = (t: TextFunction, key: string, fallback: string) => {
  const v = t(key);
  return v === key || v === "" ? fallback : v;
};

export function SessionScreen(p: SessionScreenProps) {
  const s = p.session;
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  const [control, setControl] = useState(p.initialControl ?? true);
  const [menu, setMenu] = useState<"keys" | "windows" | null>(null);
  const [diagnostics, setDiagnostics] = useState(false);
  const [quality, setQuality] = useState("balanced");
  const [auto, setAuto] = useState(true);
  const [adapting, setAdapting] = useState(() => readAdaptSwitch(s.targetId));
  const [status, setStatus] = useState("");
  const [playback, setPlayback] = useState<PlaybackState | null>(null);
  const [pointer, setPointer] = useState<PointerState>(s.pointer);
  const [hover, setHover] = useState(false);
  const [use2d, setUse2d] = useState(renderSettings().mode === "2d");
  const [canvasKey, setCanvasKey] = useState(0);
  const [area, setArea] = useState<AdaptArea | null>(null);
  const [judgement, setJudgement] = useState<HostVideoJudgement | null>(null);
  const [filesOpen, setFilesOpen] = useState(p.openFilesInitially ?? false);
  const localFs = useMemo(() => p.localFs ?? browserFiles(), [p.localFs]);
  const call = useMemo(() => viewerCall(s), [s]);
  useEffect(() => () => call.dispose(), [call]);
  const video = useRef<HTMLVideoElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const container = useRef<HTMLDivElement>(null);
  const loop = useRef<PictureLoop | null>(null);
  const mode = renderSettings().mode;
  const dot = useMemo(() => dotShape(), []);
  const connected = s.phase === "connected";
  const perms = s.permissions;
  const platform = s.hello?.platform ?? "";
  const videoSize = { width: s.stats.width, height: s.stats.height };
  const exact = exactScale(adapting, s.resolution, area, videoSize);
  const exactRef = useRef(exact);
  exactRef.current = exact;
  const enabled = useRef<() => boolean>(() => false);
  enabled.current = () => control && perms.keyboard_mouse && s.phase === "connected";

  // Session events.
  useEffect(() => {
    const notice = new HiddenPointerNotice();
    const watch = new HostVideoWatch();
    const offs = ["phase", "status", "hello", "source", "control", "permissions", "files", "resolution"].map((e) => s.on(e, refresh));
    offs.push(s.on("stats", () => {
      setJudgement(watch.update(s.stats, Date.now(), { connected: s.phase === "connected", keepsFramesComing: keepsFramesComing(s.hello?.platform) }));
      refresh();
    }));
    offs.push(s.on("pointer", (state: PointerState) => {
      const text = notice.next(state, Date.now());
      if (text) p.onPointerEvent?.(text, state.hiddenWhileMoving);
      setPointer(state);
    }));
    const play = (stream: MediaStream | null) => {
      const v = video.current;
      if (!v || !stream) return;
      v.srcObject = stream;
      void Promise.resolve(v.play?.()).catch(() => {});
      refresh();
    };
    offs.push(s.on("stream", play));
    play(s.stream);
    const stopWarm = video.current ? warmVideo(video.current) : () => {};
    s.showPointer();
    return () => {
      offs.forEach((off) => off());
      stopWarm();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s]);

  // The picture loop, the probe and the playback keeper.
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    const stopProbe = installLatencyProbe(v, mode === "video" ? "video" : "canvas");
    let running: PictureLoop | null = null;
    if (mode !== "video" && canvas.current && container.current) {
      running = startPictureLoop({
        session: s, video: v, canvas: canvas.current, container: container.current, use2d,
        zoom: () => 1, exactScale: () => exactRef.current, debug: renderSettings().debug,
        onFallback: () => {
          setUse2d(true);
          setCanvasKey((k) => k + 1);
        },
      });
    }
    loop.current = running;
    const stopKeeper = keepVideoPlaying(v, {
      render: () => (mode === "video" ? "video" : (loop.current?.keeperPath ?? null)),
      onChange: (state) => {
        setPlayback(state);
        p.onPlaybackChange?.(state);
      },
      offScreen: p.windowOffScreen,
    });
    return () => {
      stopKeeper();
      running?.stop();
      loop.current = null;
      stopProbe();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s, use2d, canvasKey]);

  // Input.
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    return attachDirectInput(v, { enabled: () => enabled.current(), send: (e) => s.sendInput(e), onHover: setHover });
  }, [s]);

  // Adapting the host's resolution.
  useEffect(() => {
    const el = container.current;
    if (!el) return;
    const measure = () => setArea(adaptArea(el.clientWidth, el.clientHeight, window.devicePixelRatio));
    measure();
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    window.addEventListener("resize", measure);
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, []);
  const sender = useMemo(() => new AdaptSender((w, h, r, a) => void s.setViewerResolution(w, h, r, a)), [s]);
  useEffect(() => {
    sender.update(connected, s.resolution, area, adapting);
    return () => sender.cancel();
  }, [sender, connected, s.resolution, area?.width, area?.height, area?.ratio, adapting]);

  const screenshot = () => {
    const v = video.current;
    if (!v || !v.videoWidth) return;
    const c = document.createElement("canvas");
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const ctx = c.getContext("2d");
    if (!ctx) return;
    ctx.drawImage(v, 0, 0);
    const tiles = s.tiles;
    const rtp = loop.current?.lastDrawnRtp ?? null;
    if (tiles.retained > 0 && tiles.covers(rtp) && (tiles.width === 0 || (tiles.width === c.width && tiles.height === c.height))) {
      const layer = document.createElement("canvas");
      layer.width = c.width;
      layer.height = c.height;
      const l = layer.getContext("2d");
      if (l) {
        tiles.replay((op: { kind: string; rect?: { x: number; y: number; w: number; h: number }; image?: CanvasImageSource }) => {
          if (op.kind === "update" && op.rect && op.image) l.drawImage(op.image, op.rect.x, op.rect.y);
          else if (op.kind === "invalidate" && op.rect) l.clearRect(op.rect.x, op.rect.y, op.rect.w, op.rect.h);
        });
        ctx.drawImage(layer, 0, 0);
      }
    }
    c.toBlob((blob) => {
      if (!blob) return;
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = screenshotName(p.remoteName, Date.now());
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 1_000);
      setStatus("Screenshot saved");
    }, "image/png");
  };

  const controlling = control && perms.keyboard_mouse;
  const cursor = cursorOverPicture(pointer, { controls: controlling, direct: true, over: hover }, dot);
  const overlay = showsHostPointer(pointer, { controls: controlling, direct: true }) && pointer.shape;
  const displays = s.hello?.displays ?? [];
  const windows = s.hello?.windows ?? [];
  const activeWindow = s.hello?.active_window ?? null;
  const paused = judgement?.state === "paused";
  const fpsText = paused ? tr(p.t, "session.paused_short", "Paused") : judgement?.state === "still" ? tr(p.t, "session.static_short", "Static") : `${s.stats.fps} FPS`;
  const rtt = s.stats.hostRttMs ?? s.stats.rttMs;
  const showOverlay = !connected || !s.stream;

  return (
    <div className="session-screen" data-phase={s.phase}>
      <div className="session-picture" ref={container}>
        <video ref={video} autoPlay playsInline muted style={{ objectFit: "contain", cursor, opacity: s.stream ? 1 : 0 }}
          data-exact-scale={exact > 0 ? exact : undefined} />
        {mode !== "video" && <canvas key={canvasKey} ref={canvas} className="session-canvas" style={{ pointerEvents: "none", display: "none", position: "absolute", opacity: s.stream ? 1 : 0 }} />}
        {overlay && pointer.x !== undefined && pointer.y !== undefined && (
          <div className="host-pointer" style={{ position: "absolute", left: `${pointer.x * 100}%`, top: `${pointer.y * 100}%`, pointerEvents: "none" }}>
            {overlay.url && overlay.width > 0 ? (
              <img alt="" src={overlay.url} width={overlay.width} height={overlay.height} style={{ transform: `translate(${-overlay.hotX}px, ${-overlay.hotY}px)` }} />
            ) : (
              <span className={overlay.keyword === "text" ? "pointer-ibeam" : "pointer-arrow"} />
            )}
          </div>
        )}
      </div>

      <div className="session-bar" role="toolbar">
        <span className="host-label">{s.hello?.hostname || p.remoteName}</span>
        <span className="host-id">{s.targetId}</span>
        {platform && <span className="host-platform">{platform}</span>}
        {p.onSave && (
          <button type="button" onClick={p.onSave} title={p.isSaved ? "Saved in address book (edit)" : "Save to address book"}>
            {p.isSaved ? tr(p.t, "session.saved", "Saved") : tr(p.t, "session.save", "Save")}
          </button>
        )}
        <span title="Decoded frames per second">{fpsText}</span>
        <span title="Round trip time">• {rtt} ms</span>
        <span title="Receive bitrate">• {(s.stats.bitrateKbps / 1000).toFixed(1)} Mbps</span>
        {displays.map((d, i) => (
          <button key={d.id} type="button" title={`${d.name} (${d.width}×${d.height})`}
            aria-pressed={activeWindow === null && s.hello?.active_display === d.id} onClick={() => s.selectDisplay(d.id)}>
            {displays.length > 1 ? `Mon ${i + 1}` : "Screen"}
          </button>
        ))}
        {s.hello && !platform.toLowerCase().includes("browser") && (
          <button type="button" title="Share a single application window instead of the whole display" aria-pressed={activeWindow !== null || menu === "windows"}
            onClick={() => {
              if (menu !== "windows") s.refreshWindows();
              setMenu(menu === "windows" ? null : "windows");
            }}>
            {activeWindow !== null ? "Window" : "Windows"}
          </button>
        )}
        <button type="button" disabled={!perms.keyboard_mouse} onClick={() => setControl(!control)}
          title={!perms.keyboard_mouse ? tr(p.t, "session.view_only_host", "The host allows viewing only") : control ? "Full control (click to switch to view-only)" : "View only (click to enable mouse and keyboard)"}>
          {control && perms.keyboard_mouse ? tr(p.t, "session.control", "Control") : tr(p.t, "session.view_only", "View only")}
        </button>
        {perms.system_keys && (platform.toLowerCase().includes("mac") ? (
          <button type="button" title="Force Quit (⌘⌥Esc)" onClick={() => s.sendSpecialKey("cmd+opt+esc")}>⌘⌥Esc</button>
        ) : (
          <button type="button" title="Send Ctrl + Alt + Delete" onClick={() => s.sendSpecialKey("ctrl+alt+del")}>Ctrl+Alt+Del</button>
        ))}
        <button type="button" title="Send keyboard shortcuts" onClick={() => setMenu(menu === "keys" ? null : "keys")}>Keys</button>
        {s.stats.hostAdaptive !== undefined && (
          <button type="button" aria-pressed={auto}
            title={auto ? "Auto: adapts to the connection, up to the selected quality. Click for a fixed rate." : "Fixed rate. Click for Auto: adapt to the connection."}
            onClick={() => {
              setAuto(!auto);
              s.setQuality(quality, !auto);
            }}>Auto</button>
        )}
        <select value={quality} title={s.stats.hostAdaptive !== undefined && auto ? "Stream quality (the most Auto may use)" : "Stream quality"}
          onChange={(e) => {
            setQuality(e.target.value);
            s.setQuality(e.target.value, auto);
          }}>
          <option value="speed">Speed</option>
          <option value="balanced">Balanced</option>
          <option value="quality">Quality</option>
        </select>
        {s.resolution?.supported && (
          <button type="button" aria-pressed={adapting} title={adaptTitle(adapting, s.resolution, videoSize, exact)}
            onClick={() => {
              storeAdaptSwitch(s.targetId, !adapting);
              setAdapting(!adapting);
            }}>Adapt</button>
        )}
        <button type="button" title="Send and receive files" aria-pressed={filesOpen} onClick={() => setFilesOpen(!filesOpen)}>
          {tr(p.t, "session.send_files", "Send")}
        </button>
        <button type="button" title="Screenshot (PNG)" onClick={screenshot}>PNG</button>
        <button type="button" title="Session diagnostics" aria-pressed={diagnostics} onClick={() => setDiagnostics(!diagnostics)}>i</button>
        <button type="button" title="Fullscreen" onClick={() => {
          const el = container.current?.parentElement;
          if (document.fullscreenElement) void document.exitFullscreen?.().catch(() => {});
          else void el?.requestFullscreen?.().catch(() => {});
        }}>⛶</button>
        <button type="button" className="session-end" onClick={p.onDisconnect}>{tr(p.t, "session.disconnect", "End")}</button>
        {p.trailing}
      </div>

      {menu === "keys" && (
        <div className="session-menu" role="menu">
          {!perms.system_keys && <p>System shortcuts are disabled by the host.</p>}
          {specialKeyLists(platform).map((list) => (
            <div key={list.name}>
              <h4>{list.name === "windows" ? "Windows" : "macOS"}</h4>
              {list.keys.map((k) => (
                <button key={k.combo} type="button" role="menuitem" disabled={!perms.system_keys}
                  onClick={() => {
                    s.sendSpecialKey(k.combo);
                    setStatus(`Sent ${k.label}`);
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
              void typeClipboard(readClipboardText, (text) => s.pasteText(text)).then((text) => text && setStatus(text));
            }}>
            Type my clipboard on the remote
          </button>
        </div>
      )}
      {menu === "windows" && (
        <div className="session-menu" role="menu">
          <h4>Remote windows <button type="button" title="Refresh" onClick={() => s.refreshWindows()}>↻</button></h4>
          {windows.length === 0 ? <p>No windows reported</p> : windows.map((w) => (
            <button key={w.id} type="button" role="menuitem" aria-pressed={activeWindow === w.id}
              onClick={() => {
                s.selectWindow(w.id);
                setMenu(null);
              }}>
              {w.app_name} {w.title} {`${w.width}×${w.height}`}
            </button>
          ))}
        </div>
      )}

      {connected && paused && (
        <div className="session-banner" role="status">
          {judgement?.reason
            ? <>{tr(p.t, "session.paused_banner", "Picture paused on the remote PC, reconnecting the capture…")}<div>{judgement.reason}</div></>
            : tr(p.t, "session.paused_no_frames", "Picture paused on the remote PC: no new frames for {s} s. If it does not come back, reconnect.").replace("{s}", String(Math.floor(judgement!.pausedForMs / 1000)))}
        </div>
      )}
      {status && <div className="session-status" role="status">{status}</div>}

      {showOverlay && (
        <div className="session-overlay">
          {s.phase === "failed" && (s.errorCode === "AUTH_FAILED" || s.errorCode === "ACCOUNT_AUTH_FAILED") ? (
            <AuthFailurePanel errorCode={s.errorCode} onEnterCode={p.onEnterCode} t={p.t} />
          ) : s.phase === "failed" || s.phase === "ended" ? (
            <div><span aria-hidden>✕</span><p>{s.status}</p><p>Session ended</p></div>
          ) : (
            <div>
              <span className="spinner" aria-hidden />
              <p>{s.status || "Connecting..."}</p>
              {connected && (
                <p>Connected. {s.hello?.stream_width === 0
                  ? "The host is not streaming video (no capture permission or unsupported platform); file transfer still works."
                  : "Waiting for the first video frame..."}</p>
              )}
            </div>
          )}
        </div>
      )}

      {filesOpen && (
        <div className="session-files">
          <FileBrowser remote={s.files} remoteName={s.hello?.hostname || p.remoteName} remoteAllowed={perms.file_transfer}
            local={localFs} isDrawer onClose={() => setFilesOpen(false)} text={(key, fallback) => tr(p.t, key, fallback)} />
        </div>
      )}
      {connected && <CallWidget controller={call.controller} name={s.hello?.hostname || p.remoteName} />}

      {diagnostics && (
        <div className="session-diagnostics">
          <h3>Session diagnostics <span>{s.stats.candidateType ? s.stats.candidateType.toUpperCase() : "LIVE"}</span></h3>
          <dl>
            {diagnosticsRows({
              stats: s.stats, network: [], playback,
              adapt: { supported: Boolean(s.resolution?.supported), on: adapting, exact, active: Boolean(s.resolution?.active), reason: s.resolution?.reason },
              hostVideo: judgement,
            }).map((r) => (
              <div key={r.label} className={r.wide ? "wide" : undefined}><dt>{r.label}</dt><dd>{r.value}</dd></div>
            ))}
          </dl>
          <p>Drawing: {mode === "video" ? "video (browser scales it)" : loop.current?.stats ? `${loop.current.stats.path} · ${loop.current.stats.scale.toFixed(3)}x · ${loop.current.stats.drawMs.toFixed(2)} ms` : "—"}</p>
          <p>Permissions: {permissionsText({ input: perms.keyboard_mouse, clipboard: perms.clipboard, files: perms.file_transfer, systemKeys: perms.system_keys })}</p>
        </div>
      )}
    </div>
  );
}

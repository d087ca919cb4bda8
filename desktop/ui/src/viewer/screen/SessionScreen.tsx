// The screen of one viewer session: the remote picture with its pointer and input, the session
// bar, the status overlays and the diagnostics panel.
import { useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { CallWidget } from "../../call/CallWidget";
import { viewerCall } from "../../call/viewerCall";
import { AuthFailurePanel, type TextFunction } from "../AuthFailurePanel";
import { FileBrowser } from "../FileBrowser";
import { browserFiles, type FilesProvider } from "../fileProviders";
import { attachDirectInput, attachKeyboardField, attachTrackpadInput, PinchZoom, unzoomed, zoomTransform, type ZoomState } from "../input";
import { HiddenPointerNotice, cursorOverPicture, dotShape, showsHostPointer, type PointerState } from "../pointer";
import { HostVideoWatch, keepsFramesComing, type HostVideoJudgement } from "../pictureHealth";
import { installLatencyProbe } from "../probe/probe";
import { startPictureLoop, type PictureLoop } from "../render/loop";
import { keepVideoPlaying, warmVideo, type PlaybackState } from "../render/playback";
import { renderSettings } from "../render/settings";
import type { ViewerSession } from "../session";
import type { LocalNetworkInfo } from "../../native/types";
import { AdaptSender, adaptArea, exactScale, readAdaptSwitch, storeAdaptSwitch, type AdaptArea } from "./adapt";
import { isCoarse, useControlsHiding, useFullscreen, usePhoneLayout } from "./chrome";
import { diagnosticsRows, permissionsText, screenshotName } from "./diagnostics";
import { networkLines, usePathHealth } from "./health";
import { SessionBar } from "./SessionBar";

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
  /** The local network record, asked every 15 s while connected; nothing outside the program. */
  localNetwork?: () => Promise<LocalNetworkInfo | null | undefined>;
  /** Pause-kind reports for the log. */
  onNetworkEvent?: (message: string, failed: boolean) => void;
  /** A press on an empty part of the bar, which the root may turn into moving the window. */
  onDragStart?: () => void;
  /** This computer's side of the file drawer; the browser's picker and downloads when absent. */
  localFs?: FilesProvider;
  /** The file drawer is open from the start (a connection made to transfer files). */
  openFilesInitially?: boolean;
}

const adaptNoticeMs = 8_000;

const tr = (t: TextFunction, key: string, fallback: string) => {
  const v = t(key);
  return v === key || v === "" ? fallback : v;
};

export function SessionScreen(p: SessionScreenProps) {
  const s = p.session;
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  const [control, setControl] = useState(p.initialControl ?? true);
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
  const [trackpadMode, setTrackpadMode] = useState(isCoarse);
  const [trackpadAt, setTrackpadAt] = useState<{ x: number; y: number } | null>(null);
  const [zoom, setZoom] = useState<ZoomState>(unzoomed);
  const [touchHint, setTouchHint] = useState(false);
  const zoomRef = useRef(zoom);
  zoomRef.current = zoom;
  const pinch = useMemo(() => new PinchZoom(), [s]);
  const root = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const keyboard = useRef<HTMLTextAreaElement>(null);
  const { phone, landscape } = usePhoneLayout();
  const fullscreen = useFullscreen(root);
  const controls = useControlsHiding(fullscreen, landscape);
  const localFs = useMemo(() => p.localFs ?? browserFiles(), [p.localFs]);
  const call = useMemo(() => viewerCall(s), [s]);
  useEffect(() => () => call.dispose(), [call]);
  // A call ends with its session: one that never connected has no connection of its own whose
  // end would stop this side's camera and microphone.
  useEffect(() => {
    if (s.phase === "ended" || s.phase === "failed") call.dispose();
  }, [s.phase, call]);
  const video = useRef<HTMLVideoElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const container = useRef<HTMLDivElement>(null);
  const loop = useRef<PictureLoop | null>(null);
  const mode = renderSettings().mode;
  const dot = useMemo(() => dotShape(), []);
  const connected = s.phase === "connected";
  const perms = s.permissions;
  const videoSize = { width: s.stats.width, height: s.stats.height };
  const exact = exactScale(adapting, s.resolution, area, videoSize);
  const exactRef = useRef(exact);
  exactRef.current = exact;
  const enabled = useRef<() => boolean>(() => false);
  enabled.current = () => control && perms.keyboard_mouse && s.phase === "connected";
  const health = usePathHealth(s, video, connected, p.localNetwork, p.onNetworkEvent);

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
    if (mode !== "video") s.showLossless();
    return () => {
      offs.forEach((off) => off());
      stopWarm();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s]);

  // The picture loop starts with the stream: a WebGL2 context and its shaders cost tens of
  // milliseconds of the page's thread, spent while the first frame decodes, not while the
  // connection's own steps wait behind them.
  const streaming = s.stream !== null;
  useEffect(() => {
    const v = video.current;
    if (!v || !streaming || mode === "video" || !canvas.current || !container.current) return;
    const running = startPictureLoop({
      session: s, video: v, canvas: canvas.current, container: container.current, use2d,
      zoom: () => zoomRef.current.scale, exactScale: () => exactRef.current, debug: renderSettings().debug,
      onFallback: () => {
        setUse2d(true);
        setCanvasKey((k) => k + 1);
      },
    });
    loop.current = running;
    return () => {
      running?.stop();
      if (loop.current === running) loop.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s, use2d, canvasKey, streaming]);

  // The probe and the playback keeper.
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    const stopProbe = installLatencyProbe(v, mode === "video" ? "video" : "canvas");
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
      stopProbe();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s, use2d, canvasKey]);

  // Input: direct always, trackpad gestures on top in trackpad mode (direct then leaves touch).
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    const send = (e: Parameters<typeof s.sendInput>[0]) => s.sendInput(e);
    const stops = [attachDirectInput(v, { enabled: () => enabled.current(), send, onHover: setHover, ignoreTouch: trackpadMode })];
    if (trackpadMode) {
      stops.push(attachTrackpadInput(v, {
        enabled: () => enabled.current(),
        send,
        onCursor: (x, y) => setTrackpadAt({ x, y }),
        hostMoves: (listener) =>
          s.on("pointer", (state: PointerState) => {
            if (state.movedByHost && state.visible && !state.embedded && state.x !== undefined && state.y !== undefined) listener(state);
          }),
        onPinch: (ratio, x, y, phase) => {
          const area = container.current?.getBoundingClientRect();
          if (!area) return;
          setZoom(pinch.pinch(ratio, x, y, phase, { x: area.left + area.width / 2, y: area.top + area.height / 2 }));
        },
      }));
    }
    if (keyboard.current) stops.push(attachKeyboardField(keyboard.current, { active: () => enabled.current(), send }));
    return () => stops.forEach((stop) => stop());
  }, [s, trackpadMode, pinch]);

  // While zoomed, the view follows the trackpad pointer 48 px inside the screen.
  // Only a move of the pointer pans, so a pan never feeds itself.
  useEffect(() => {
    const v = video.current;
    const area = root.current?.getBoundingClientRect();
    if (!v || !area || !trackpadAt || zoomRef.current.scale === 1) return;
    const r = v.getBoundingClientRect();
    const next = pinch.keepInside({ x: r.left + trackpadAt.x * r.width, y: r.top + trackpadAt.y * r.height }, area);
    if (next !== zoomRef.current) setZoom(next);
  }, [trackpadAt, pinch]);

  // The touch hint: 7 s after the stream arrives in trackpad mode, or until the first press.
  const controllingNow = control && perms.keyboard_mouse;
  useEffect(() => {
    if (!phone || !trackpadMode || !controllingNow || !s.stream) return;
    setTouchHint(true);
    const timer = setTimeout(() => setTouchHint(false), 7_000);
    const press = () => setTouchHint(false);
    window.addEventListener("pointerdown", press, { once: true });
    return () => {
      clearTimeout(timer);
      window.removeEventListener("pointerdown", press);
    };
  }, [phone, trackpadMode, controllingNow, s.stream]);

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
  // The host's reason for not adapting shows for 8 s, again whenever it changes.
  const [adaptNotice, setAdaptNotice] = useState("");
  const adaptReason = adapting && s.resolution && !s.resolution.active ? (s.resolution.reason ?? "") : "";
  useEffect(() => {
    setAdaptNotice(adaptReason);
    if (!adaptReason) return;
    const timer = setTimeout(() => setAdaptNotice(""), adaptNoticeMs);
    return () => clearTimeout(timer);
  }, [adaptReason]);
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
  const activeWindow = s.hello?.active_window ?? null;
  const paused = judgement?.state === "paused";
  const showOverlay = !connected || !s.stream;
  const sourceName =
    activeWindow !== null ? "Window" : displays.length > 0 ? (displays.find((d) => d.id === s.hello?.active_display)?.name ?? "Display") : "Screen";
  const zoomed = zoom.scale !== 1;
  const zoomStyle = zoomed ? { transform: zoomTransform(zoom) } : {};
  const hidden = !controls.shown;

  return (
    <div ref={root} className={`session-screen${hidden ? " controls-hidden" : ""}${phone ? " phone" : ""}${connected ? " with-call" : ""}`} data-phase={s.phase}
      onMouseMove={() => !landscape && controls.show()}
      onPointerDownCapture={(e) => landscape && (e.target as Element).closest?.(".chrome") && controls.show()}>
      <div className="session-picture" ref={container}>
        <video ref={video} autoPlay playsInline muted style={{ objectFit: "contain", cursor, opacity: s.stream ? 1 : 0, ...zoomStyle }}
          data-exact-scale={exact > 0 ? exact : undefined} />
        {mode !== "video" && <canvas key={canvasKey} ref={canvas} className="session-canvas" style={{ pointerEvents: "none", display: "none", position: "absolute", opacity: s.stream ? 1 : 0, ...zoomStyle }} />}
        {trackpadMode && controlling && trackpadAt && (
          <span className="trackpad-pointer" aria-hidden style={{ position: "absolute", left: `${trackpadAt.x * 100}%`, top: `${trackpadAt.y * 100}%`, pointerEvents: "none" }} />
        )}
        {overlay && pointer.x !== undefined && pointer.y !== undefined && (
          <div className="host-pointer" style={{ position: "absolute", left: `${pointer.x * 100}%`, top: `${pointer.y * 100}%`, pointerEvents: "none" }}>
            {overlay.url && overlay.width > 0 ? (
              <img alt="" src={overlay.url} width={overlay.width} height={overlay.height} style={{ transform: `translate(${-overlay.hotX}px, ${-overlay.hotY}px)` }} />
            ) : (
              <span className={overlay.keyword === "text" ? "pointer-ibeam" : "pointer-arrow"} />
            )}
          </div>
        )}
        <textarea ref={keyboard} className="keyboard-field" rows={1} style={{ position: "absolute", opacity: 0, width: 1, height: 1, left: 0, top: 0 }} />
      </div>

      <SessionBar session={s} remoteName={p.remoteName} t={p.t} phone={phone} judgement={judgement} barRef={bar}
        control={control} onControl={() => setControl(!control)}
        quality={quality} auto={auto}
        onQuality={(preset, nextAuto) => {
          setQuality(preset);
          setAuto(nextAuto);
          s.setQuality(preset, nextAuto);
        }}
        adapting={adapting} exact={exact}
        onAdapt={() => {
          storeAdaptSwitch(s.targetId, !adapting);
          setAdapting(!adapting);
        }}
        trackpadMode={trackpadMode} onPointingMode={() => setTrackpadMode(!trackpadMode)}
        filesOpen={filesOpen} onFiles={() => setFilesOpen(!filesOpen)}
        diagnostics={diagnostics} onDiagnostics={() => setDiagnostics(!diagnostics)}
        onScreenshot={screenshot}
        onKeyboard={() => {
          const k = keyboard.current;
          if (!k) return;
          if (document.activeElement === k) k.blur();
          else k.focus();
        }}
        onFullscreen={() => {
          if (document.fullscreenElement) void document.exitFullscreen?.().catch(() => {});
          else void root.current?.requestFullscreen?.().catch(() => {});
        }}
        onDisconnect={p.onDisconnect} onStatus={setStatus} isSaved={p.isSaved} onSave={p.onSave} onDragStart={p.onDragStart}
        trailing={p.trailing} />
      {!controls.shown && landscape && (
        <button type="button" className="show-controls" onClick={controls.show}>{tr(p.t, "session.show_controls", "Show controls")}</button>
      )}
      {phone && (
        <>
          <button type="button" className="session-end phone-end chrome" onClick={p.onDisconnect}>{tr(p.t, "session.disconnect", "End")}</button>
          {connected && s.stream && (
            <div className="phone-chips chrome">
              <button type="button" disabled={!perms.keyboard_mouse} onClick={() => setControl(!control)}>
                {!perms.keyboard_mouse ? tr(p.t, "session.view_only_host", "The host allows viewing only") : control ? tr(p.t, "session.control", "Control") : tr(p.t, "session.view_only", "View only")}
              </button>
              {controlling && (
                <button type="button" onClick={() => setTrackpadMode(!trackpadMode)}>
                  {trackpadMode ? tr(p.t, "session.trackpad", "Trackpad") : tr(p.t, "session.direct", "Direct")}
                </button>
              )}
            </div>
          )}
          {touchHint && trackpadMode && controlling && (
            <div className="touch-hint" role="note">
              <strong>{tr(p.t, "session.touch_hint_title", "Use it like a trackpad")}</strong>
              <p>{tr(p.t, "session.touch_hint", "Slide your finger to move the pointer, tap to click. Two fingers scroll, a long press right-clicks, pinch to zoom.")}</p>
            </div>
          )}
          {connected && !perms.keyboard_mouse && (
            <p className="view-only-explain">{tr(p.t, "session.view_only_explain", "This computer allows viewing only. A screen shared from a browser cannot be controlled; full control needs the Quorvane app on the other side.")}</p>
          )}
        </>
      )}

      {connected && paused && (
        <div className="session-banner" role="status">
          {judgement?.reason
            ? <>{tr(p.t, "session.paused_banner", "Picture paused on the remote PC, reconnecting the capture…")}<div>{judgement.reason}</div></>
            : tr(p.t, "session.paused_no_frames", "Picture paused on the remote PC: no new frames for {s} s. If it does not come back, reconnect.").replace("{s}", String(Math.floor(judgement!.pausedForMs / 1000)))}
        </div>
      )}
      {connected && adaptNotice && <div className="session-banner adapt-notice" role="status">Auto-adapt resolution: {adaptNotice}</div>}
      {status && <div className="session-status" role="status">{status}</div>}
      <div className="source-chip">
        <span className={`dot ${connected ? "green pulsing" : "amber"}`} /> {sourceName}
        {s.stats.width > 0 && s.stats.height > 0 ? ` • ${s.stats.width}×${s.stats.height}` : ""}
      </div>
      {connected && !s.stream && s.status && <div className="status-chip">{s.status}</div>}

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
      {connected && (
        <CallWidget controller={call.controller} name={s.hello?.hostname || p.remoteName} text={(key, fallback) => tr(p.t, key, fallback)}
          fadeIdle={landscape && hidden} />
      )}

      {diagnostics && (
        <div className="session-diagnostics">
          <h3>Session diagnostics <span>{s.stats.candidateType ? s.stats.candidateType.toUpperCase() : "LIVE"}</span></h3>
          <dl>
            {diagnosticsRows({
              stats: s.stats, network: networkLines(s.stats, health.network, health.pauses), playback,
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

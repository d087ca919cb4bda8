// Keeping the video element playing, warming it up, and where its picture is on screen.

export interface PlaybackState {
  page: DocumentVisibilityState;
  paused: boolean;
  render: string;
  held: string | null;
}

export interface KeepPlayingOptions {
  render: () => string | null;
  onChange: (state: PlaybackState) => void;
  offScreen?: () => Promise<string | null>;
  hiddenPauseMs?: number;
  checkPeriodMs?: number;
}

export interface ClientRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const answering = new WeakMap<HTMLVideoElement, () => ClientRect | null>();

/** While the picture loop runs it answers for its video element. */
export function answerPictureRect(video: HTMLVideoElement, answer: () => ClientRect | null): () => void {
  answering.set(video, answer);
  return () => {
    if (answering.get(video) === answer) answering.delete(video);
  };
}

/** The remote picture's rectangle in client coordinates. */
export function pictureRect(video: HTMLVideoElement): ClientRect {
  const fromLoop = answering.get(video)?.();
  if (fromLoop) return fromLoop;
  const r = video.getBoundingClientRect();
  const vw = video.videoWidth;
  const vh = video.videoHeight;
  if (!(vw > 0 && vh > 0 && r.width > 0 && r.height > 0)) return { left: r.left, top: r.top, width: r.width, height: r.height };
  const s = Math.min(r.width / vw, r.height / vh);
  const width = vw * s;
  const height = vh * s;
  return { left: r.left + (r.width - width) / 2, top: r.top + (r.height - height) / 2, width, height };
}

export function keepVideoPlaying(video: HTMLVideoElement, options: KeepPlayingOptions): () => void {
  const hiddenPauseMs = options.hiddenPauseMs ?? 10_000;
  let hiddenSince: number | null = null;
  let reason: string | null = null;
  let asking = false;
  let last: PlaybackState | null = null;
  let stopped = false;

  const ask = () => {
    if (asking || !options.offScreen) return;
    asking = true;
    let request: Promise<string | null>;
    try {
      request = options.offScreen();
    } catch {
      asking = false;
      return;
    }
    Promise.resolve(request).then(
      (answer) => {
        asking = false;
        if (stopped) return;
        const next = answer ?? null;
        if (next !== reason) {
          reason = next;
          check();
        }
      },
      () => void (asking = false),
    );
  };

  const check = () => {
    if (stopped) return;
    const page = document.visibilityState;
    if (page === "hidden") {
      hiddenSince ??= Date.now();
    } else if (hiddenSince !== null) {
      // Shown again: the window's reason is asked afresh.
      hiddenSince = null;
      reason = null;
    }
    // Asked while visible too: a web view on X11 keeps a minimised window's page visible.
    ask();
    const held = reason ?? (hiddenSince !== null && Date.now() - hiddenSince >= hiddenPauseMs ? "page hidden" : null);
    if (held && !video.paused) video.pause();
    const render = options.render();
    if (render !== null && video.readyState >= 2) {
      const state: PlaybackState = { page, paused: video.paused, render, held };
      if (!last || last.page !== state.page || last.paused !== state.paused || last.render !== state.render || last.held !== state.held) {
        last = state;
        options.onChange(state);
      }
    }
    const hasSource = video.srcObject !== null || Boolean(video.currentSrc);
    if (!held && video.paused && !video.ended && hasSource) {
      try {
        void Promise.resolve(video.play()).catch(() => {});
      } catch {
        // Playing again is tried at the next check.
      }
    }
  };

  const events = ["pause", "play", "playing", "loadeddata"];
  for (const e of events) video.addEventListener(e, check);
  document.addEventListener("visibilitychange", check);
  const timer = setInterval(check, options.checkPeriodMs ?? 1_000);
  check();
  return () => {
    stopped = true;
    clearInterval(timer);
    for (const e of events) video.removeEventListener(e, check);
    document.removeEventListener("visibilitychange", check);
  };
}

/** Draws the current frame into a 1 x 1 scratch canvas whenever the video has data. */
export function warmVideo(video: HTMLVideoElement): () => void {
  const scratch = document.createElement("canvas");
  scratch.width = scratch.height = 1;
  const warm = () => {
    try {
      if (video.readyState >= 2) scratch.getContext("2d")?.drawImage(video, 0, 0, 1, 1);
    } catch {
      // Warming is only a hint to the decoder.
    }
  };
  video.addEventListener("loadeddata", warm);
  warm();
  return () => video.removeEventListener("loadeddata", warm);
}

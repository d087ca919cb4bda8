// Pinch zoom of the picture: scale 1 to 4 about the fingers' midpoint, and panning that keeps the
// trackpad pointer inside the visible area.

export interface ZoomState {
  scale: number;
  x: number;
  y: number;
}

export const unzoomed: ZoomState = Object.freeze({ scale: 1, x: 0, y: 0 });
export const edgeMargin = 48;

/**
 * Tracks one pinch. `centre` is the session area's centre in client coordinates.
 */
export class PinchZoom {
  private from: ZoomState | null = null;

  constructor(public state: ZoomState = unzoomed) {}

  pinch(ratio: number, clientX: number, clientY: number, phase: "start" | "move" | "end", centre: { x: number; y: number }): ZoomState {
    if (phase === "start") this.from = { ...this.state };
    else if (phase === "end") this.from = null;
    else if (this.from) {
      const f = this.from;
      const scale = Math.min(4, Math.max(1, f.scale * ratio));
      if (scale === 1) this.state = { ...unzoomed };
      else {
        const u = scale / f.scale;
        const cx = clientX - centre.x;
        const cy = clientY - centre.y;
        this.state = { scale, x: cx - (cx - f.x) * u, y: cy - (cy - f.y) * u };
      }
    }
    return this.state;
  }

  /**
   * Pans so that a point (client coordinates, as now shown) sits at least 48 px inside the area.
   */
  keepInside(point: { x: number; y: number }, area: { left: number; top: number; width: number; height: number }): ZoomState {
    if (this.state.scale === 1) return this.state;
    const shift = (v: number, lo: number, hi: number) => (v < lo + edgeMargin ? lo + edgeMargin - v : v > hi - edgeMargin ? hi - edgeMargin - v : 0);
    const dx = shift(point.x, area.left, area.left + area.width);
    const dy = shift(point.y, area.top, area.top + area.height);
    if (dx !== 0 || dy !== 0) this.state = { ...this.state, x: this.state.x + dx, y: this.state.y + dy };
    return this.state;
  }
}

export const zoomTransform = (z: ZoomState) => `translate(${z.x}px, ${z.y}px) scale(${z.scale})`;

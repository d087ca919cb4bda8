// The lossless tile receiver of a session. This holds what the session drives: every record of
// "tiles" and "tiles-sync" is counted, and `clear` starts over.
import { Emitter } from "./emitter";

export class TileReceiver extends Emitter {
  bytesReceived = 0;
  width: number | null = null;
  height: number | null = null;
  coveredPixels = 0;

  receive(record: ArrayBuffer | ArrayBufferView): void {
    this.bytesReceived += record.byteLength;
  }

  /** Covered pixels as a percentage of the area, at most 100; 0 for an empty area. */
  coveragePercent(width = this.width ?? 0, height = this.height ?? 0): number {
    const area = width * height;
    return area > 0 ? Math.min(100, (this.coveredPixels * 100) / area) : 0;
  }

  clear(): void {
    this.bytesReceived = 0;
    this.width = null;
    this.height = null;
    this.coveredPixels = 0;
    this.emit("reset", { width: 0, height: 0 });
  }
}

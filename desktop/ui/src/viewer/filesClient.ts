// The client of the host's "files" channel. This holds the channel start: texts written before
// the channel opens wait in order, and the host's Roots arrive as "roots".
import { Emitter } from "./emitter";
import type { FileEntryWire } from "./messages";

export class FilesClient extends Emitter {
  readonly channel: RTCDataChannel;
  ready = false;
  roots: FileEntryWire[] = [];
  private readonly queue: string[] = [];

  constructor(channel: RTCDataChannel) {
    super();
    this.channel = channel;
    channel.binaryType = "arraybuffer";
    channel.addEventListener("open", () => this.onOpen());
    channel.addEventListener("message", (e) => this.onMessage((e as MessageEvent).data));
    if (channel.readyState === "open") this.onOpen();
  }

  get isReady(): boolean {
    return this.ready;
  }

  send(message: { type: string; payload: unknown }): void {
    const text = JSON.stringify(message);
    if (this.ready && this.channel.readyState === "open") this.channel.send(text);
    else this.queue.push(text);
  }

  listDirectory(path: string): void {
    this.send({ type: "ListDirectory", payload: { path } });
  }

  private onOpen(): void {
    if (this.ready) return;
    this.ready = true;
    for (const text of this.queue.splice(0)) this.channel.send(text);
    this.emit("ready");
  }

  private onMessage(data: unknown): void {
    const text = typeof data === "string" ? data : data instanceof ArrayBuffer ? new TextDecoder().decode(data) : null;
    if (text === null) return;
    let message: { type?: unknown; payload?: { roots?: unknown } };
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message?.type === "Roots" && Array.isArray(message.payload?.roots)) {
      this.roots = message.payload.roots as FileEntryWire[];
      this.emit("roots", this.roots);
    }
  }
}

// The viewer's own signaling connection: one WebSocket, JSON text frames, a keep-alive Ping, and
// ICE requests answered strictly in order. It never reconnects; the session makes a new one.
import { keepAliveMs, iceRequestTimeoutMs, signalingConnectTimeoutMs, type IceServerRecord } from "./constants";
import { Emitter } from "./emitter";
import { normalizeIceServers } from "./ice";
import type { SignalingMessage, SignalingOut } from "./messages";

type IceWaiter = (list: IceServerRecord[] | null) => void;

export type WebSocketFactory = new (url: string) => WebSocket;

const OPEN = 1;

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class ViewerSignaling extends Emitter {
  readonly url: string;
  ws: WebSocket | null = null;
  pingTimer: ReturnType<typeof setInterval> | null = null;
  closedByUs = false;
  iceWaiters: IceWaiter[] = [];
  private readonly socketClass: WebSocketFactory | undefined;

  /** `socketClass` stands in for the platform's WebSocket in tests. */
  constructor(url: string, socketClass?: WebSocketFactory) {
    super();
    this.url = url;
    this.socketClass = socketClass;
  }

  connect(timeoutMs = signalingConnectTimeoutMs): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      let ws: WebSocket;
      try {
        ws = new (this.socketClass ?? WebSocket)(this.url);
      } catch (error) {
        reject(new Error(`Invalid signaling URL ${this.url}: ${messageOf(error)}`));
        return;
      }
      this.ws = ws;
      let settled = false;
      let timer: ReturnType<typeof setTimeout> | null = setTimeout(() => {
        timer = null;
        if (settled) return;
        settled = true;
        try {
          ws.close();
        } catch {
          // Closing a socket that never opened may throw; the rejection below is what counts.
        }
        reject(new Error(`Timed out connecting to ${this.url}`));
      }, timeoutMs);
      const stopTimer = () => {
        if (timer !== null) clearTimeout(timer);
        timer = null;
      };
      ws.onopen = () => {
        stopTimer();
        this.stopKeepAlive();
        this.pingTimer = setInterval(() => this.send({ type: "Ping" }), keepAliveMs);
        if (!settled) {
          settled = true;
          resolve();
        }
        this.emit("open");
      };
      ws.onmessage = (event: MessageEvent) => this.onFrame(event.data);
      ws.onerror = () => {
        this.emit("error", `Signaling connection error (${this.url})`);
        if (!settled) {
          settled = true;
          stopTimer();
          reject(new Error(`Could not reach the signaling server at ${this.url}`));
        }
      };
      ws.onclose = (event: CloseEvent) => {
        stopTimer();
        this.stopKeepAlive();
        this.answerAllWaiters();
        if (!settled) {
          settled = true;
          reject(new Error(`Signaling connection closed (${event.code})`));
        }
        this.emit("close", this.closedByUs ? "closed" : `connection closed (${event.code})`);
      };
    });
  }

  get isOpen(): boolean {
    return this.ws !== null && this.ws.readyState === OPEN;
  }

  send(message: SignalingOut | SignalingMessage): void {
    if (!this.isOpen) return;
    try {
      this.ws!.send(JSON.stringify(message));
    } catch {
      // A socket that is closing refuses the write; the close event tells the rest.
    }
  }

  requestIceServers(timeoutMs = iceRequestTimeoutMs, targetId?: string): Promise<IceServerRecord[] | null> {
    if (!this.isOpen) return Promise.resolve(null);
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        const i = this.iceWaiters.indexOf(waiter);
        if (i >= 0) this.iceWaiters.splice(i, 1);
        resolve(null);
      }, timeoutMs);
      const waiter: IceWaiter = (list) => {
        clearTimeout(timer);
        resolve(list && list.length > 0 ? list : null);
      };
      this.iceWaiters.push(waiter);
      this.send({ type: "IceRequest", payload: targetId !== undefined ? { target_id: targetId } : {} });
    });
  }

  close(): void {
    this.closedByUs = true;
    this.stopKeepAlive();
    this.answerAllWaiters();
    const ws = this.ws;
    this.ws = null;
    if (!ws) return;
    try {
      ws.close();
    } catch {
      // Already closing.
    }
  }

  private onFrame(data: unknown): void {
    if (typeof data !== "string") return;
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (message === null || typeof message !== "object" || Array.isArray(message)) return;
    const m = message as SignalingMessage;
    if (m.type === "Ping") {
      this.send({ type: "Pong" });
      return;
    }
    if (m.type === "Pong") return;
    if (m.type === "IceServers") {
      const payload = m.payload as { ice_servers?: unknown } | null | undefined;
      const waiter = this.iceWaiters.shift();
      waiter?.(normalizeIceServers(payload?.ice_servers));
    }
    this.emit("message", m);
  }

  private stopKeepAlive(): void {
    if (this.pingTimer !== null) clearInterval(this.pingTimer);
    this.pingTimer = null;
  }

  private answerAllWaiters(): void {
    const waiters = this.iceWaiters;
    this.iceWaiters = [];
    for (const w of waiters) w(null);
  }
}

// A WebSocket the test drives by hand: it opens, receives, fails and closes when told to.
export class FakeSocket {
  static all: FakeSocket[] = [];
  static refuse: string | null = null;
  static last(): FakeSocket {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }

  readonly url: string;
  readyState = 0;
  sent: string[] = [];
  closeCalls = 0;
  onopen: ((e: Event) => void) | null = null;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  onclose: ((e: CloseEvent) => void) | null = null;

  constructor(url: string) {
    if (FakeSocket.refuse) throw new SyntaxError(FakeSocket.refuse);
    this.url = url;
    FakeSocket.all.push(this);
  }

  send(text: string): void {
    this.sent.push(text);
  }

  close(): void {
    this.closeCalls++;
    if (this.readyState === 3) return;
    this.readyState = 2;
  }

  /** The messages sent, parsed. */
  messages(): Array<{ type: string; payload?: any }> {
    return this.sent.map((t) => JSON.parse(t));
  }

  serverOpen(): void {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }

  serverSend(data: unknown): void {
    this.onmessage?.({ data: typeof data === "string" ? data : JSON.stringify(data) } as MessageEvent);
  }

  serverSendRaw(data: unknown): void {
    this.onmessage?.({ data } as MessageEvent);
  }

  serverError(): void {
    this.onerror?.(new Event("error"));
  }

  serverClose(code = 1006): void {
    this.readyState = 3;
    this.onclose?.({ code } as CloseEvent);
  }
}

export function resetSockets(): void {
  FakeSocket.all = [];
  FakeSocket.refuse = null;
}

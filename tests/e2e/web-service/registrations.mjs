// Presence of the stand-in: it reads the signaling frames that pass through its /ws tunnels.
// A host counts as online from the server's `HostRegistered` until its tunnel closes; it offers
// account access when its `RegisterHost` said `account_access` true. The viewers' requests
// (`ConnectToHost`) are kept as they passed, for tests to see what went to the service.

/** Splits a WebSocket byte stream into its text messages (RFC 6455 section 5.2). */
export class FrameReader {
  constructor() {
    this.buffer = Buffer.alloc(0);
    this.parts = [];
  }

  /** The text messages that the bytes complete; control and binary frames are skipped. */
  push(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    const out = [];
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) break;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) break;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) break;
        length = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      const maskAt = at;
      if (masked) at += 4;
      if (b.length < at + length) break;
      const payload = Buffer.from(b.subarray(at, at + length));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= b[maskAt + (i % 4)];
      this.buffer = b.subarray(at + length);
      if (opcode === 0x1 || (opcode === 0x0 && this.parts.length > 0)) {
        this.parts.push(payload);
        if (fin) {
          out.push(Buffer.concat(this.parts).toString("utf8"));
          this.parts = [];
        }
      }
    }
    return out;
  }
}

const parse = (text) => {
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" ? v : null;
  } catch {
    return null;
  }
};

export class Registrations {
  constructor() {
    /** device ID -> { accountAccess, tunnel } */
    this.hosts = new Map();
    /** Every `ConnectToHost` payload a client sent, in order. */
    this.requests = [];
  }

  /** Watches one tunnel: `fromClient` and `fromServer` are the raw byte streams of each side. */
  watch(fromClient, fromServer, head = Buffer.alloc(0)) {
    const tunnel = {};
    const asked = new Map(); // device ID -> account_access of its RegisterHost
    const clientFrames = new FrameReader();
    const serverFrames = new FrameReader();
    let handshakeDone = false;
    let pending = Buffer.alloc(0);
    const fromClientBytes = (chunk) => {
      for (const text of clientFrames.push(chunk)) {
        const m = parse(text);
        if (m?.type === "RegisterHost" && typeof m.payload?.device_id === "string") {
          asked.set(m.payload.device_id, m.payload.account_access === true);
        }
        if (m?.type === "ConnectToHost" && m.payload && typeof m.payload === "object") this.requests.push(m.payload);
      }
    };
    if (head.length) fromClientBytes(head);
    fromClient.on("data", fromClientBytes);
    fromServer.on("data", (chunk) => {
      let bytes = chunk;
      if (!handshakeDone) {
        pending = Buffer.concat([pending, chunk]);
        const end = pending.indexOf("\r\n\r\n");
        if (end < 0) return;
        handshakeDone = true;
        bytes = pending.subarray(end + 4);
      }
      for (const text of serverFrames.push(bytes)) {
        const m = parse(text);
        const id = m?.type === "HostRegistered" ? m.payload?.device_id : undefined;
        if (typeof id === "string") this.hosts.set(id, { accountAccess: asked.get(id) === true, tunnel });
      }
    });
    const end = () => {
      for (const [id, host] of this.hosts) if (host.tunnel === tunnel) this.hosts.delete(id);
    };
    fromClient.once("close", end);
    fromServer.once("close", end);
  }

  online(id) {
    return this.hosts.has(id);
  }

  accountAccess(id) {
    return this.hosts.get(id)?.accountAccess === true;
  }
}

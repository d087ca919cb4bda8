// Drives the embedded signaling server with real WebSocket clients (npm ws).
// Usage: node hub_scenarios.js <ws url> <http base url>
// Prints one line per scenario and exits non-zero when any fails.
'use strict';
const WebSocket = require('ws');
const http = require('http');

const [wsUrl, httpBase] = process.argv.slice(2);

class Client {
  constructor() {
    this.frames = [];
    this.waiters = [];
    this.closed = null;
  }
  static async open() {
    const c = new Client();
    c.ws = new WebSocket(wsUrl, { perMessageDeflate: false, maxPayload: 0 });
    c.ws.on('message', (data, isBinary) => {
      c.frames.push(isBinary ? data : data.toString('utf8'));
      c.wake();
    });
    c.ws.on('close', (code) => {
      c.closed = code;
      c.wake();
    });
    await new Promise((resolve, reject) => {
      c.ws.once('open', resolve);
      c.ws.once('error', reject);
    });
    return c;
  }
  wake() {
    const w = this.waiters;
    this.waiters = [];
    w.forEach((f) => f());
  }
  send(obj) {
    this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  }
  // The next frame as text (a timeout only guards against a hang).
  async next(ms = 5000) {
    const deadline = Date.now() + ms;
    while (this.frames.length === 0) {
      if (this.closed !== null) throw new Error(`closed (${this.closed}) while waiting`);
      if (Date.now() > deadline) throw new Error('no frame');
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 50);
      });
    }
    return this.frames.shift();
  }
  async nextJson() {
    return JSON.parse(await this.next());
  }
  async closedCode(ms = 5000) {
    const deadline = Date.now() + ms;
    while (this.closed === null) {
      if (Date.now() > deadline) throw new Error('still open');
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 50);
      });
    }
    return this.closed;
  }
  // Nothing else is queued before the answer to a Ping.
  async expectNothingBeforePong() {
    this.send({ type: 'Ping' });
    const f = await this.next();
    if (f !== '{"type":"Pong"}') throw new Error(`expected only Pong, got ${f}`);
  }
  close() {
    this.ws.close();
  }
}

function getJson(path) {
  return new Promise((resolve, reject) => {
    http.get(httpBase + path, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

function eq(actual, expected, what) {
  const a = typeof actual === 'string' ? actual : JSON.stringify(actual);
  const e = typeof expected === 'string' ? expected : JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

let nextId = 100000000 + Math.floor(Math.random() * 800000000);
const freshId = () => String(nextId++);

async function registered(id, extra = {}) {
  const host = await Client.open();
  host.send({ type: 'RegisterHost', payload: { device_id: id, ...extra } });
  const r = await host.nextJson();
  if (r.type !== 'HostRegistered') throw new Error(`registration: ${JSON.stringify(r)}`);
  return host;
}

const scenarios = {
  async registration_and_stats() {
    const before = JSON.parse(await getJson('/stats')).hosts_count;
    const id = freshId();
    const host = await Client.open();
    host.send({ type: 'RegisterHost', payload: { device_id: `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}` } });
    eq(await host.next(), `{"type":"HostRegistered","payload":{"device_id":"${id}"}}`, 'HostRegistered');
    eq(JSON.parse(await getJson('/api/stats')).hosts_count, before + 1, 'hosts_count');
    const other = await Client.open();
    other.send({ type: 'RegisterHost', payload: { device_id: id } });
    eq(await other.next(),
      '{"type":"Error","payload":{"code":"REGISTRATION_FAILED","message":"This device ID is online from another connection"}}',
      'takeover refused');
    other.send({ type: 'RegisterHost', payload: { device_id: '12345' } });
    eq((await other.nextJson()).payload.message, 'Device ID must have between 6 and 12 digits', 'short id');
    host.close();
    other.close();
  },

  async pairing_and_relay() {
    const id = freshId();
    const host = await registered(id);
    const viewer = await Client.open();
    viewer.send({ type: 'ConnectToHost', payload: { target_id: id, pin: '1234', auth_kind: 'pin', session_kind: 'Tunnel', token: 't' } });
    const req = await host.next();
    const viewerId = JSON.parse(req).payload.viewer_id;
    if (!/^viewer-(0|[1-9][0-9]*)$/.test(viewerId)) throw new Error(`viewer id ${viewerId}`);
    eq(req, `{"type":"IncomingConnectionRequest","payload":{"viewer_id":"${viewerId}","auth_type":"pin","caller_name":null,"session_kind":"tunnel"}}`, 'request');
    host.send({ type: 'ConnectionResponse', payload: { viewer_id: viewerId, accepted: true } });
    eq(await viewer.next(), `{"type":"ConnectionResponse","payload":{"viewer_id":"${viewerId}","accepted":true,"reason":null}}`, 'response');
    host.send({ type: 'Offer', payload: { target_id: viewerId, sdp: 'v=0', ice_servers: [{ urls: 'stun:x' }] } });
    eq(await viewer.next(), `{"type":"Offer","payload":{"target_id":"${id}","sdp":"v=0"}}`, 'offer');
    viewer.send({ type: 'Answer', payload: { target_id: 'whatever', sdp: 'v=0 a' } });
    eq(await host.next(), `{"type":"Answer","payload":{"target_id":"${viewerId}","sdp":"v=0 a"}}`, 'answer');
    viewer.send({ type: 'IceCandidate', payload: { target_id: id, candidate: 'candidate:1' } });
    eq(await host.next(), `{"type":"IceCandidate","payload":{"target_id":"${viewerId}","candidate":"candidate:1","sdp_mid":null,"sdp_mline_index":null}}`, 'candidate');
    host.send({ type: 'IceCandidate', payload: { target_id: viewerId, candidate: 'c2', sdp_mid: '0', sdp_mline_index: 0 } });
    eq(await viewer.next(), `{"type":"IceCandidate","payload":{"target_id":"${id}","candidate":"c2","sdp_mid":"0","sdp_mline_index":0}}`, 'candidate back');
    host.send({ type: 'EndSession', payload: { target_id: viewerId, reason: 'done' } });
    eq(await viewer.next(), `{"type":"EndSession","payload":{"target_id":"${id}","reason":"done"}}`, 'end session');
    // The pairing outlives a relayed EndSession; a viewer's close ends it.
    viewer.close();
    eq(await host.next(), `{"type":"EndSession","payload":{"target_id":"${viewerId}","reason":"Viewer disconnected"}}`, 'viewer disconnected');
    host.close();
  },

  async host_offline_notice() {
    const id = freshId();
    const host = await registered(id);
    const viewer = await Client.open();
    viewer.send({ type: 'ConnectToHost', payload: { target_id: id, auth_kind: 'help' } });
    await host.next();
    host.close();
    eq(await viewer.next(), `{"type":"EndSession","payload":{"target_id":"${id}","reason":"Host went offline"}}`, 'host offline');
    viewer.send({ type: 'Answer', payload: { target_id: id, sdp: 'x' } });
    await viewer.expectNothingBeforePong();
    viewer.close();
  },

  async server_answers() {
    const c = await Client.open();
    c.send({ type: 'Ping' });
    eq(await c.next(), '{"type":"Pong"}', 'pong');
    c.send({ type: 'IceRequest', payload: {} });
    eq(await c.next(), '{"type":"IceServers","payload":{"ice_servers":[]}}', 'ice servers');
    c.send('{"type":"IceRequest","payload":17}');
    eq(await c.next(), '{"type":"IceServers","payload":{"ice_servers":[]}}', 'unreadable ice request');
    c.send('{"type":"IceRequest"}');
    eq(await c.next(), '{"type":"IceServers","payload":{"ice_servers":[]}}', 'ice request without payload');
    c.send('this is not json');
    c.send({ type: 'Offer', payload: { target_id: 'x', sdp: 'y' } }); // unregistered
    c.send({ type: 'ConnectToHost', payload: { target_id: 'no digits' } });
    eq(await c.next(), '{"type":"Error","payload":{"code":"CONNECTION_FAILED","message":"Device  is offline or not found"}}', 'offline');
    c.ws.send(Buffer.from([1, 2, 3]), { binary: true });
    c.ws.ping();
    await c.expectNothingBeforePong();
    c.close();
  },

  async prompt_rate_limit() {
    const id = freshId();
    const host = await registered(id);
    const v = await Client.open();
    for (let i = 0; i < 6; i++) {
      v.send({ type: 'ConnectToHost', payload: { target_id: id } });
      await host.next();
    }
    v.send({ type: 'ConnectToHost', payload: { target_id: id, auth_kind: 'PROMPT' } });
    eq(await v.next(), '{"type":"Error","payload":{"code":"TOO_MANY_ATTEMPTS","message":"This device is receiving too many requests. Try again in a minute."}}', 'seventh');
    v.send({ type: 'ConnectToHost', payload: { target_id: id, auth_kind: 'account' } });
    eq((await v.nextJson()).payload.code, 'ACCOUNT_ACCESS_UNAVAILABLE', 'account');
    host.close();
    v.close();
  },

  // A host that stops reading: its outbox overflows, the server closes it and its viewers
  // hear that it went offline; the hub does not wait for it.
  async stalled_host_is_closed() {
    const id = freshId();
    const host = await registered(id);
    const viewer = await Client.open();
    viewer.send({ type: 'ConnectToHost', payload: { target_id: id, auth_kind: 'pin' } });
    await host.next();
    host.ws._socket.pause();
    const sdp = 'x'.repeat(16384);
    const t0 = Date.now();
    for (let i = 0; i < 1600; i++) viewer.send({ type: 'Answer', payload: { target_id: id, sdp } });
    eq(await viewer.next(60000), `{"type":"EndSession","payload":{"target_id":"${id}","reason":"Host went offline"}}`, 'stalled host closed');
    console.log(`  (stalled host closed after ${Date.now() - t0} ms)`);
    viewer.close();
  },

  async message_size_boundary() {
    const limit = 524288;
    const frame = (n) => {
      const head = '{"type":"Ping","pad":"';
      return head + 'x'.repeat(n - head.length - 2) + '"}';
    };
    const c = await Client.open();
    const exact = frame(limit);
    eq(exact.length, limit, 'frame length');
    c.send(exact);
    eq(await c.next(), '{"type":"Pong"}', 'exactly the limit');
    c.send(frame(limit + 1));
    eq(await c.closedCode(), 1009, 'one byte over closes with 1009');
  },
};

(async () => {
  let failed = 0;
  const only = process.env.SCENARIO;
  for (const [name, run] of Object.entries(scenarios)) {
    if (only && only !== name) continue;
    try {
      await run();
      console.log(`PASS ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e.message}`);
    }
  }
  process.exit(failed ? 1 : 0);
})();

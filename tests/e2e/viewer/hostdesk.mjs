// The host computer for the browser viewer tests: an X server, the test's X clients and the host
// program with its embedded signaling server, inside the network namespace the test runs in
// (run_in_netns.sh: qv0 10.77.0.1 is the host's side, qv1 10.77.0.2 the viewer's).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { inflateSync } from 'node:zlib';

export const HOST_ADDRESS = '10.77.0.1';
export const VIEWER_ADDRESS = '10.77.0.2';
export const SIGNAL_URL = `ws://${HOST_ADDRESS}:3000/ws`;

/** A child whose stdout lines are kept; `waitLine` waits for one from a mark on. */
export class Child {
  constructor(name, argv, env, { stdin = true } = {}) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.proc = spawn(argv[0], argv.slice(1), { env, stdio: [stdin ? 'pipe' : 'ignore', 'pipe', 'pipe'] });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-200_000); });
    let rest = '';
    this.proc.stdout.on('data', (d) => {
      rest += d;
      let i;
      while ((i = rest.indexOf('\n')) >= 0) {
        this.lines.push(rest.slice(0, i));
        rest = rest.slice(i + 1);
      }
      this.wake();
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => { this.code = code; this.wake(); resolve(code); }));
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  get mark() { return this.lines.length; }

  async waitLine(pattern, { from = 0, ms = 60_000 } = {}) {
    const deadline = Date.now() + ms;
    for (let i = from; ;) {
      for (; i < this.lines.length; i++) {
        const m = pattern.exec(this.lines[i]);
        if (m) return m;
      }
      if (this.code !== undefined) throw new Error(`${this.name} ended before ${pattern}; stderr tail: ${this.stderr.slice(-2000)}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${this.name}: no ${pattern} within ${ms} ms; last lines ${JSON.stringify(this.lines.slice(-8))}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(t); resolve(); });
      });
    }
  }

  write(text) { this.proc.stdin.write(text); }

  async stop(quit) {
    if (this.code !== undefined) return this.code;
    if (quit) this.proc.stdin.end(quit);
    else this.proc.kill('SIGTERM');
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 30_000);
    const code = await this.exited;
    clearTimeout(t);
    return code;
  }
}

/** Xvfb on a display number it picks itself (-displayfd). */
async function startXvfb(screen) {
  const proc = spawn('Xvfb', ['-screen', '0', screen, '-nolisten', 'tcp', '-noreset', '-displayfd', '3'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    proc.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { proc, display };
}

export class Desk {
  constructor(tools, { deviceId = '123456789', pin = 'ab3k9m', password = 'Unattended-Secret-7' } = {}) {
    this.tools = tools;
    this.deviceId = deviceId;
    this.pin = pin;
    this.password = password;
    this.dir = mkdtempSync(path.join(tmpdir(), 'tq-viewer-e2e-'));
  }

  env(extra = {}) {
    return { ...process.env, DISPLAY: this.display, HOME: this.dir, NO_COLOR: '1', ASAN_OPTIONS: 'handle_abort=0:detect_leaks=0', QUORVANE_LOG: 'info', ...extra };
  }

  async start({ screen = '1280x720x24', patternArgs = [] } = {}) {
    const x = await startXvfb(screen);
    this.xvfb = x.proc;
    this.display = x.display;
    this.pattern = new Child('pattern', [this.tools.pattern, ...patternArgs], this.env());
    await this.pattern.waitLine(/^ready/);
    this.host = new Child('host', [this.tools.host, '--device-id', this.deviceId, '--pin', this.pin, '--signal-url', SIGNAL_URL],
      this.env({ QUORVANE_UNATTENDED_PASSWORD: this.password }));
    // A sanitizer build on a loaded machine can take minutes to start and register.
    await this.host.waitLine(new RegExp(`^host://registered ${this.deviceId}`), { ms: 180_000 });
  }

  async startRecorder() {
    this.recorder = new Child('recorder', [this.tools.recorder], this.env());
    await this.recorder.waitLine(/^ready$/);
  }

  async stop() {
    await this.host?.stop('quit\n');
    for (const c of [this.recorder, this.pattern]) await c?.stop();
    this.xvfb?.kill('SIGTERM');
    // A browser profile inside may still be settling; what is left is only a temporary folder.
    try { rmSync(this.dir, { recursive: true, force: true, maxRetries: 5 }); } catch { /* left */ }
  }
}

/** RGBA rows of an 8-bit RGB or RGBA PNG (what a page screenshot gives). */
export function decodePng(buf) {
  let pos = 8;
  let width = 0, height = 0, channels = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || (data[9] !== 2 && data[9] !== 6) || data[12] !== 0) throw new Error('unsupported PNG');
      channels = data[9] === 2 ? 3 : 4;
    } else if (type === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 255;
    }
    for (let x = 0; x < width; x++) {
      out[(y * width + x) * 4] = line[x * channels];
      out[(y * width + x) * 4 + 1] = line[x * channels + 1];
      out[(y * width + x) * 4 + 2] = line[x * channels + 2];
      out[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    prev = line;
  }
  return { width, height, at: (x, y) => [...out.subarray((y * width + x) * 4, (y * width + x) * 4 + 3)] };
}

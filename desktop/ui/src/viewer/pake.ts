// The viewer's half of the code proof on "control": SPAKE2 over ristretto255 with a transcript
// that binds both DTLS fingerprints. Every byte must match the host's half.
import { ristretto255, ristretto255_hasher } from "@noble/curves/ed25519.js";
import { hmac } from "@noble/hashes/hmac.js";
import { sha256, sha512 } from "@noble/hashes/sha2.js";
import type { AuthKind } from "./messages";

type Point = InstanceType<typeof ristretto255.Point>;
const Point = ristretto255.Point;
const order = Point.Fn.ORDER;
const utf8 = new TextEncoder();

export const pakeLabels = {
  password: "quorvane-pake-v1/pw",
  m: "quorvane-pake-v1/M",
  n: "quorvane-pake-v1/N",
  viewer: "viewer",
  hostPrefix: "host:",
  hostConfirm: "host-confirm",
  viewerConfirm: "viewer-confirm",
} as const;

export const wrongCode = "Wrong PIN or password";

let generators: { m: Point; n: Point } | null = null;

/** M and N, RFC 9496 element derivation from SHA-512 of their labels; computed once. */
export function pakeGenerators(): { m: Point; n: Point } {
  if (!generators) {
    const derive = (label: string) => ristretto255_hasher.deriveToCurve!(sha512(utf8.encode(label)));
    generators = { m: derive(pakeLabels.m), n: derive(pakeLabels.n) };
  }
  return generators;
}

export function scalarFromBytes(bytes: Uint8Array): bigint {
  let v = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) v = (v << 8n) | BigInt(bytes[i]);
  return v % order;
}

export function scalarToBytes(s: bigint): Uint8Array {
  const out = new Uint8Array(32);
  let v = s;
  for (let i = 0; i < 32; i++) {
    out[i] = Number(v & 0xffn);
    v >>= 8n;
  }
  return out;
}

// The generator as a point of its own. The library builds a large table for its own base point
// at that point's first product: worth it over many signatures, but several times the cost of
// the one product a connection makes with it. Any other point gets its constant-time product
// with a small window instead.
let generator: Point | null = null;
function baseGenerator(): Point {
  generator ??= Point.fromBytes(Point.BASE.toBytes());
  return generator;
}

// The library refuses the scalar 0; its product is the identity.
function mul(p: Point, s: bigint): Point {
  return s === 0n ? Point.ZERO : p.multiply(s);
}

// Unicode White_Space, as the host trims its secrets (String.prototype.trim differs: it strips
// U+FEFF and keeps U+0085).
const whiteSpace = "\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";
const edges = new RegExp(`^[${whiteSpace}]+|[${whiteSpace}]+$`, "gu");

export function trimWhiteSpace(text: string): string {
  return text.replace(edges, "");
}

export function passwordScalar(kind: string, code: string): bigint {
  let secret = trimWhiteSpace(code);
  if (kind === "pin") secret = secret.toLowerCase();
  const input = concat(utf8.encode(pakeLabels.password), utf8.encode(kind), new Uint8Array([0]), utf8.encode(secret));
  return scalarFromBytes(sha512(input));
}

export function randomScalar(): bigint {
  const wide = new Uint8Array(64);
  crypto.getRandomValues(wide);
  return scalarFromBytes(wide);
}

/** "prompt" for nothing, "ask" or "prompt"; "pin" for six ASCII letters or digits. */
export function guessAuthKind(code: string | null | undefined): "prompt" | "pin" | "unattended" {
  const t = trimWhiteSpace(code ?? "");
  if (t === "" || /^(prompt|ask)$/i.test(t)) return "prompt";
  return /^[A-Za-z0-9]{6}$/.test(t) ? "pin" : "unattended";
}

/** The first fingerprint line's value, colons removed and upper-cased; null without one. */
export function dtlsFingerprint(sdp: string | null | undefined): string | null {
  for (const raw of (sdp ?? "").split(/\r?\n/)) {
    const line = raw.trim();
    if (!line.startsWith("a=fingerprint:")) continue;
    const parts = line.slice(14).split(/\s+/).filter((p) => p !== "");
    if (parts.length < 2) return null;
    return parts[1].replace(/:/g, "").toUpperCase();
  }
  return null;
}

export function decodePoint(bytes: Uint8Array): Point {
  if (bytes.length !== 32) throw new Error("bad point length");
  try {
    return Point.fromBytes(bytes);
  } catch {
    throw new Error("bad point");
  }
}

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function transcript(fields: Uint8Array[]): Uint8Array {
  const parts: Uint8Array[] = [];
  for (const f of fields) {
    const len = new Uint8Array(4);
    new DataView(len.buffer).setUint32(0, f.length, false);
    parts.push(len, f);
  }
  return concat(...parts);
}

function macsEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let acc = 0;
  for (let i = 0; i < a.length; i++) acc |= a[i] ^ b[i];
  return acc === 0;
}

export interface ExchangeResult {
  proof: Uint8Array;
  key: Uint8Array;
}

export class ViewerKeyExchange {
  readonly kind: AuthKind;
  readonly deviceId: string;
  readonly x: bigint;
  readonly w: bigint;
  readonly message: Uint8Array;

  constructor(kind: AuthKind, code: string, deviceId: string, x?: bigint) {
    this.kind = kind;
    this.deviceId = deviceId;
    this.w = passwordScalar(kind, code);
    this.x = x ?? randomScalar();
    this.message = mul(baseGenerator(), this.x).add(mul(pakeGenerators().m, this.w)).toBytes();
  }

  /** Throws "Wrong PIN or password" when the host's confirmation differs, the decoder's error for a bad Y. */
  finish(y: Uint8Array, hostMac: Uint8Array, hostFingerprint: string, viewerFingerprint: string): ExchangeResult {
    const yPoint = decodePoint(y);
    const k = mul(yPoint.subtract(mul(pakeGenerators().n, this.w)), this.x).toBytes();
    const t = transcript([
      utf8.encode(pakeLabels.viewer),
      utf8.encode(pakeLabels.hostPrefix + this.deviceId),
      this.message,
      y,
      k,
      scalarToBytes(this.w),
      utf8.encode(hostFingerprint),
      utf8.encode(viewerFingerprint),
    ]);
    const key = sha256(t);
    const expected = hmac(sha256, key, utf8.encode(pakeLabels.hostConfirm));
    if (!macsEqual(expected, hostMac)) throw new Error(wrongCode);
    return { proof: hmac(sha256, key, utf8.encode(pakeLabels.viewerConfirm)), key };
  }
}

export function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

/** Standard Base64 with padding; throws on anything else. */
export function fromBase64(text: string): Uint8Array {
  if (typeof text !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) {
    throw new Error("bad base64");
  }
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

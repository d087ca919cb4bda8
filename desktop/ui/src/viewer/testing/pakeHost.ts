// The host's half of the code proof, written from the host's own rules, for tests of the viewer.
import { ristretto255 } from "@noble/curves/ed25519.js";
import { hmac } from "@noble/hashes/hmac.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { decodePoint, pakeGenerators, passwordScalar, scalarToBytes, transcript } from "../pake";

const Point = ristretto255.Point;
const utf8 = new TextEncoder();
const mul = (p: InstanceType<typeof Point>, s: bigint) => (s === 0n ? Point.ZERO : p.multiply(s));

export function hostReply(kind: string, secret: string, deviceId: string, x: Uint8Array, y: bigint, hostFp: string, viewerFp: string) {
  const w = passwordScalar(kind, secret);
  const { m, n } = pakeGenerators();
  const Y = mul(Point.BASE, y).add(mul(n, w)).toBytes();
  const K = mul(decodePoint(x).subtract(mul(m, w)), y).toBytes();
  const t = sha256(
    transcript([utf8.encode("viewer"), utf8.encode("host:" + deviceId), x, Y, K, scalarToBytes(w), utf8.encode(hostFp), utf8.encode(viewerFp)]),
  );
  return { Y, mac: hmac(sha256, t, utf8.encode("host-confirm")), viewerMac: hmac(sha256, t, utf8.encode("viewer-confirm")) };
}

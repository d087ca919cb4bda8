import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  decodePoint,
  dtlsFingerprint,
  fromBase64,
  guessAuthKind,
  pakeGenerators,
  pakeLabels,
  scalarFromBytes,
  scalarToBytes,
  toBase64,
  transcript,
  trimWhiteSpace,
  ViewerKeyExchange,
} from "./pake";
import { hostReply } from "./testing/pakeHost";

const vectors = JSON.parse(
  readFileSync(join(__dirname, "../../../../tq-core/tests/pake_vectors.json"), "utf8"),
);
const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");
const unhex = (h: string) => new Uint8Array(Buffer.from(h, "hex"));
const utf8 = new TextEncoder();
const { inputs, values, messages } = vectors;

describe("key exchange against the shared vectors", () => {
  it("uses the shared constants", () => {
    const c = vectors.constants;
    expect([pakeLabels.password, pakeLabels.m, pakeLabels.n, pakeLabels.viewer, pakeLabels.hostPrefix, pakeLabels.hostConfirm, pakeLabels.viewerConfirm]).toEqual([
      c.password_label, c.generator_label_m, c.generator_label_n, c.viewer_identity, c.host_identity_prefix, c.host_confirm_label, c.viewer_confirm_label,
    ]);
  });

  it("reproduces every value and message", () => {
    const { m, n } = pakeGenerators();
    expect(hex(m.toBytes())).toBe(values.M);
    expect(hex(n.toBytes())).toBe(values.N);
    const x = scalarFromBytes(unhex(inputs.x_wide));
    const y = scalarFromBytes(unhex(inputs.y_wide));
    expect(hex(scalarToBytes(x))).toBe(values.x);
    expect(hex(scalarToBytes(y))).toBe(values.y);
    const ex = new ViewerKeyExchange(inputs.kind, inputs.secret, inputs.device_id, x);
    expect(hex(scalarToBytes(ex.w))).toBe(values.w);
    expect(hex(ex.message)).toBe(values.X);
    expect(toBase64(ex.message)).toBe(messages.auth_start_x);

    const Y = fromBase64(messages.auth_reply_y);
    expect(hex(Y)).toBe(values.Y);
    const K = decodePoint(Y).subtract(n.multiply(ex.w)).multiply(x).toBytes();
    expect(hex(K)).toBe(values.K);
    const t = transcript([
      utf8.encode("viewer"), utf8.encode("host:" + inputs.device_id), ex.message, Y, K, scalarToBytes(ex.w),
      utf8.encode(inputs.host_fingerprint), utf8.encode(inputs.viewer_fingerprint),
    ]);
    expect(hex(t)).toBe(values.transcript);

    const result = ex.finish(Y, fromBase64(messages.auth_reply_mac), inputs.host_fingerprint, inputs.viewer_fingerprint);
    expect(hex(result.key)).toBe(values.TH);
    expect(hex(fromBase64(messages.auth_reply_mac))).toBe(values.host_mac);
    expect(hex(result.proof)).toBe(values.viewer_mac);
    expect(toBase64(result.proof)).toBe(messages.auth_confirm_mac);

    const host = hostReply(inputs.kind, "ab3k9m", inputs.device_id, ex.message, y, inputs.host_fingerprint, inputs.viewer_fingerprint);
    expect(toBase64(host.Y)).toBe(messages.auth_reply_y);
    expect(toBase64(host.mac)).toBe(messages.auth_reply_mac);
  });

  it("refuses a host confirmation made with another fingerprint", () => {
    const ex = new ViewerKeyExchange("pin", inputs.secret, inputs.device_id, scalarFromBytes(unhex(inputs.x_wide)));
    expect(() => ex.finish(fromBase64(messages.auth_reply_y), fromBase64(messages.auth_reply_mac), inputs.viewer_fingerprint, inputs.viewer_fingerprint)).toThrow(
      "Wrong PIN or password",
    );
  });
});

describe("codes on both ends", () => {
  const run = (viewerKind: string, viewerCode: string, hostCode: string, hostFp = "AA", viewerFp = "BB") => {
    const ex = new ViewerKeyExchange(viewerKind as "pin", viewerCode, "123456789");
    const host = hostReply(viewerKind, hostCode, "123456789", ex.message, 987654321n, hostFp, viewerFp);
    const result = ex.finish(host.Y, host.mac, hostFp, viewerFp);
    return hex(result.proof) === hex(host.viewerMac);
  };

  it.each([
    ["a PIN typed in capitals proves against the lower-case PIN", "pin", "AB3K9M", "ab3k9m", true],
    ["an unattended password keeps its letter case", "unattended", "Secret-Pass", "secret-pass", false],
    ["an unattended password is trimmed", "unattended", "\u00a0Secret-Pass\u2003", "Secret-Pass", true],
    ["U+FEFF is part of the code, not white space", "unattended", "\ufeffSecret-Pass", "Secret-Pass", false],
  ])("%s", (_name, kind, typed, stored, proves) => {
    if (proves) expect(run(kind, typed, stored)).toBe(true);
    else expect(() => run(kind, typed, stored)).toThrow("Wrong PIN or password");
  });

  it("completes when neither description carries a fingerprint", () => {
    expect(run("pin", "abc234", "abc234", "", "")).toBe(true);
  });

  it("trims Unicode white space as the host does", () => {
    expect(trimWhiteSpace("\u0085\u3000 code\t\u2029")).toBe("code");
    expect(trimWhiteSpace("\ufeffcode")).toBe("\ufeffcode");
  });

  it("uses the identity for the scalar 0", () => {
    const ex = new ViewerKeyExchange("pin", "abc234", "123456789", 0n);
    expect(hex(ex.message)).toBe(hex(pakeGenerators().m.multiply(ex.w).toBytes()));
  });
});

describe("decoding the host's reply", () => {
  const ex = () => new ViewerKeyExchange("pin", "abc234", "123456789");
  it.each([
    ["a short element", new Uint8Array(31), "bad point length"],
    ["a non-canonical element", new Uint8Array(32).fill(0xff), "bad point"],
  ])("%s", (_n, y, text) => {
    expect(() => ex().finish(y, new Uint8Array(32), "", "")).toThrow(text);
  });
});

describe("guessAuthKind", () => {
  it.each([
    ["abc234", "pin"],
    ["ABC234", "pin"],
    ["abc2345", "unattended"],
    ["abc-23", "unattended"],
    ["PROMPT", "prompt"],
    ["AsK", "prompt"],
    ["   ", "prompt"],
    ["", "prompt"],
  ])("%j is %s", (code, kind) => expect(guessAuthKind(code)).toBe(kind));
});

describe("dtlsFingerprint", () => {
  it.each([
    ["lower case with colons", "v=0\r\na=fingerprint:sha-256 ab:cd:0f\r\n", "ABCD0F"],
    ["upper case without colons", "v=0\na=fingerprint:sha-256 ABCD0F\n", "ABCD0F"],
    ["the first line counts", "  a=fingerprint:sha-256 01:02  \na=fingerprint:sha-256 03:04\n", "0102"],
    ["a line without value", "a=fingerprint:sha-256\n", null],
    ["no line at all", "v=0\r\n", null],
  ])("%s", (_n, sdp, fp) => expect(dtlsFingerprint(sdp)).toBe(fp));
});

"""The viewer's half of the key exchange on "control", over libsodium's ristretto255 (ctypes).

An independent implementation for the host session's test viewers: the host's MAC is checked
before anything is confirmed. `check_vectors(path)` replays the golden run of
tq-core/tests/pake_vectors.json value by value; run this file with that path to do so.
"""
import base64
import ctypes
import ctypes.util
import hashlib
import hmac
import json
import os
import struct
import sys

PROTOCOL_LABEL = b"quorvane-pake-v1"
PASSWORD_LABEL = b"quorvane-pake-v1/pw"
LABEL_M = b"quorvane-pake-v1/M"
LABEL_N = b"quorvane-pake-v1/N"
HOST_CONFIRM = b"host-confirm"
VIEWER_CONFIRM = b"viewer-confirm"
VIEWER_IDENTITY = b"viewer"
HOST_IDENTITY_PREFIX = b"host:"
KINDS = ("pin", "unattended", "help", "account")

_lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
if _lib.sodium_init() < 0:
    raise RuntimeError("libsodium did not initialise")


def _buf(n):
    return ctypes.create_string_buffer(n)


def reduce_wide(wide):
    out = _buf(32)
    _lib.crypto_core_ristretto255_scalar_reduce(out, bytes(wide))
    return out.raw


def from_hash(h64):
    out = _buf(32)
    _lib.crypto_core_ristretto255_from_hash(out, bytes(h64))
    return out.raw


def is_valid_point(p):
    return len(p) == 32 and _lib.crypto_core_ristretto255_is_valid_point(bytes(p)) == 1


def base_mul(s):
    out = _buf(32)
    if _lib.crypto_scalarmult_ristretto255_base(out, bytes(s)) != 0:
        raise ValueError("identity")
    return out.raw


def mul(s, p):
    out = _buf(32)
    if _lib.crypto_scalarmult_ristretto255(out, bytes(s), bytes(p)) != 0:
        raise ValueError("identity")
    return out.raw


def add(p, q):
    out = _buf(32)
    if _lib.crypto_core_ristretto255_add(out, bytes(p), bytes(q)) != 0:
        raise ValueError("bad point")
    return out.raw


def sub(p, q):
    out = _buf(32)
    if _lib.crypto_core_ristretto255_sub(out, bytes(p), bytes(q)) != 0:
        raise ValueError("bad point")
    return out.raw


def generator(label):
    return from_hash(hashlib.sha512(label).digest())


def password_scalar(kind, secret):
    s = secret.strip()
    if kind == "pin":
        s = s.lower()
    data = PASSWORD_LABEL + kind.encode() + b"\x00" + s.encode()
    return reduce_wide(hashlib.sha512(data).digest())


def digits(device_id):
    return "".join(c for c in device_id if "0" <= c <= "9")


def transcript(host_id, x_point, y_point, k_point, w, host_fp, viewer_fp):
    fields = [VIEWER_IDENTITY, HOST_IDENTITY_PREFIX + host_id.encode(), x_point, y_point,
              k_point, w, host_fp.encode(), viewer_fp.encode()]
    return b"".join(struct.pack(">I", len(f)) + f for f in fields)


def sdp_fingerprint(sdp):
    """The first a=fingerprint value without ':' and in upper case, as both ends hash it."""
    for line in sdp.splitlines():
        line = line.strip()
        if line.startswith("a=fingerprint:"):
            fields = line[len("a=fingerprint:"):].split()
            return fields[1].replace(":", "").upper() if len(fields) >= 2 else None
    return None


class ViewerExchange:
    """One attempt: start() gives AuthStart's fields, on_reply() checks the host's MAC."""

    def __init__(self, kind, secret, host_device_id, x_wide=None):
        self.kind = kind if kind in KINDS else "pin"
        self.w = password_scalar(self.kind, secret)
        self.x = reduce_wide(x_wide if x_wide is not None else os.urandom(64))
        self.x_point = add(base_mul(self.x), mul(self.w, generator(LABEL_M)))
        self.host_id = digits(host_device_id)
        self.host_verified = False

    def start(self):
        return {"kind": self.kind, "x": base64.b64encode(self.x_point).decode()}

    def values(self, y_point, host_fp, viewer_fp):
        k = mul(self.x, sub(y_point, mul(self.w, generator(LABEL_N))))
        t = transcript(self.host_id, self.x_point, y_point, k, self.w, host_fp, viewer_fp)
        return k, t, hashlib.sha256(t).digest()

    def unchecked_confirm(self, y_b64, host_fp, viewer_fp):
        """The viewer MAC for the reply's Y without checking the host's (a random one for a Y
        that does not decode): what a viewer that guessed a code would send."""
        try:
            y_point = base64.b64decode(y_b64, validate=True)
            _, _, th = self.values(y_point, host_fp, viewer_fp)
            return base64.b64encode(hmac.new(th, VIEWER_CONFIRM, "sha256").digest()).decode()
        except ValueError:
            return base64.b64encode(os.urandom(32)).decode()

    def on_reply(self, y_b64, mac_b64, host_fp, viewer_fp):
        """AuthConfirm's mac, or raises ValueError with the text the viewer stops with."""
        try:
            y_point = base64.b64decode(y_b64, validate=True)
            mac = base64.b64decode(mac_b64, validate=True)
        except ValueError:
            raise ValueError("Bad reply")
        if len(y_point) != 32:
            raise ValueError("bad point length")
        if not is_valid_point(y_point):
            raise ValueError("bad point")
        _, _, th = self.values(y_point, host_fp, viewer_fp)
        if not hmac.compare_digest(hmac.new(th, HOST_CONFIRM, "sha256").digest(), mac):
            raise ValueError("Wrong PIN or password")
        self.host_verified = True
        return base64.b64encode(hmac.new(th, VIEWER_CONFIRM, "sha256").digest()).decode()


def host_reply(kind, secret, x_b64, device_id, host_fp, viewer_fp, y_wide):
    """The host's step, for the golden run and for faking a host in self-checks."""
    w = password_scalar(kind, secret)
    x_point = base64.b64decode(x_b64)
    y = reduce_wide(y_wide)
    y_point = add(base_mul(y), mul(w, generator(LABEL_N)))
    k = mul(y, sub(x_point, mul(w, generator(LABEL_M))))
    th = hashlib.sha256(transcript(digits(device_id), x_point, y_point, k, w, host_fp,
                                   viewer_fp)).digest()
    return y_point, k, th, hmac.new(th, HOST_CONFIRM, "sha256").digest()


def check_vectors(path):
    """Mismatches between this implementation and the golden run, as texts (empty: all agree)."""
    with open(path) as f:
        v = json.load(f)
    inp, val, msg, const = v["inputs"], v["values"], v["messages"], v["constants"]
    bad = []

    def same(name, ours, theirs):
        if ours != theirs:
            bad.append(f"{name}: ours {ours} golden {theirs}")

    for key, ours in (("protocol_label", PROTOCOL_LABEL), ("password_label", PASSWORD_LABEL),
                      ("generator_label_m", LABEL_M), ("generator_label_n", LABEL_N),
                      ("host_confirm_label", HOST_CONFIRM), ("viewer_confirm_label", VIEWER_CONFIRM),
                      ("viewer_identity", VIEWER_IDENTITY),
                      ("host_identity_prefix", HOST_IDENTITY_PREFIX)):
        same(key, ours.decode(), const[key])
    same("M", generator(LABEL_M).hex(), val["M"])
    same("N", generator(LABEL_N).hex(), val["N"])
    x_wide, y_wide = bytes.fromhex(inp["x_wide"]), bytes.fromhex(inp["y_wide"])
    hfp, vfp = inp["host_fingerprint"], inp["viewer_fingerprint"]
    ex = ViewerExchange(inp["kind"], inp["secret"], inp["device_id"], x_wide=x_wide)
    same("w", ex.w.hex(), val["w"])
    same("x", ex.x.hex(), val["x"])
    same("X", ex.x_point.hex(), val["X"])
    start = ex.start()
    same("auth_start_x", start["x"], msg["auth_start_x"])
    same("y", reduce_wide(y_wide).hex(), val["y"])
    y_point, k_host, th_host, host_mac = host_reply(inp["kind"], inp["secret"], start["x"],
                                                    inp["device_id"], hfp, vfp, y_wide)
    same("Y", y_point.hex(), val["Y"])
    k, t, th = ex.values(y_point, hfp, vfp)
    same("K (viewer)", k.hex(), val["K"])
    same("K (host)", k_host.hex(), val["K"])
    same("transcript", t.hex(), val["transcript"])
    same("TH", th.hex(), val["TH"])
    same("TH (host)", th_host.hex(), val["TH"])
    same("host_mac", host_mac.hex(), val["host_mac"])
    same("auth_reply_y", base64.b64encode(y_point).decode(), msg["auth_reply_y"])
    same("auth_reply_mac", base64.b64encode(host_mac).decode(), msg["auth_reply_mac"])
    try:
        confirm = ex.on_reply(msg["auth_reply_y"], msg["auth_reply_mac"], hfp, vfp)
        same("auth_confirm_mac", confirm, msg["auth_confirm_mac"])
        same("viewer_mac", base64.b64decode(confirm).hex(), val["viewer_mac"])
    except ValueError as e:
        bad.append(f"the golden reply was refused: {e}")
    # The failures the viewer must stop with, never confirming.
    cases = [
        ("another fingerprint", msg["auth_reply_y"], msg["auth_reply_mac"], hfp[:-1] + "0",
         "Wrong PIN or password"),
        ("a flipped MAC bit", msg["auth_reply_y"],
         base64.b64encode(bytes([host_mac[0] ^ 1]) + host_mac[1:]).decode(), hfp,
         "Wrong PIN or password"),
        ("a short point", base64.b64encode(y_point[:31]).decode(), msg["auth_reply_mac"], hfp,
         "bad point length"),
        ("a non-canonical point", base64.b64encode(b"\xff" * 32).decode(), msg["auth_reply_mac"],
         hfp, "bad point"),
        ("not Base64", "*", msg["auth_reply_mac"], hfp, "Bad reply"),
    ]
    for name, y_b64, mac_b64, fp, want in cases:
        e2 = ViewerExchange(inp["kind"], inp["secret"], inp["device_id"], x_wide=x_wide)
        try:
            e2.on_reply(y_b64, mac_b64, fp, vfp)
            bad.append(f"{name}: accepted")
        except ValueError as e:
            same(name, str(e), want)
        if e2.host_verified:
            bad.append(f"{name}: host marked verified")
    # The PIN is compared trimmed and lower-cased; other kinds as typed, trimmed.
    same("pin case", password_scalar("pin", " ab3k9m\t"), password_scalar("pin", "AB3K9M"))
    if password_scalar("unattended", "Secret") == password_scalar("unattended", "secret"):
        bad.append("unattended password folded to lower case")
    if password_scalar("pin", "ab3k9m") == password_scalar("help", "ab3k9m"):
        bad.append("kind text not hashed")
    return bad


if __name__ == "__main__":
    problems = check_vectors(sys.argv[1])
    for p in problems:
        print("FAIL", p)
    print("PASS key exchange agrees with the golden run" if not problems else "FAILED")
    sys.exit(1 if problems else 0)

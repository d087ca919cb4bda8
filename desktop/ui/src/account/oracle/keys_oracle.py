#!/usr/bin/python3
"""Computes the account-key vectors with OpenSSL's scrypt and python3-cryptography, independently
of the interface's own code. Run with Debian's python3:

    keys_oracle.py            print the vectors as JSON
    keys_oracle.py FILE       compare FILE with them; exit 1 and name the first difference
"""
import base64
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SALT_LABEL = b"quorvane-vault:"
AUTH_LABEL = b"quorvane-auth-v1"
VAULT_LABEL = b"quorvane-vault-v2"
ACCESS_LABEL = b"quorvane-account-access-key-v1"
ACCESS_SECRET_LABEL = b"quorvane-account-access-v1:"
UNLOCK_LABEL = b"quorvane-vault-unlock"

# Each case names its inputs; the IVs are fixed so that seals can be compared byte for byte.
CASES = [
    {"email": "alice@example.com", "password": "correct horse battery staple",
     "deviceId": "123456789", "code": "k7m3pq", "iv": "000102030405060708090a0b"},
    {"email": "  Alice@Example.COM\t", "password": "correct horse battery staple",
     "deviceId": "123456789", "code": "k7m3pq", "iv": "000102030405060708090a0b"},
    {"email": "alice@example.com", "password": "correct horse battery staple ",
     "deviceId": "987654321", "code": "Unattended pass 1!", "iv": "ffeeddccbbaa998877665544"},
    {"email": "J\u00fcrgen.\u00d6z@Example.de", "password": "p\u00e4ssw\u00f6rd \u2713 \u5bc6\u7801",
     "deviceId": "246813579", "code": "\u00e7ok gizli \u015fifre", "iv": "5a5a5a5a5a5a5a5a5a5a5a5a"},
]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def hkdf(master, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(master)


def seal(key, prefix, iv, context, code):
    sealed = AESGCM(key).encrypt(iv, code.encode("utf-8"), context.encode("utf-8"))
    return prefix + base64.b64encode(iv + sealed).decode("ascii")


def vector(case):
    normal = case["email"].strip().lower()
    master = hashlib.scrypt(case["password"].encode("utf-8"), salt=SALT_LABEL + normal.encode("utf-8"),
                            n=1 << 15, r=8, p=1, maxmem=64 * 1024 * 1024, dklen=32)
    vault = hkdf(master, VAULT_LABEL)
    access = hkdf(master, ACCESS_LABEL)
    iv = bytes.fromhex(case["iv"])
    digits = case["deviceId"]
    unlock = UNLOCK_LABEL.decode("ascii")
    return {
        **case,
        "normalEmail": normal,
        "master": base64.b64encode(master).decode("ascii"),
        "authKey": b64url(hkdf(master, AUTH_LABEL)),
        "accessSecret": b64url(hmac.new(access, ACCESS_SECRET_LABEL + digits.encode("ascii"),
                                        hashlib.sha256).digest()),
        "sealedPin": seal(vault, "v2:", iv, digits + ":pin", case["code"]),
        "sealedUnattended": seal(vault, "v2:", iv, digits + ":unattended", case["code"]),
        "sealedV1": seal(master, "v1:", iv, digits + ":pin", case["code"]),
        "unlockSeal": seal(vault, "v2:", iv, unlock, unlock),
    }


def main(argv):
    vectors = {"labels": {"salt": SALT_LABEL.decode(), "auth": AUTH_LABEL.decode(),
                          "vault": VAULT_LABEL.decode(), "access": ACCESS_LABEL.decode(),
                          "accessSecret": ACCESS_SECRET_LABEL.decode(), "unlock": UNLOCK_LABEL.decode()},
               "cases": [vector(c) for c in CASES]}
    if len(argv) < 2:
        print(json.dumps(vectors, indent=2, ensure_ascii=False))
        return 0
    with open(argv[1], encoding="utf-8") as f:
        stored = json.load(f)
    if stored == vectors:
        print("vectors match: %d cases" % len(vectors["cases"]))
        return 0
    if stored.get("labels") != vectors["labels"]:
        print("labels differ: %r" % stored.get("labels"))
        return 1
    for i, (mine, theirs) in enumerate(zip(vectors["cases"], stored.get("cases", []))):
        for key in mine:
            if mine[key] != theirs.get(key):
                print("case %d: %s differs" % (i, key))
                return 1
    print("case count differs: %d stored, %d computed" % (len(stored.get("cases", [])), len(vectors["cases"])))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Writes signed_key_vectors.txt: the expected values of the shared core's key checks, pins
and signed formats, computed independently of the C++ code.

Sources: hashlib (SHA-256, SHA-512), base64 (base32), the `cryptography` package (Ed25519
signing, X25519) and the Edwards25519 arithmetic of RFC 8032 section 6 written out below
(for the point decoding, the small-order test and signatures by mixed-order keys, which no
library makes). Deterministic: re-running it reproduces the file byte for byte.

    python3 tests/data/core/make_signed_key_vectors.py > tests/data/core/signed_key_vectors.txt
"""
import base64
import hashlib
import json
import os
import struct

from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))

# --- RFC 8032 section 6 arithmetic -----------------------------------------------------
p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
SQRT_M1 = pow(2, (p - 1) // 4, p)


def inv(x):
    return pow(x, p - 2, p)


def add(P, Q):
    x1, y1 = P
    x2, y2 = Q
    t = d * x1 * x2 * y1 * y2 % p
    return ((x1 * y2 + y1 * x2) * inv(1 + t) % p, (y1 * y2 + x1 * x2) * inv(1 - t) % p)


def mul(k, P):
    Q = (0, 1)
    while k > 0:
        if k & 1:
            Q = add(Q, P)
        P = add(P, P)
        k >>= 1
    return Q


def recover_x(y, sign):
    if y >= p:
        return None
    x2 = (y * y - 1) * inv(d * y * y + 1) % p
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * SQRT_M1 % p
    if (x * x - x2) % p != 0:
        return None
    if (x & 1) != sign:
        x = p - x
    return x


def decode(b):
    y = int.from_bytes(b, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    x = recover_x(y, sign)
    return None if x is None else (x, y)


def encode(P):
    x, y = P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def ed25519_key_ok(b):
    """The key check as specified: decodes, and 8 times the point is not the identity."""
    P = decode(b)
    return P is not None and mul(8, P) != (0, 1)


gy = 4 * inv(5) % p
B = (recover_x(gy, 0), gy)


def sha512_int(*parts):
    return int.from_bytes(hashlib.sha512(b"".join(parts)).digest(), "little")


def seed_key(seed):
    """(secret scalar, prefix) of an RFC 8032 seed."""
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


# --- helpers ------------------------------------------------------------------------------
def hx(b):
    return b.hex()


def ed_private(tag):
    return ed25519.Ed25519PrivateKey.from_private_bytes(hashlib.sha256(tag.encode()).digest())


def ed_public(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def pin_for(key):
    return "rk:1:" + base64.b32encode(hashlib.sha256(key).digest()).decode().rstrip("=").lower()


out = []


def emit(name, value):
    out.append(f"{name} {value}")


# Self-check: the arithmetic above agrees with the library on public keys.
for tag in ("check-1", "check-2"):
    priv = ed_private(tag)
    a, _ = seed_key(hashlib.sha256(tag.encode()).digest())
    assert encode(mul(a, B)) == ed_public(priv)

# --- relay pins ---------------------------------------------------------------------------
for i, tag in enumerate(["relay-a", "relay-b", "relay-c"]):
    key = ed_public(ed_private(tag))
    emit(f"pin.{i}.key", hx(key))
    emit(f"pin.{i}.digest", hx(hashlib.sha256(key).digest()))
    emit(f"pin.{i}.pin", pin_for(key))

# --- Ed25519 public-key checks ------------------------------------------------------------
# A generator of the 8-torsion subgroup: [L]P for a point P of full order 8L.
T8 = None
for y in range(2, 1000):
    x = recover_x(y, 0)
    if x is None:
        continue
    T = mul(L, (x, y))
    if mul(4, T) != (0, 1):
        T8 = T
        break
assert T8 is not None
small_order = {encode(mul(k, T8)) for k in range(8)}
assert len(small_order) == 8

candidates = []
for k, enc in enumerate(sorted(small_order)):
    candidates.append((f"small_order_{k}", enc))
candidates.append(("all_zero", bytes(32)))
candidates.append(("valid_a", ed_public(ed_private("key-a"))))
candidates.append(("valid_b", ed_public(ed_private("key-b"))))
mixed_secret, _ = seed_key(b"mixed-order relay key")
mixed_point = add(mul(mixed_secret, B), T8)
mixed_key = encode(mixed_point)
candidates.append(("mixed_order", mixed_key))
candidates.append(("mixed_order_order4", encode(add(mul(mixed_secret, B), mul(2, T8)))))
# y = 1 with the sign bit set: "negative zero" x, refused by decoding.
candidates.append(("negative_zero_x", (1 | (1 << 255)).to_bytes(32, "little")))
# Non-canonical y (y >= p) whose reduced value is on the curve and not of small order.
for k in range(2, 19):
    if recover_x(k, 0) is not None and mul(8, decode(k.to_bytes(32, "little"))) != (0, 1):
        candidates.append(("non_canonical_y", (p + k).to_bytes(32, "little")))
        break
# Some y for which no x exists.
for y in range(2, 100):
    if recover_x(y, 0) is None:
        candidates.append(("not_on_curve", y.to_bytes(32, "little")))
        break
for name, enc in candidates:
    emit(f"ed25519_key.{name}", f"{hx(enc)} {'accept' if ed25519_key_ok(enc) else 'refuse'}")
# Arbitrary encodings (about half of them decode) and multiples of the base point with and
# without a torsion part, for checking a decoder against this arithmetic in bulk.
for i in range(32):
    enc = hashlib.sha256(b"ed25519 sample %d" % i).digest()
    emit(f"ed25519_key.sample_{i:02d}", f"{hx(enc)} {'accept' if ed25519_key_ok(enc) else 'refuse'}")
for i in range(8):
    P = mul(sha512_int(b"ed25519 multiple %d" % i) % L, B)
    torsion = mul(i % 7 + 1, T8)
    for name, point in ((f"multiple_{i}", P), (f"multiple_{i}_plus_torsion", add(P, torsion))):
        enc = encode(point)
        emit(f"ed25519_key.{name}", f"{hx(enc)} {'accept' if ed25519_key_ok(enc) else 'refuse'}")

# --- X25519 public-key checks -------------------------------------------------------------
ones = x25519.X25519PrivateKey.from_private_bytes(b"\x01" * 32)


def x25519_refused(u):
    try:
        ones.exchange(x25519.X25519PublicKey.from_public_bytes(u))
        return False
    except ValueError:  # the library refuses an all-zero shared secret
        return True


x_candidates = [
    ("zero", 0),
    ("one", 1),
    ("order8_a", 325606250916557431795983626356110631294008115727848805560023387167927233504),
    ("order8_b", 39382357235489614581723060781553021112529911719440698176882885853963445705823),
    ("p_minus_1", p - 1),
    ("p", p),
    ("p_plus_1", p + 1),
    ("nine", 9),
]
for name, u in x_candidates:
    enc = u.to_bytes(32, "little")
    emit(f"x25519_key.{name}", f"{hx(enc)} {'refuse' if x25519_refused(enc) else 'accept'}")
    # X25519 ignores the top bit of the encoding.
    enc = (u | (1 << 255)).to_bytes(32, "little")
    emit(f"x25519_key.{name}_high_bit", f"{hx(enc)} {'refuse' if x25519_refused(enc) else 'accept'}")
for i in range(16):
    enc = hashlib.sha256(b"x25519 sample %d" % i).digest()
    emit(f"x25519_key.sample_{i:02d}", f"{hx(enc)} {'refuse' if x25519_refused(enc) else 'accept'}")
agreement = x25519.X25519PrivateKey.from_private_bytes(hashlib.sha256(b"agreement").digest())
agreement_key = agreement.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
emit("x25519_key.valid", f"{hx(agreement_key)} {'refuse' if x25519_refused(agreement_key) else 'accept'}")

# --- ML-KEM-768 encapsulation keys --------------------------------------------------------
with open(os.path.join(HERE, "..", "ml-kem-768-acvp.json")) as f:
    acvp = json.load(f)
kem_pk = bytes.fromhex(acvp["keygen"][0]["ek"])
assert len(kem_pk) == 1184
for i, case in enumerate(acvp["keygen"]):
    emit(f"ml_kem.valid.{i}", case["ek"].lower())

# --- key bundle ---------------------------------------------------------------------------
identity = ed_private("client identity")
identity_key = ed_public(identity)
bundle_msg = b"morvi/bundle/v3\x00" + identity_key + agreement_key + kem_pk
assert len(bundle_msg) == 1264
bundle_sig = identity.sign(bundle_msg)
emit("bundle.identity_key", hx(identity_key))
emit("bundle.agreement_key", hx(agreement_key))
emit("bundle.kem_pk", hx(kem_pk))
emit("bundle.signature", hx(bundle_sig))
emit("bundle.message", hx(bundle_msg))
emit("bundle.signature_without_nul", hx(identity.sign(b"morvi/bundle/v3" + identity_key + agreement_key + kem_pk)))

# --- connection proof ---------------------------------------------------------------------
challenge = hashlib.sha256(b"challenge").digest()
binding = hashlib.sha256(b"binding").digest()
conn_msg = b"morvi/conn-auth/v3\x00" + challenge + binding + identity_key + agreement_key + bundle_sig
assert len(conn_msg) == 211
emit("conn.challenge", hx(challenge))
emit("conn.binding", hx(binding))
emit("conn.message", hx(conn_msg))
emit("conn.signature", hx(identity.sign(conn_msg)))

# --- rotation links -----------------------------------------------------------------------
prev = ed_private("relay key v1")
new = ed_private("relay key v2")
prev_key, new_key = ed_public(prev), ed_public(new)
version = 0x01020304
rot_msg = b"morvi/relay-rotate/v1\x00" + new_key + struct.pack(">I", version)
assert len(rot_msg) == 58
emit("rotate.prev_key", hx(prev_key))
emit("rotate.new_key", hx(new_key))
emit("rotate.version", str(version))
emit("rotate.message", hx(rot_msg))
emit("rotate.signature", hx(prev.sign(rot_msg)))
emit("rotate.signature_little_endian",
     hx(prev.sign(b"morvi/relay-rotate/v1\x00" + new_key + struct.pack("<I", version))))

# A link signed by a mixed-order previous key. The signer grinds its nonce until k is a
# multiple of 8, so the torsion part of the key vanishes from [k]A and the cofactorless
# equation [S]B = R + [k]A holds.
mixed_msg = b"morvi/relay-rotate/v1\x00" + new_key + struct.pack(">I", 2)
for counter in range(1000):
    r = sha512_int(b"nonce", counter.to_bytes(4, "little"), mixed_msg) % L
    R = encode(mul(r, B))
    k = sha512_int(R, mixed_key, mixed_msg) % L
    if k % 8 == 0:
        S = (r + k * mixed_secret) % L
        sig = R + S.to_bytes(32, "little")
        break
else:
    raise SystemExit("no nonce found")
# Check the equation independently of any library.
assert mul(S, B) == add(decode(R), mul(k, mixed_point))
emit("rotate_mixed.prev_key", hx(mixed_key))
emit("rotate_mixed.new_key", hx(new_key))
emit("rotate_mixed.version", "2")
emit("rotate_mixed.signature", hx(sig))

print("# Generated by make_signed_key_vectors.py; do not edit.")
print("\n".join(out))

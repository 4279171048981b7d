#!/usr/bin/env python3
"""Writes relay_auth_tag_vectors.txt: HMAC-SHA-256 over circuit id || payload, computed by
Python's hmac module as an oracle independent of the server's code.

Each line: key hex, circuit id hex, payload hex ("-" when empty), full 32-byte tag hex.
Run from this directory: python3 gen_relay_auth_tag_vectors.py > relay_auth_tag_vectors.txt
"""
import hashlib
import hmac


def pattern(n, seed):
    return bytes((i * 131 + seed * 17 + 7) & 0xFF for i in range(n))


cases = [
    (bytes(32), bytes(16), b""),
    (bytes(range(32)), bytes(range(16)), b"\x00"),
    (pattern(32, 1), pattern(16, 2), pattern(47, 3)),
    (pattern(32, 4), pattern(16, 5), pattern(48, 6)),   # 16 + 48 fills one SHA-256 block
    (pattern(32, 7), pattern(16, 8), pattern(111, 9)),
    (b"\xff" * 32, b"\xee" * 16, pattern(1024, 10)),
    (pattern(32, 11), pattern(16, 12), pattern(4000, 13)),
]

for key, cid, payload in cases:
    tag = hmac.new(key, cid + payload, hashlib.sha256).hexdigest()
    print(key.hex(), cid.hex(), payload.hex() or "-", tag)

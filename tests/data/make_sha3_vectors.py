#!/usr/bin/env python3
"""Writes sha3-vectors.txt: SHA3/SHAKE outputs from Python's hashlib (an independent
implementation) over messages whose lengths straddle every rate boundary."""
import hashlib
import pathlib

LENGTHS = [0, 1, 3, 71, 72, 73, 135, 136, 137, 167, 168, 169, 335, 336, 337, 1000, 1184]


def message(n):
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


lines = ["# length sha3_256 sha3_512 shake128(500 bytes) shake256(300 bytes); message byte i = (31 * i + 7) mod 256"]
for n in LENGTHS:
    m = message(n)
    # Long SHAKE outputs cross several squeeze blocks.
    lines.append(" ".join([str(n), hashlib.sha3_256(m).hexdigest(), hashlib.sha3_512(m).hexdigest(),
                           hashlib.shake_128(m).hexdigest(500), hashlib.shake_256(m).hexdigest(300)]))
pathlib.Path(__file__).with_name("sha3-vectors.txt").write_text("\n".join(lines) + "\n")

"""Writes queue_file_vector.txt: one encrypted offline-queue file built by the independent
Python codec of tests/e2e/queue_file_codec.py (HChaCha20 by hand, ChaCha20-Poly1305 of the
`cryptography` package). Run from this directory: python3 make_queue_file_vector.py"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
import queue_file_codec as codec  # noqa: E402

key = bytes((i * 7 + 3) % 256 for i in range(32))
nonce = bytes(range(0xA0, 0xB8))
plaintext = codec.encode_plaintext(
    b"\x55" * 32, 1700000000,
    [(b"\x01" * 32, [(1699999000, False, b"hello"), (1699999500, True, b"\x03" + b"K" * 9)]),
     (b"\x02" * 32, [(1699990000, False, b"")])])
data = codec.seal_file(key, plaintext, nonce)
with open("queue_file_vector.txt", "w") as f:
    f.write("key=%s\nnonce=%s\nplaintext=%s\nfile=%s\n" % (key.hex(), nonce.hex(), plaintext.hex(), data.hex()))

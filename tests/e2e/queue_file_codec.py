"""An independent writer and reader of the encrypted offline-queue file, for the tests.

XChaCha20-Poly1305 is built from Python's `cryptography` package: HChaCha20 (written out
here) derives the subkey from the key and the first 16 nonce bytes, then the IETF
ChaCha20-Poly1305 of `cryptography` runs with four zero bytes and the last 8 nonce bytes.
"""

import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MAGIC = b"MOQ2"
VERSION = 1


def _rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & 0xFFFFFFFF


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + \
        list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13); _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12); _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha_encrypt(key, nonce, plaintext, aad):
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])).encrypt(b"\0" * 4 + nonce[16:], plaintext, aad)


def xchacha_decrypt(key, nonce, sealed, aad):
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])).decrypt(b"\0" * 4 + nonce[16:], sealed, aad)


def encode_plaintext(tag_key, saved_at, queues):
    """queues: list of (recipient32, [(timestamp, is_knock, payload), ...])."""
    out = bytearray(tag_key) + struct.pack("<QQ", saved_at, len(queues))
    for recipient, records in queues:
        out += recipient + struct.pack("<Q", len(records))
        for timestamp, knock, payload in records:
            out += struct.pack("<QBQ", timestamp, 1 if knock else 0, len(payload)) + payload
    return bytes(out)


def decode_plaintext(data):
    tag_key = data[:32]
    saved_at, count = struct.unpack_from("<QQ", data, 32)
    at = 48
    queues = []
    for _ in range(count):
        recipient = data[at:at + 32]
        (n,) = struct.unpack_from("<Q", data, at + 32)
        at += 40
        records = []
        for _ in range(n):
            timestamp, knock, length = struct.unpack_from("<QBQ", data, at)
            at += 17
            records.append((timestamp, knock == 1, data[at:at + length]))
            at += length
        queues.append((recipient, records))
    return tag_key, saved_at, queues


def seal_file(key, plaintext, nonce=None):
    nonce = nonce if nonce is not None else os.urandom(24)
    header = MAGIC + bytes([VERSION])
    return header + nonce + xchacha_encrypt(key, nonce, plaintext, header)


def open_file(key, data):
    if len(data) < 45 or data[:4] != MAGIC or data[4] != VERSION:
        raise ValueError("not an MOQ2 file")
    return xchacha_decrypt(key, data[5:29], data[29:], data[:5])


def _self_check():
    # The XChaCha20-Poly1305 example of the IETF draft on XChaCha (section A.3.1).
    key = bytes(range(0x80, 0xA0))
    nonce = bytes(range(0x40, 0x58))
    aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
    text = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future,"
            b" sunscreen would be it.")
    sealed = xchacha_encrypt(key, nonce, text, aad)
    assert sealed[:8].hex() == "bd6d179d3e83d43b", sealed[:8].hex()
    assert sealed[-16:].hex() == "c0875924c1c7987947deafd8780acf49", sealed[-16:].hex()


_self_check()

#!/usr/bin/env python3
"""Independent checks of the ACME client's artefacts with the `cryptography` package.

  acme_oracle.py jws <jws.json>      verify a flattened ES256 JWS; print its header and payload
  acme_oracle.py thumbprint <key.der> print the RFC 7638 thumbprint of a PKCS#8 P-256 key
  acme_oracle.py acmeid <cert.pem> <key-authorization>
                                     check the critical acmeIdentifier extension
  acme_oracle.py cachename <prefix> <ext> <url> [parts...]
                                     print the cache file name
"""
import base64
import hashlib
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


def b64url_decode(text):
    if "=" in text:
        raise SystemExit("padding in base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwk_of(public_key):
    numbers = public_key.public_numbers()
    return {"crv": "P-256", "kty": "EC",
            "x": b64url(numbers.x.to_bytes(32, "big")), "y": b64url(numbers.y.to_bytes(32, "big"))}


def cmd_jws(path, jwk_path=None):
    doc = json.load(open(path))
    if sorted(doc) != ["payload", "protected", "signature"]:
        raise SystemExit("unexpected members %s" % sorted(doc))
    header = json.loads(b64url_decode(doc["protected"]))
    signature = b64url_decode(doc["signature"])
    if len(signature) != 64:
        raise SystemExit("signature is %d bytes, not 64" % len(signature))
    if header.get("alg") != "ES256":
        raise SystemExit("alg is not ES256")
    if "jwk" in header:
        jwk = header["jwk"]
    else:
        jwk = json.load(open(jwk_path))
    if jwk.get("kty") != "EC" or jwk.get("crv") != "P-256":
        raise SystemExit("not a P-256 JWK")
    x = int.from_bytes(b64url_decode(jwk["x"]), "big")
    y = int.from_bytes(b64url_decode(jwk["y"]), "big")
    key = ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    key.verify(der, (doc["protected"] + "." + doc["payload"]).encode(), ec.ECDSA(hashes.SHA256()))
    print(json.dumps({"header": header, "payload": b64url_decode(doc["payload"]).decode()}, sort_keys=True))


def cmd_thumbprint(path):
    key = serialization.load_der_private_key(open(path, "rb").read(), password=None)
    canonical = json.dumps(jwk_of(key.public_key()), separators=(",", ":"), sort_keys=True)
    print(b64url(hashlib.sha256(canonical.encode()).digest()))


def cmd_acmeid(path, key_authorization):
    cert = x509.load_pem_x509_certificate(open(path, "rb").read())
    ext = cert.extensions.get_extension_for_oid(x509.ObjectIdentifier("1.3.6.1.5.5.7.1.31"))
    if not ext.critical:
        raise SystemExit("acmeIdentifier is not critical")
    expected = b"\x04\x20" + hashlib.sha256(key_authorization.encode()).digest()
    if ext.value.value != expected:
        raise SystemExit("acmeIdentifier value %s, expected %s" % (ext.value.value.hex(), expected.hex()))
    names = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName)
    print(",".join(names))


def cmd_cachename(prefix, ext, url, *parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p.encode() + b"\x00")
    h.update(url.encode())
    print("%s-%s.%s" % (prefix, h.hexdigest(), ext))


if __name__ == "__main__":
    commands = {"jws": cmd_jws, "thumbprint": cmd_thumbprint, "acmeid": cmd_acmeid, "cachename": cmd_cachename}
    commands[sys.argv[1]](*sys.argv[2:])

"""A test client of the relay: JSON signaling with real Ed25519 keys over the plaintext-mode
binding, and the binary control messages and relay packets, each built here byte by byte from
the wire layout (little-endian u32 variant index; byte strings as a u64 length and the bytes;
16-byte ids raw; an option as one tag byte). Expected values are computed here with hashlib,
hmac and the `cryptography` package, never taken from the server.
"""

import base64
import ctypes
import hashlib
import hmac
import json
import os
import socket
import struct
import subprocess
import time

import morvi_harness as h

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)
KEM_PK = bytes.fromhex(json.load(open(os.path.join(h.SOURCE_DIR, "tests", "data", "ml-kem-768-acvp.json")))
                       ["keygen"][0]["ek"])

# Control message variant indices.
CLOSE_PAIR, CIRCUIT_CLOSED, ERROR, MESSAGE_ACK = 5, 6, 9, 10
CIRCUIT_RESUMED, CIRCUIT_CREATED_V3, SEALED_DELIVERY = 4, 13, 14
CIRCUIT_ASK, BLIND_ASK, BLIND_ASK_BUSY, PUBLISH_DONE = 15, 16, 17, 18


def blake3(data):
    out = subprocess.run(["b3sum", "--no-names", "-"], input=data, capture_output=True, check=True, timeout=10)
    return bytes.fromhex(out.stdout.decode().split()[0])


def plaintext_binding(dev_origin):
    return blake3(b"morvi/conn-binding/no-tls/v1\x00" + dev_origin.encode())


# Python's ssl module cannot export keying material; its TLS connection is OpenSSL's, so the
# exporter is called on it through libssl (the library the ssl module itself links).
_libssl = ctypes.CDLL("libssl.so.3")
_libssl.SSL_export_keying_material.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                               ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
_libssl.SSL_get_fd.argtypes = [ctypes.c_void_p]
_libssl.SSL_version.argtypes = [ctypes.c_void_p]
_TLS1_3_VERSION = 0x0304


def tls_binding(tls_socket):
    """The connection binding of a TLS connection made with Python's ssl module: 32 bytes of
    keying material exported with the label "EXPORTER-morvi-conn-auth-v1" and no context."""
    # The ssl object's C struct holds, after the object header, a reference to the socket and
    # then the SSL pointer; both checks below make sure it is that pointer.
    ssl_object = tls_socket._sslobj
    ssl_pointer = ctypes.c_void_p.from_address(id(ssl_object) + object.__basicsize__ + ctypes.sizeof(ctypes.c_void_p)).value
    if _libssl.SSL_get_fd(ssl_pointer) != tls_socket.fileno() or _libssl.SSL_version(ssl_pointer) != _TLS1_3_VERSION:
        raise RuntimeError("the TLS connection's SSL object was not found")
    label = b"EXPORTER-morvi-conn-auth-v1"
    out = ctypes.create_string_buffer(32)
    if _libssl.SSL_export_keying_material(ssl_pointer, out, 32, label, len(label), None, 0, 0) != 1:
        raise RuntimeError("exporting the keying material failed")
    return out.raw


# ---- wire helpers ------------------------------------------------------------------------------

def bstr(b):
    return struct.pack("<Q", len(b)) + b


def control(variant, body=b""):
    return b"\x03" + struct.pack("<I", variant) + body


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        out = self.data[self.pos:self.pos + n]
        assert len(out) == n, "short control message"
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def bytes(self):
        return self.take(self.u64())

    def text(self):
        return self.bytes().decode()


def parse_control(frame):
    """(variant, dict of fields) of a Control frame."""
    assert frame[:1] == b"\x03", frame[:8]
    r = Reader(frame[1:])
    v = r.u32()
    if v == ERROR:
        return v, {"code": r.u32(), "message": r.text()}
    if v == MESSAGE_ACK:
        return v, {"id": r.text(), "r0": r.text(), "r1": r.text(), "at": r.u64()}
    if v == CIRCUIT_CLOSED:
        return v, {"circuit": r.take(16), "reason": r.u32()}
    if v == CIRCUIT_RESUMED:
        return v, {"circuit": r.take(16), "key": r.bytes(), "peer": r.take(16), "side": r.u8()}
    if v == CIRCUIT_CREATED_V3:
        return v, {"circuit": r.take(16), "key": r.bytes(), "peer": r.take(16), "side": r.u8()}
    if v in (SEALED_DELIVERY, BLIND_ASK_BUSY, PUBLISH_DONE):
        return v, {"bytes": r.bytes()}
    return v, {}


def relay_tag(key, circuit, payload):
    return hmac.new(key, circuit + payload, hashlib.sha256).digest()[:16]


def relay_frame(circuit, key, payload, kind=1, flags=0, tag=None):
    tag = relay_tag(key, circuit, payload) if tag is None else tag
    return b"\x02" + circuit + bytes([kind, flags]) + tag + struct.pack("<Q", len(payload)) + payload


def parse_relay(frame):
    assert frame[:1] == b"\x02"
    n = struct.unpack("<Q", frame[35:43])[0]
    return {"circuit": frame[1:17], "kind": frame[17], "flags": frame[18], "tag": frame[19:35],
            "payload": frame[43:43 + n]}


class Identity:
    def __init__(self):
        self.sk = ed25519.Ed25519PrivateKey.generate()
        self.ik = self.sk.public_key().public_bytes(**RAW)
        self.ak = x25519.X25519PrivateKey.generate().public_key().public_bytes(**RAW)
        self.bundle_sig = self.sk.sign(b"morvi/bundle/v3\x00" + self.ik + self.ak + KEM_PK)

    def proof(self, challenge, binding):
        return self.sk.sign(b"morvi/conn-auth/v3\x00" + challenge + binding + self.ik + self.ak + self.bundle_sig)

    def publish_data(self, challenge, binding, one_time_pre_keys=()):
        return {
            "key_bundle": {
                "identity_key": self.ik.hex(),
                "identity_agreement_key": self.ak.hex(),
                "kem_pk": base64.b64encode(KEM_PK).decode(),
                "bundle_signature": self.bundle_sig.hex(),
                "one_time_pre_keys": list(one_time_pre_keys),
            },
            "conn_signature": self.proof(challenge, binding).hex(),
        }

    def peer_bundle_bytes(self):
        """The four byte strings of this identity's bundle as CircuitCreatedV3 carries them."""
        return bstr(self.ik) + bstr(self.ak) + bstr(KEM_PK) + bstr(self.bundle_sig)


class Ephemeral:
    """One ask's ephemeral material (opaque to the relay)."""

    def __init__(self):
        self.key = os.urandom(32)
        self.kem = os.urandom(1184)
        self.sig = os.urandom(64)


def knock_bytes(tag=b""):
    return b"\x03" + (tag + os.urandom(5119))[:5119]


def circuit_ask(target_ik, eph, knock, resume=bytes(16)):
    body = bstr(target_ik) + bstr(eph.key) + bstr(eph.kem) + bstr(eph.sig) + bstr(knock)
    body += (b"\x01" + resume) if resume is not None else b"\x00"
    return control(CIRCUIT_ASK, body)


def blind_ask(token, eph, padding=None):
    padding = bytes(5137) if padding is None else padding
    return control(BLIND_ASK, bstr(token) + bstr(eph.key) + bstr(eph.kem) + bstr(eph.sig) + bstr(padding))


def close_pair(circuit):
    return control(CLOSE_PAIR, circuit)


class NarrowWindow:
    """What Client and Member need of a relay, connecting with a small receive buffer set
    before the connect, so the window the connection advertises stays small however long it
    does not read: the relay's writes to it stall. Over TLS when the relay is a TlsRelay."""

    def __init__(self, relay, receive_buffer=4096):
        self.relay = relay
        self.receive_buffer = receive_buffer

    def websocket(self, timeout=5.0):
        tls = self.relay.client_context() if hasattr(self.relay, "client_context") else None
        return h.WebSocketClient.connect("127.0.0.1", self.relay.port, self.relay.websocket_path, timeout,
                                         ssl_context=tls, receive_buffer=self.receive_buffer)


class Client:
    """One WebSocket connection speaking the JSON envelope and the binary frames."""

    def __init__(self, relay):
        self.ws = relay.websocket()
        self.seq = 0

    def send(self, type_, data, ts_offset=0, id_=None):
        self.seq += 1
        msg = {"id": id_ or "req-%d" % self.seq, "type": type_, "payload": {"type": type_, "data": data},
               "timestamp": int(time.time()) + ts_offset}
        self.ws.send_text(json.dumps(msg))

    def send_binary(self, data):
        self.ws.send_binary(data)

    def recv(self, timeout=5.0):
        """The next message that is not a keepalive: ("json", dict), ("control", bytes),
        ("relay", bytes) or ("close", b)."""
        deadline = time.monotonic() + timeout
        while True:
            op, payload = self.ws.recv_message(max(0.01, deadline - time.monotonic()))
            if op == h.WebSocketClient.OP_CLOSE:
                return "close", payload
            if op == h.WebSocketClient.OP_TEXT:
                return "json", json.loads(payload)
            if payload[:1] == b"\x04":
                continue  # keepalive
            if payload[:1] == b"\x02":
                return "relay", payload
            return "control", payload

    def recv_json(self, timeout=5.0):
        kind, value = self.recv(timeout)
        if kind != "json":
            raise AssertionError("expected a JSON message, got %s %r" % (kind, value[:64]))
        return value

    def recv_control(self, timeout=5.0):
        kind, value = self.recv(timeout)
        if kind != "control":
            raise AssertionError("expected a control message, got %s %r" % (kind, value[:64]))
        return value

    def recv_relay(self, timeout=5.0):
        kind, value = self.recv(timeout)
        if kind != "relay":
            raise AssertionError("expected a relay packet, got %s %r" % (kind, value[:64]))
        return value

    def expect_silence(self, seconds=0.7):
        try:
            kind, value = self.recv(seconds)
        except (TimeoutError, OSError) as e:
            if "timed out" in str(e):
                return
            raise
        raise AssertionError("unexpected %s %r" % (kind, value[:80]))

    def expect_closed(self, timeout=5.0):
        """The server sends a Close frame (no code, no reason) and then ends the connection."""
        kind, value = self.recv(timeout)
        if kind != "close" or value != b"":
            raise AssertionError("expected an empty Close, got %s %r" % (kind, value[:64]))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self.ws.recv_frame(max(0.01, deadline - time.monotonic()))
            except (h.WebSocketClosed, ConnectionError):
                return
            except OSError as e:
                if "timed out" in str(e):
                    break
                return
        raise AssertionError("the connection stayed open after Close")

    def hello(self, versions=(3,)):
        self.send("hello", {"supported_versions": list(versions), "capabilities": [],
                            "client_info": {"name": "e2e", "version": "1", "platform": "linux"}})

    def close(self):
        self.ws.close()


def data_of(msg, type_):
    assert msg["type"] == type_, msg
    assert msg["payload"]["type"] == type_, msg
    return msg["payload"]["data"]


def published_client(relay, binding, identity):
    """A Client that said hello and published `identity`, which the relay accepted; nothing
    sent to it after that answer has been read. Over TLS the binding (None) is the
    connection's own."""
    client = Client(relay)
    if binding is None:
        binding = tls_binding(client.ws.sock)
    client.hello()
    challenge = bytes.fromhex(data_of(client.recv_json(), "hello_response")["auth_challenge"])
    client.send("publish_key_bundle", identity.publish_data(challenge, binding))
    data = data_of(client.recv_json(), "publish_key_bundle_response")
    assert data["status"] == "ok", data
    return client


class Member:
    """A client that said hello and published `identity`; what arrived with the publish (the
    stored items, before the publish-done message) is kept in `delivered`. Over TLS the
    binding (None) is the connection's own."""

    def __init__(self, relay, binding, identity=None):
        self.identity = identity or Identity()
        self.client = published_client(relay, binding, self.identity)
        self.delivered = []
        while True:
            v, f = parse_control(self.client.recv_control())
            if v == PUBLISH_DONE:
                break
            assert v == SEALED_DELIVERY, v
            self.delivered.append(f["bytes"])

    @property
    def ik(self):
        return self.identity.ik

    def send(self, data):
        self.client.send_binary(data)

    def next(self, timeout=5.0):
        """(variant, fields) of the next control message."""
        return parse_control(self.client.recv_control(timeout))

    def expect(self, variant, timeout=5.0):
        v, f = self.next(timeout)
        assert v == variant, "expected variant %d, got %d %r" % (variant, v, f)
        return f

    def expect_silence(self, seconds=0.7):
        self.client.expect_silence(seconds)

    def deliveries_before_resumed(self, at_most, timeout=10.0):
        """The stored items the relay sends ahead of CircuitResumed after a resuming ask, in
        order; fails the test if more than `at_most` come or anything else arrives first."""
        flushed = []
        for _ in range(at_most + 1):
            v, f = self.next(timeout)
            if v == CIRCUIT_RESUMED:
                return flushed
            assert v == SEALED_DELIVERY, "expected a delivery or CircuitResumed, got %d %r" % (v, f)
            flushed.append(f["bytes"])
        raise AssertionError("no CircuitResumed after %d deliveries" % len(flushed))

    def close(self):
        self.client.close()

    def send_in_batches(self, circuit, payloads, batch=100, timeout=20):
        """Sends `payloads` on `circuit` (a CircuitCreated message) in batches of `batch`, fewer
        than the 256 items of its own queue, reading each batch's MessageAcks before the next;
        returns the acknowledged ids in the order they came."""
        acked = []
        for start in range(0, len(payloads), batch):
            sent = payloads[start:start + batch]
            for p in sent:
                self.send(relay_frame(circuit["circuit"], circuit["key"], p))
            for _ in sent:
                acked.append(self.expect(MESSAGE_ACK, timeout)["id"])
        return acked

    def pair_with(self, other, timeout=5.0):
        """Opens a circuit with `other` by a mutual ask (this member knocks, `other` sees the
        knock and asks back); returns both CircuitCreated messages, this member's first."""
        self.send(circuit_ask(other.ik, Ephemeral(), knock_bytes()))
        other.expect(SEALED_DELIVERY, timeout)
        other.send(circuit_ask(self.ik, Ephemeral(), knock_bytes()))
        return self.expect(CIRCUIT_CREATED_V3, timeout), other.expect(CIRCUIT_CREATED_V3, timeout)

    def leave(self, timeout=5.0):
        """Leaves as a client app does and returns once the relay has dropped the connection
        (its end of the stream seen), so whatever is sent to this identity next is stored.
        A bare close() races the relay: a packet forwarded before the relay notices the
        close is written to a socket that is already gone."""
        ws = self.client.ws
        try:
            ws.send_frame(ws.OP_CLOSE, struct.pack(">H", 1000))
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                ws.recv_frame(max(0.01, deadline - time.monotonic()))
        except (h.WebSocketClosed, OSError):
            pass
        self.close()


def metrics_toml(port):
    return 'enabled = true\nbind_addr = "127.0.0.1:%d"\n' % port


def scrape(port, timeout=5.0):
    """{series: float} of the metrics endpoint's samples."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        raw = h.recv_all(s, timeout)
    body = raw.partition(b"\r\n\r\n")[2].decode()
    out = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            out[series] = float(value)
    return out


def rejections(sample, reason):
    return sample.get('morvi_rejections_total{reason="%s"}' % reason, 0.0)


class TransportScenario:
    """The tests of a scenario that runs once per transport, each run a test file of its own
    so that the runs are separate CTest tests that may run side by side. The test file's class
    sets `tls` and may set `log_level` (the relay's --log-level; unset, the relay's default);
    the scenario sets `relay_toml`, its [server] settings."""

    tls = False
    log_level = None
    relay_toml = ""

    @classmethod
    def _new_relay(cls, extra_server_toml=""):
        metrics_port = h.free_port()
        server_toml = cls.relay_toml + extra_server_toml
        if cls.tls:
            log = {} if cls.log_level is None else {"log_level": cls.log_level}
            relay = h.TlsRelay(extra_server_toml=server_toml, metrics_toml=metrics_toml(metrics_port), **log)
        else:
            args = () if cls.log_level is None else ("--log-level", cls.log_level)
            relay = h.DevRelay(extra_server_toml=server_toml, metrics_toml=metrics_toml(metrics_port), args=args)
        return relay, None if cls.tls else plaintext_binding(relay.dev_origin), metrics_port

    def start_relay(self, extra_server_toml=""):
        """A relay with a metrics listener, closed after the test: returns the relay, the binding
        for its members (None over TLS: each connection has its own) and the metrics port."""
        started = self._new_relay(extra_server_toml)
        self.addCleanup(started[0].close)
        return started

    def shared_relay(self):
        """As start_relay, but one relay for all the tests of the class that ask for it, started
        by the first and closed after the last."""
        cls = type(self)
        if "_shared_relay" not in cls.__dict__:
            cls._shared_relay = cls._new_relay()
            cls.addClassCleanup(cls._shared_relay[0].close)
        return cls._shared_relay

    def member(self, relay, binding, identity=None):
        m = Member(relay, binding, identity)
        self.addCleanup(m.close)
        return m


class DevRelayTestCase(h.RelayTestCase):
    """One plaintext development relay with a metrics listener for all tests of a class, and
    members on it closed after each test. `extra_server_toml` adds [server] settings."""

    extra_server_toml = ""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.metrics_port = h.free_port()
        cls.relay = h.DevRelay(extra_server_toml=cls.extra_server_toml, metrics_toml=metrics_toml(cls.metrics_port))
        cls.binding = plaintext_binding(cls.relay.dev_origin)

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def member(self, identity=None):
        m = Member(self.relay, self.binding, identity)
        self.addCleanup(m.close)
        return m

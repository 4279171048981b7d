"""End to end: 20 good pairs relay packets while other clients of the same relay misbehave in
every way a stranger can: frames over the size limit, frames cut off by a close, unmasked
frames, invalid UTF-8 text, unknown frame kinds, relay packets with bad tags or for unknown
circuits, floods over the byte rate, clients that never read, slow request heads, garbage
instead of HTTP and abrupt resets. Every good packet arrives once and in order, the relay
keeps serving, and afterwards the connection and circuit gauges are back at zero.

The relay runs with max_message_bytes = 65536 and rate_limit_bps = 65536 (so oversized
frames and floods are cheap to make); a good member sends far less than its 64 KiB burst.
Every wait is bounded; nothing asserts a time."""

import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_client as mc  # noqa: E402
import morvi_harness as h  # noqa: E402

PAIRS = 20
ROUNDS = 10
PACKETS_PER_ROUND = 8
MAX_MESSAGE = 65536
# Each abuser repeats its misbehaviour while the good pairs run: at least twice, at most this
# often.
MAX_ABUSE_ROUNDS = 30


def frame_header(opcode, length, fin=True, masked=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if masked else 0
    if length < 126:
        return head + bytes([bit | length])
    if length < 65536:
        return head + bytes([bit | 126]) + struct.pack(">H", length)
    return head + bytes([bit | 127]) + struct.pack(">Q", length)


masked_frame = h.WebSocketClient.frame_bytes


def reset(sock):
    """Closes with a TCP reset instead of a FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def send_unless_closed(sock, data):
    """Sends `data`; False when the server closed the connection on the way (it may stop
    reading as soon as it has seen enough to refuse)."""
    try:
        sock.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False


class AbuseTest(mc.DevRelayTestCase):
    extra_server_toml = "max_connections_per_ip = 0\nmax_message_bytes = %d\nrate_limit_bps = 65536\n" % MAX_MESSAGE

    # ---- the good pairs ------------------------------------------------------------------

    def make_pair(self):
        a = mc.Member(self.relay, self.binding)
        b = mc.Member(self.relay, self.binding)
        fa, fb = a.pair_with(b, 10)
        return a, fa, b, fb

    @staticmethod
    def send_round(sender, fs, receiver, fr, label):
        """`sender` sends a burst of packets; `receiver` must get each once, in order, under its
        own tag, and `sender` an acknowledgement for each."""
        sent = [b"%s %04d " % (label, i) + os.urandom(48) for i in range(PACKETS_PER_ROUND)]
        for payload in sent:
            sender.send(mc.relay_frame(fs["circuit"], fs["key"], payload))
        for payload in sent:
            got = mc.parse_relay(receiver.client.recv_relay(10))
            assert got["payload"] == payload, "expected %r, got %r" % (payload[:12], got["payload"][:12])
            assert got["circuit"] == fr["circuit"] and got["tag"] == mc.relay_tag(fr["key"], fr["circuit"], payload)
        for _ in sent:
            sender.expect(mc.MESSAGE_ACK, 10)

    def good_pair(self, index, errors):
        try:
            a, fa, b, fb = self.make_pair()
            for r in range(ROUNDS):
                self.send_round(a, fa, b, fb, b"a%d.%d" % (index, r))
                self.send_round(b, fb, a, fa, b"b%d.%d" % (index, r))
                time.sleep(0.1)  # spread the rounds over the abuse
            a.send(mc.close_pair(fa["circuit"]))
            b.expect(mc.CIRCUIT_CLOSED, 10)
            a.close()
            b.close()
        except Exception as e:  # reported by the main thread
            errors.append("good pair %d: %r" % (index, e))

    # ---- the abusers -----------------------------------------------------------------------

    def ws(self, **kw):
        return self.relay.websocket(**kw)

    def oversized_frame(self):
        ws = self.ws()
        send_unless_closed(ws.sock, frame_header(2, MAX_MESSAGE + 1) + os.urandom(4) + b"\x02" * 64)
        assert h.closed_by_server(ws, timeout=10.0), "oversized binary frame left the connection open"
        ws.close()
        ws = self.ws()
        send_unless_closed(ws.sock, masked_frame(1, b"x" * 16385))  # one byte over the signaling cap
        assert h.closed_by_server(ws, timeout=10.0), "oversized text left the connection open"
        ws.close()

    def oversized_fragments(self):
        ws = self.ws()
        for _ in range(3):
            if not send_unless_closed(ws.sock, masked_frame(2, b"\x02" * 30000, fin=False)):
                break
        assert h.closed_by_server(ws, timeout=10.0), "a fragmented message over the limit left the connection open"
        ws.close()

    def truncated_then_close(self):
        ws = self.ws()
        ws.sock.sendall(frame_header(2, 1000) + os.urandom(4) + b"\x02" * 10)
        ws.close()
        ws = self.ws()
        ws.sock.sendall(masked_frame(2, b"\x02" + os.urandom(200))[:7])  # inside the header
        ws.close()

    def bad_masks(self):
        ws = self.ws()
        ws.sock.sendall(frame_header(2, 5, masked=False) + b"\x04hell")
        assert h.closed_by_server(ws, timeout=10.0), "an unmasked frame left the connection open"
        ws.close()

    def invalid_utf8(self):
        ws = self.ws()
        ws.sock.sendall(masked_frame(1, b'{"type":"\xc0\xaf"}'))
        assert h.closed_by_server(ws, timeout=10.0), "invalid UTF-8 text left the connection open"
        ws.close()
        ws = self.ws()
        ws.sock.sendall(masked_frame(8, struct.pack(">H", 1000) + b"\xff"))  # close reason
        assert h.closed_by_server(ws, timeout=10.0)
        ws.close()

    def unknown_kinds(self):
        ws = self.ws()
        ws.send_binary(b"\x05unknown kind")
        assert h.closed_by_server(ws, timeout=10.0), "an unknown frame type left the connection open"
        ws.close()
        ws = self.ws()
        ws.sock.sendall(masked_frame(3, b"reserved opcode"))
        assert h.closed_by_server(ws, timeout=10.0), "a reserved opcode left the connection open"
        ws.close()
        ws = self.ws()
        ws.sock.sendall(bytes([0xC2]) + masked_frame(2, b"\x02rsv1")[1:])  # RSV1 without an extension
        assert h.closed_by_server(ws, timeout=10.0), "a reserved bit left the connection open"
        ws.close()

    def bad_tags(self):
        a, fa, b, fb = self.make_pair()
        try:
            for i in range(20):
                frame = bytearray(mc.relay_frame(fa["circuit"], fa["key"], b"forged %d" % i))
                frame[19 + i % 16] ^= 0x01
                a.send(bytes(frame))
            a.send(mc.relay_frame(os.urandom(16), fa["key"], b"nowhere"))
            variant, fields = a.next(10)
            assert variant == mc.ERROR, "unknown circuit answered with %d %r" % (variant, fields)
            a.send(mc.relay_frame(fa["circuit"], fa["key"], b"genuine"))
            got = mc.parse_relay(b.client.recv_relay(10))
            assert got["payload"] == b"genuine", "a forged packet got through: %r" % got["payload"]
            a.expect(mc.MESSAGE_ACK, 10)
        finally:
            a.send(mc.close_pair(fa["circuit"]))
            b.expect(mc.CIRCUIT_CLOSED, 10)
            a.close()
            b.close()

    def flood(self):
        ws = self.ws()
        ws.send_text('{"id":"1","type":"hello","payload":{"type":"hello","data":{"supported_versions":[3]}},'
                     '"timestamp":0}')
        junk = masked_frame(2, b"\x04" + os.urandom(8191))
        ws.sock.settimeout(10)
        for _ in range(32):  # 256 KiB against a 64 KiB burst and 64 KiB/s
            ws.sock.sendall(junk)
        # A plain close: the relay still reads (and is throttled on) what was sent.
        ws.close()

    def slow_reader(self, until):
        ws = h.WebSocketClient.connect("127.0.0.1", self.relay.port, self.relay.websocket_path, 5.0,
                                       receive_buffer=4096)
        ws.sock.settimeout(10)
        for _ in range(100):
            ws.sock.sendall(masked_frame(9, os.urandom(125)))  # each answered by a Pong it never reads
        until.wait(60)
        reset(ws.sock)

    def slow_head(self, until):
        with self.relay.connect() as s:
            for byte in b"GET / HTTP/1.1\r\nHost: x\r\n":
                if until.is_set():
                    break
                try:
                    s.sendall(bytes([byte]))
                except OSError:
                    break  # cut off by the head deadline
                time.sleep(0.3)

    def resets(self):
        s = self.relay.connect()
        reset(s)
        s = self.relay.connect()
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgr")
        reset(s)
        ws = self.ws()
        ws.send_binary(b"\x02" + os.urandom(40))
        reset(ws.sock)
        m = mc.Member(self.relay, self.binding)
        m.send(mc.relay_frame(os.urandom(16), os.urandom(32), b"to nowhere"))
        reset(m.client.ws.sock)

    def garbage(self):
        with self.relay.connect() as s:
            # Not a capital letter first (a TLS record, say): routed at once, as a bad request.
            s.sendall(b"\x16" + os.urandom(511))
            answer = h.recv_all(s, 5)
        assert answer.startswith(b"HTTP/1.1 400 "), answer[:40]

    def abuser(self, name, action, good_done, errors):
        try:
            for round_ in range(MAX_ABUSE_ROUNDS):
                if round_ >= 2 and good_done.is_set():
                    break
                action()
        except Exception as e:
            errors.append("%s: %r" % (name, e))

    # ---- the test --------------------------------------------------------------------------

    def test_good_pairs_lose_nothing_while_others_misbehave(self):
        before = mc.scrape(self.metrics_port)
        errors = []
        good_done = threading.Event()
        repeated = [("oversized frame", self.oversized_frame), ("oversized fragments", self.oversized_fragments),
                    ("truncated frame", self.truncated_then_close), ("bad mask", self.bad_masks),
                    ("invalid UTF-8", self.invalid_utf8), ("unknown kind", self.unknown_kinds),
                    ("bad tag", self.bad_tags), ("flood", self.flood), ("reset", self.resets),
                    ("garbage", self.garbage)]
        repeated += [("slow reader", lambda: self.slow_reader(good_done)),
                     ("slow head", lambda: self.slow_head(good_done))]
        threads = [threading.Thread(target=self.abuser, args=(name, action, good_done, errors))
                   for name, action in repeated]
        good = [threading.Thread(target=self.good_pair, args=(i, errors)) for i in range(PAIRS)]
        for t in good + threads:
            t.start()
        for t in good:
            t.join(90)
        good_done.set()
        for t in threads:
            t.join(90)
        self.assertFalse([t for t in good + threads if t.is_alive()], "a client thread did not finish")
        self.maxDiff = None
        self.assertEqual(errors, [])

        # The relay still serves: a new pair relays a packet.
        a, fa, b, fb = self.make_pair()
        self.send_round(a, fa, b, fb, b"after")
        a.send(mc.close_pair(fa["circuit"]))
        b.expect(mc.CIRCUIT_CLOSED, 10)
        a.close()
        b.close()

        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            sample = mc.scrape(self.metrics_port)
            if (sample.get("morvi_connections_total", -1) == 0 and sample.get("morvi_circuits_total", -1) == 0
                    and sample.get("morvi_connections_created_total") == sample.get("morvi_connections_closed_total")):
                break
            time.sleep(0.2)
        self.assertEqual(sample.get("morvi_connections_total"), 0)
        self.assertEqual(sample.get("morvi_circuits_total"), 0)
        self.assertEqual(sample.get("morvi_connections_created_total"), sample.get("morvi_connections_closed_total"))
        # The abuse reached the relay's defences.
        for reason in ("oversized_frame", "unknown_frame", "rate_limit"):
            self.assertGreater(mc.rejections(sample, reason) - mc.rejections(before, reason), 0, reason)
        self.assertEqual(mc.rejections(sample, "task_panic"), 0)
        self.assertGreaterEqual(sample["morvi_relay_packets_total"] - before.get("morvi_relay_packets_total", 0),
                                PAIRS * 2 * ROUNDS * PACKETS_PER_ROUND)
        self.assertTrue(self.relay.server.proc.poll() is None, "the relay exited")
        self.assertNotIn("panicked", self.relay.server.text())


if __name__ == "__main__":
    unittest.main()

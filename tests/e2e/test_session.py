"""Client sessions on the real binary (--no-tls): request-head sniffing and routing, the exact
404 answer with the decoy off, the WebSocket upgrade on the secret path only, keepalive and
WebSocket pings, message size limits, the identification limit, and load shedding that
closes only the offending client."""

import json
import os
import re
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

DECOY_OFF = "\n[server.decoy]\nenabled = false\n"

# The built-in 404 page: status line and headers in their fixed order, the date in IMF-fixdate
# form, then the page whose last line is the Server header text.
PAGE_404 = (b"<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
            b"<center><h1>404 Not Found</h1></center>\r\n<hr><center>nginx/1.24.0</center>\r\n"
            b"</body>\r\n</html>\r\n")
ANSWER_404 = re.compile(
    re.escape(b"HTTP/1.1 404 Not Found\r\nServer: nginx/1.24.0\r\nDate: ")
    + rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
      rb"\d\d:\d\d:\d\d GMT\r\n"
    + re.escape(b"Content-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(PAGE_404)
                + PAGE_404)
    + rb"\Z")

UPGRADE = ("GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def keepalive_ping(t):
    return b"\x04" + struct.pack("<IQ", 0, t)


def ping_pong(ws, payload=b"alive", timeout=5.0):
    """Sends a WebSocket Ping and returns the payload of the Pong that answers it."""
    ws.send_frame(ws.OP_PING, payload)
    deadline = time.monotonic() + timeout
    while True:
        opcode, data, _ = ws.recv_frame(max(0.01, deadline - time.monotonic()))
        if opcode == ws.OP_PONG:
            return data


class RequestRouting(h.RelayTestCase):
    """The client port before the WebSocket, decoy switched off."""

    def setUp(self):
        self.relay = h.DevRelay(extra_toml=DECOY_OFF)

    def tearDown(self):
        self.relay.close()

    def request(self, data):
        with self.relay.connect() as s:
            s.sendall(data)
            return h.recv_all(s, 5.0)

    def test_plain_get_gets_the_exact_404_answer(self):
        answer = self.request(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertRegex(answer, ANSWER_404)

    def test_any_method_gets_the_404_page_with_its_body(self):
        self.assertRegex(self.request(b"HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n"), ANSWER_404)

    def test_upgrade_on_another_path_is_refused_with_the_404_answer(self):
        answer = self.request(UPGRADE.format(path="/other").encode())
        self.assertRegex(answer, ANSWER_404)

    def test_a_head_not_starting_with_a_capital_letter_is_routed_after_one_read(self):
        with self.relay.connect() as s:
            s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # a TLS ClientHello's start
            started = time.monotonic()
            answer = h.recv_all(s, 4.0)
        self.assertRegex(answer, ANSWER_404)
        self.assertLess(time.monotonic() - started, 2.0)

    def test_head_of_8191_bytes_waits_and_8192_bytes_is_routed(self):
        head = b"GET / HTTP/1.1\r\nX-Fill: " + b"a" * (8191 - 24)
        self.assertEqual(len(head), 8191)
        with self.relay.connect() as s:
            s.sendall(head)
            s.settimeout(1.0)
            with self.assertRaises(socket.timeout):
                s.recv(1)  # still reading: no answer, no close
            s.sendall(b"a")
            self.assertRegex(h.recv_all(s, 5.0), ANSWER_404)

    def test_head_is_cut_five_seconds_after_the_start(self):
        with self.relay.connect() as s:
            started = time.monotonic()
            s.sendall(b"GET / HTTP/1.1\r\n")
            s.settimeout(0.4)
            answer = b""
            ended = None
            # One byte every 0.4 s: every read is quick, only the whole head is late.
            while time.monotonic() - started < 9.0:
                try:
                    s.sendall(b"X")
                    chunk = s.recv(4096)
                except socket.timeout:
                    continue
                except (ConnectionResetError, BrokenPipeError):
                    ended = time.monotonic()
                    break
                if not chunk:
                    ended = time.monotonic()
                    break
                answer += chunk
        self.assertIsNotNone(ended, "the server never closed the slow head")
        self.assertEqual(answer, b"")
        self.assertGreater(ended - started, 4.5)
        self.assertLess(ended - started, 7.0)

    def test_a_client_closing_at_once_leaves_the_server_serving(self):
        s = self.relay.connect()
        s.close()
        self.assertRegex(self.request(b"GET / HTTP/1.1\r\n\r\n"), ANSWER_404)


class DecoyRouting(h.RelayTestCase):
    """With the decoy on, an upgrade for any other path gets an ordinary web answer."""

    def setUp(self):
        self.relay = h.DevRelay()

    def tearDown(self):
        self.relay.close()

    def test_upgrade_on_another_path_gets_a_decoy_answer(self):
        with self.relay.connect() as s:
            s.sendall(UPGRADE.format(path="/ws2").encode())
            answer = h.recv_all(s, 5.0)
        self.assertTrue(answer.startswith(b"HTTP/1.1 "), answer[:100])
        self.assertFalse(answer.startswith(b"HTTP/1.1 101"))
        head = answer.split(b"\r\n\r\n", 1)[0]
        self.assertIn(b"\r\nServer: nginx/1.24.0\r\n", head + b"\r\n")
        self.assertIn(b"\r\nConnection: close", head)
        self.assertNotIn(b"Sec-WebSocket-Accept", head)


class WebSocketSession(h.RelayTestCase):
    def setUp(self):
        self.relay = h.DevRelay(extra_toml=DECOY_OFF)
        self.ws = self.relay.websocket()

    def tearDown(self):
        self.ws.close()
        self.relay.close()

    def test_upgrade_answer_on_the_secret_path(self):
        # RFC 6455's sample key gives the sample accept value.
        with self.relay.connect() as s:
            s.sendall(UPGRADE.format(path="/ws").encode())
            s.settimeout(5.0)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
        self.assertEqual(head, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")

    def test_keepalive_ping_is_answered_with_a_pong(self):
        for t in (0, 0x0102030405060708):
            self.ws.send_binary(keepalive_ping(t))
            opcode, data = self.ws.recv_message()
            now = int(time.time())
            self.assertEqual(opcode, self.ws.OP_BINARY)
            self.assertEqual(len(data), 21)
            self.assertEqual(data[:13], b"\x04" + struct.pack("<IQ", 1, t))
            (answered_at,) = struct.unpack("<Q", data[13:])
            self.assertLessEqual(abs(now - answered_at), 5)

    def test_websocket_ping_is_answered_with_the_same_payload(self):
        for payload in (b"", b"abc", bytes(range(125))):
            self.assertEqual(ping_pong(self.ws, payload), payload)

    def test_unknown_frame_type_gets_a_close(self):
        self.ws.send_binary(b"\x05\x00\x01")
        opcode, payload = self.ws.recv_message()
        self.assertEqual((opcode, payload), (self.ws.OP_CLOSE, b""))
        with self.assertRaises(h.WebSocketClosed):
            self.ws.recv_frame(5.0)

    def test_malformed_messages_keep_the_connection(self):
        self.ws.send_text("{not json")
        self.ws.send_binary(b"")
        self.ws.send_binary(b"\x04\x07")  # a keepalive frame cut short
        self.assertEqual(ping_pong(self.ws), b"alive")


class ClientClose(h.RelayTestCase):
    """A client's Close ends its connection on the normal close path, whichever registered status
    code it carries (1012 service restart, 1013 try again later, 1014 bad gateway included)."""

    def setUp(self):
        self.relay = h.DevRelay(extra_toml=DECOY_OFF, args=("--log-level", "info,morvi_server::signaling=trace"))

    def tearDown(self):
        self.relay.close()

    def test_registered_close_codes_are_ordinary_closes(self):
        closed = re.compile(r"TRACE morvi_server::signaling: Client [0-9a-f]{8} closed connection")
        for n, code in enumerate((1000, 1001, 1012, 1013, 1014, 4000), start=1):
            with self.subTest(code=code):
                ws = self.relay.websocket()
                try:
                    ws.send_frame(ws.OP_CLOSE, struct.pack(">H", code) + b"bye")
                    self.assertTrue(h.closed_by_server(ws))
                finally:
                    ws.close()
                self.relay.server.wait_for_output("\0never", 0.3)  # collects what the server wrote
                self.assertEqual(len(closed.findall(self.relay.server.text())), n)
        self.assertNotIn("invalid close code", self.relay.server.text())


class MessageLimits(h.RelayTestCase):
    def setUp(self):
        self.relay = h.DevRelay(extra_server_toml="max_message_bytes = 65536\n", extra_toml=DECOY_OFF)

    def tearDown(self):
        self.relay.close()

    def check(self, send, stays_open):
        ws = self.relay.websocket()
        try:
            send(ws)
            if stays_open:
                self.assertEqual(ping_pong(ws), b"alive")
            else:
                self.assertTrue(h.closed_by_server(ws))
        finally:
            ws.close()

    def test_binary_message_of_max_message_bytes_is_accepted(self):
        self.check(lambda ws: ws.send_binary(b"\x02" + b"\x00" * 65535), stays_open=True)

    def test_binary_message_over_max_message_bytes_closes_the_connection(self):
        self.check(lambda ws: ws.send_binary(b"\x02" + b"\x00" * 65536), stays_open=False)

    def test_fragmented_message_over_max_message_bytes_closes_the_connection(self):
        def send(ws):
            ws.send_frame(ws.OP_BINARY, b"\x02" + b"\x00" * 40000, fin=False)
            ws.send_frame(0, b"\x00" * 30000, fin=True)
        self.check(send, stays_open=False)

    def test_signaling_text_limit(self):
        self.check(lambda ws: ws.send_text(b"x" * 16384), stays_open=True)
        self.check(lambda ws: ws.send_text(b"x" * 16385), stays_open=False)

    def test_signaling_frame_limit(self):
        self.check(lambda ws: ws.send_binary(b"\x01" + b"x" * 16384), stays_open=True)
        self.check(lambda ws: ws.send_binary(b"\x01" + b"x" * 16385), stays_open=False)


class IdentificationLimit(h.RelayTestCase):
    def setUp(self):
        self.relay = h.DevRelay(extra_server_toml="identification_timeout_secs = 1\n", extra_toml=DECOY_OFF)

    def tearDown(self):
        self.relay.close()

    def test_a_client_that_never_publishes_is_closed(self):
        ws = self.relay.websocket()
        started = time.monotonic()
        try:
            # Keepalive pings count as activity but not as identification.
            closed = False
            while time.monotonic() - started < 6.0 and not closed:
                ws.send_binary(keepalive_ping(1))
                try:
                    opcode, _ = ws.recv_message(timeout=0.3)
                    closed = opcode == ws.OP_CLOSE
                except socket.timeout:
                    pass
                except (h.WebSocketClosed, ConnectionResetError, BrokenPipeError):
                    closed = True
            elapsed = time.monotonic() - started
        finally:
            ws.close()
        self.assertTrue(closed)
        self.assertGreater(elapsed, 0.9)
        self.assertLess(elapsed, 4.0)


class IdentificationLimitUnderLoad(h.RelayTestCase):
    """A client that never publishes is closed at identification_timeout_secs even while it keeps
    the relay's signaling handlers busy, request after request, with the byte-rate limit raised so
    far that no throttling pause ever comes between two of its requests."""

    def flood(self, kind):
        import morvi_client as mc
        metrics_port = h.free_port()
        relay = h.DevRelay(extra_server_toml="identification_timeout_secs = 2\nrate_limit_bps = 1073741824\n",
                           extra_toml=DECOY_OFF, metrics_toml=mc.metrics_toml(metrics_port))
        self.addCleanup(relay.close)
        before = mc.scrape(metrics_port)
        ws = relay.websocket()
        self.addCleanup(ws.close)
        started = time.monotonic()
        ended = []

        def read_until_closed():
            # Takes the answers as fast as they come, so the relay never finds a slow reader.
            ws.sock.settimeout(10.0)
            try:
                while ws.sock.recv(1 << 16):
                    pass
            except OSError:
                pass
            ended.append(time.monotonic() - started)

        def send_requests():
            message = json.dumps({"id": "r", "type": kind, "payload": {"type": kind, "data": None},
                                  "timestamp": int(time.time())}, separators=(",", ":"))
            batch = h.WebSocketClient.frame_bytes(h.WebSocketClient.OP_TEXT, message.encode()) * 200
            try:
                while not ended and time.monotonic() - started < 8.0:
                    ws.sock.sendall(batch)
            except OSError:
                pass  # closed by the relay

        reader = threading.Thread(target=read_until_closed)
        sender = threading.Thread(target=send_requests)
        reader.start()
        sender.start()
        reader.join(12.0)
        sender.join(12.0)
        self.assertTrue(ended, "the relay never closed the client")
        # Closed at the limit (the first handler to finish after 2 s), not at a later timer tick.
        self.assertGreater(ended[0], 1.9)
        self.assertLess(ended[0], 3.5)
        after = mc.scrape(metrics_port)
        self.assertEqual(mc.rejections(after, "identification_timeout") - mc.rejections(before, "identification_timeout"), 1)
        self.assertEqual(mc.rejections(after, "slow_consumer") - mc.rejections(before, "slow_consumer"), 0)

    def test_a_client_flooding_ping_requests_is_closed_at_the_limit(self):
        self.flood("ping")

    def test_a_client_flooding_debug_log_requests_is_closed_at_the_limit(self):
        self.flood("debug_log")


class ReadsAcrossTheTick(h.RelayTestCase):
    """The read loop's periodic checks never cost a byte that was already read: a message
    fragmented into thousands of frames that keep arriving across several checks (every 2 s
    here) is read whole and answered."""

    def setUp(self):
        self.relay = h.DevRelay(extra_server_toml="identification_timeout_secs = 2\n", extra_toml=DECOY_OFF)

    def tearDown(self):
        self.relay.close()

    def test_a_message_streamed_across_checks_arrives_whole(self):
        import morvi_client as mc
        member = mc.Member(self.relay, mc.plaintext_binding(self.relay.dev_origin))  # published: stays
        ws = member.client.ws
        try:
            ping = keepalive_ping(0x0102030405060708)
            ws.send_frame(ws.OP_BINARY, ping[:5], fin=False)
            started = time.monotonic()
            frames = 0
            # Empty continuation frames streamed for 4.5 s, about 12 MB/s: a read is nearly
            # always under way, so some end exactly as a check runs, at every point of a frame.
            # (Far faster, the bytes read into one unfinished message would outgrow the
            # relay-wide buffer budget, which rightly sheds such a client.)
            # An empty continuation frame without FIN: opcode 0, masked, length 0, the mask.
            empty_continuation = b"\x00\x80\x11\x22\x33\x44"
            while time.monotonic() - started < 4.5:
                ws.sock.sendall(empty_continuation * 997)
                frames += 997
                time.sleep(0.0005)
            ws.send_frame(0x0, ping[5:], fin=True)
            deadline = time.monotonic() + 5
            pong = None
            while pong is None and time.monotonic() < deadline:
                opcode, payload = ws.recv_message(timeout=max(0.01, deadline - time.monotonic()))
                self.assertNotEqual(opcode, ws.OP_CLOSE, "closed after %d frames" % frames)
                if payload[:1] == b"\x04":
                    pong = payload
            self.assertIsNotNone(pong)
            self.assertEqual(pong[:13], b"\x04\x01\x00\x00\x00" + struct.pack("<Q", 0x0102030405060708))
        finally:
            member.close()


def raw_websocket(port, rcvbuf=None):
    """A WebSocket connection on a socket whose receive buffer is set before connecting."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5.0)
    s.connect(("127.0.0.1", port))
    s.sendall(UPGRADE.format(path="/ws").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise ConnectionError("upgrade refused")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise ConnectionError("upgrade refused: %r" % head)
    return h.WebSocketClient(s)


class LoadShedding(h.RelayTestCase):
    """A client that stops reading, or one whose buffers outgrow the relay-wide budget, is
    closed; the other clients go on."""

    def start(self, toml):
        self.relay = h.DevRelay(extra_server_toml=toml, extra_toml=DECOY_OFF, args=("--log-level", "debug"))

    def tearDown(self):
        self.relay.close()

    def test_slow_reader_is_closed_and_others_go_on(self):
        # Identification is not what ends it here.
        self.start("rate_limit_bps = 1073741824\nidentification_timeout_secs = 300\n")
        other = self.relay.websocket()
        slow = raw_websocket(self.relay.port, rcvbuf=4096)
        batch = slow.frame_bytes(slow.OP_PING, b"p" * 125) * 200
        try:
            # Pings whose Pongs the slow client never reads: its socket fills, then its
            # queue, and the relay stops reading from it. Once its socket has taken nothing
            # for the writer's whole time budget (30 s), the relay closes it.
            closed = False
            sent = 0
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and sent < 400_000:
                try:
                    slow.sock.settimeout(2.0)
                    slow.sock.sendall(batch)
                    sent += 200
                except (ConnectionResetError, BrokenPipeError):
                    closed = True
                    break
                except socket.timeout:
                    break  # the relay no longer reads from it
            self.assertLess(sent, 400_000, "the relay kept reading from a client that reads nothing")
            self.assertTrue(closed or self.relay.server.wait_for_output("Peer stopped reading", timeout=45.0),
                            "the slow reader was not closed after %d pings" % sent)
            self.assertEqual(ping_pong(other), b"alive")
            self.assertTrue(h.closed_by_server(slow, timeout=10.0))
        finally:
            other.close()
            slow.close()

    def test_buffer_budget_sheds_the_heaviest_client_only(self):
        self.start("max_message_bytes = 65536\nbuffer_budget_bytes = 65536\nmax_connections_per_ip = 0\n"
                   "max_connections_per_ipv6_48 = 0\n")
        heavy = self.relay.websocket()
        light = self.relay.websocket()
        try:
            heavy.send_binary(b"\x02" + b"\x00" * 39999)  # holds a 40000-byte read buffer
            self.assertEqual(ping_pong(heavy), b"alive")
            light.send_binary(b"\x02" + b"\x00" * 29999)  # together above the budget
            self.assertTrue(h.closed_by_server(heavy))
            self.assertEqual(ping_pong(light), b"alive")
        finally:
            heavy.close()
            light.close()


if __name__ == "__main__":
    unittest.main()

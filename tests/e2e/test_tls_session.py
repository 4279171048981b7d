"""Sessions over TLS on the real binary: the secret WebSocket upgrade reaches the session
(a keepalive ping is answered), and anything else gets the decoy, through Python's ssl module.
Every connection the relay ends gets a close_notify after its last record. Connections the
relay ends early still carry their session tickets, and a client that stops sending without
close_notify is answered as over plaintext."""

import os
import socket
import ssl
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

KEEPALIVE = 0x04


class WebSocketOverTls(h.RelayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = h.TlsRelay(websocket_path="/secret-upgrade-path")

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def test_keepalive_ping_is_answered(self):
        ws = self.relay.websocket()
        try:
            for sent_time in (1, int(time.time()), 2**64 - 1):
                ping = bytes([KEEPALIVE]) + struct.pack("<IQ", 0, sent_time)
                ws.send_binary(ping)
                opcode, payload = ws.recv_message(timeout=5)
                self.assertEqual(opcode, ws.OP_BINARY)
                self.assertEqual(len(payload), 21)
                self.assertEqual(payload[0], KEEPALIVE)
                index, echo, server_time = struct.unpack("<IQQ", payload[1:])
                self.assertEqual(index, 1)  # Pong
                self.assertEqual(echo, sent_time)
                self.assertLess(abs(server_time - time.time()), 60)
        finally:
            ws.close()

    def test_other_paths_get_the_decoy_over_tls(self):
        with self.relay.connect_tls() as sock:
            sock.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answer = h.recv_all(sock)
        self.assertTrue(answer.startswith(b"HTTP/1.1 "), answer[:100])
        self.assertIn(b"connection: close", answer.lower())

    def read_to_clean_end(self, tls):
        """What `tls` (an ssl socket) reads until the relay's close_notify; fails when the
        stream ends without one."""
        tls.suppress_ragged_eofs = False
        tls.settimeout(5)
        data = b""
        for _ in range(1000):
            try:
                chunk = tls.recv(65536)
            except ssl.SSLEOFError:
                self.fail("the relay ended the connection without close_notify")
            if not chunk:
                return data
            data += chunk
        self.fail("the relay did not end the connection")

    def test_the_decoy_answer_ends_with_close_notify(self):
        for request in (b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n",
                        b"GET /secret-upgrade-path HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                        b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n"):  # a refused upgrade
            with self.subTest(request=request.split(b"\r\n")[0]), self.relay.connect_tls() as sock:
                sock.sendall(request)
                answer = self.read_to_clean_end(sock)
                self.assertTrue(answer.startswith(b"HTTP/1.1 "), answer[:100])

    def test_a_session_the_relay_closes_ends_with_close_notify(self):
        ws = self.relay.websocket()
        try:
            # An unmasked client frame breaks RFC 6455: the relay answers with a Close frame
            # and ends the connection.
            ws.sock.sendall(bytes([0x82, 0x02]) + b"no")
            rest = self.read_to_clean_end(ws.sock)
        finally:
            ws.close()
        frames = h.take_server_frames(bytearray(ws.buffer + rest))
        self.assertEqual(frames[-1][0], ws.OP_CLOSE, frames)

    def test_upgrade_on_another_path_is_not_a_websocket(self):
        with self.assertRaises(ConnectionError):
            h.WebSocketClient.connect("127.0.0.1", self.relay.port, "/ws", 5,
                                      ssl_context=self.relay.client_context())


class TlsThroughMemory:
    """A TLS client over a plain socket through memory BIOs: the test sees the raw records the
    relay sends, and can half-close TCP without close_notify and still read the answer."""

    def __init__(self, sock, context, timeout=5.0):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing)
        sock.settimeout(timeout)
        for _ in range(100):
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._send_pending()
                data = sock.recv(65536)
                if not data:
                    raise ConnectionError("closed during the handshake")
                self.incoming.write(data)
        self._send_pending()  # the client's Finished

    def _send_pending(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def send(self, plaintext):
        self.tls.write(plaintext)
        self._send_pending()

    def records_until_close(self, timeout):
        """The relay's records (content type, length) until it closes the connection; None
        when it is still open after `timeout` seconds."""
        raw = b""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                break
            if not chunk:
                break
            raw += chunk
        self.incoming.write(raw)
        self.incoming.write_eof()
        records = []
        while len(raw) >= 5:
            length = struct.unpack(">H", raw[3:5])[0]
            records.append((raw[0], length))
            raw = raw[5 + length:]
        return records

    def plaintext(self):
        """What the records received so far carried; stops at their end or at an alert, and
        records how they ended in `end` ("close_notify" or the error's name)."""
        out = b""
        self.end = None
        for _ in range(1000):
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLError as e:
                self.end = type(e).__name__
                break
            if not chunk:  # read gives b"" for a close_notify only
                self.end = "close_notify"
                break
            out += chunk
        return out


class EarlyEndsOverTls(h.RelayTestCase):
    """Connections that end before a whole request head arrived."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = h.TlsRelay(log_level="morvi_server=debug,info")
        cls.plain = h.DevRelay()

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        cls.plain.close()

    # A client that completes the handshake and sends nothing is dropped at the head deadline
    # (5 s) without an answer; its two session tickets still reach it first, and one resumes.
    def test_a_silent_client_gets_its_tickets_before_it_is_dropped(self):
        context = self.relay.client_context()
        client = TlsThroughMemory(self.relay.connect(timeout=10), context)
        try:
            records = client.records_until_close(timeout=15)
        finally:
            client.sock.close()
        self.assertIsNotNone(records, "the relay did not drop the silent connection")
        # TLS 1.3 hides the real types: one record of application data per ticket, then the
        # close_notify (a 2-byte alert, its type byte and a 16-byte tag), nothing else.
        self.assertEqual([kind for kind, _ in records], [23, 23, 23], records)
        self.assertEqual(records[-1][1], 19, records)
        self.assertEqual(client.plaintext(), b"")
        self.assertEqual(client.end, "close_notify")
        self.assertTrue(client.tls.session.has_ticket)
        with context.wrap_socket(self.relay.connect(), session=client.tls.session) as again:
            self.assertTrue(again.session_reused)

    # Part of a request head, then the client's half of TCP closed (no close_notify over TLS):
    # the head is routed as it is, on both transports alike.
    def test_a_partial_head_then_a_half_close_gets_the_same_answer_on_both_transports(self):
        partial = b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n"
        with self.plain.connect() as sock:
            sock.sendall(partial)
            sock.shutdown(socket.SHUT_WR)
            plain_answer = h.recv_all(sock)
        self.assertTrue(plain_answer.startswith(b"HTTP/1.1 400 "), plain_answer[:100])

        client = TlsThroughMemory(self.relay.connect(), self.relay.client_context())
        try:
            client.send(partial)
            client.sock.shutdown(socket.SHUT_WR)
            records = client.records_until_close(timeout=10)
        finally:
            client.sock.close()
        self.assertIsNotNone(records, "the relay did not close the connection")
        tls_answer = client.plaintext()
        self.assertEqual(tls_answer.split(b"\r\n")[0], plain_answer.split(b"\r\n")[0], tls_answer[:100])
        self.assertNotIn("TLS connection error", self.relay.server.text())


PROXY_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def proxy_v2(command, family=0x00, block=b""):
    return PROXY_SIGNATURE + bytes([0x20 | command, family]) + struct.pack(">H", len(block)) + block


class ProxyProtocolBeforeTls(h.RelayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = h.TlsRelay(
            extra_server_toml="proxy_protocol = true\nmax_connections_per_ip = 0\nmax_connections_per_ipv6_48 = 0\n",
            log_level="morvi_server=debug,morvi_server::tls=debug,info")

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def decoy_through(self, header):
        sock = self.relay.connect()
        sock.sendall(header)
        with self.relay.client_context().wrap_socket(sock) as tls:
            tls.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            return h.recv_all(tls)

    def test_header_then_tls(self):
        source = bytes([192, 0, 2, 7]) + bytes([127, 0, 0, 1]) + struct.pack(">HH", 40000, 443)
        for name, header in (("local", proxy_v2(0)), ("proxy ipv4", proxy_v2(1, 0x11, source))):
            with self.subTest(header=name):
                answer = self.decoy_through(header)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:100])

    def test_tls_without_the_header_is_refused(self):
        sock = self.relay.connect()
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            with self.relay.client_context().wrap_socket(sock) as tls:
                tls.recv(1)
        sock.close()
        self.assertTrue(self.relay.server.wait_for_output(
            "Refused a connection: no PROXY protocol v2 signature", 5), self.relay.server.text())


if __name__ == "__main__":
    unittest.main()

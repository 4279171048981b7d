"""Sessions over TLS on the real binary: the secret WebSocket upgrade reaches the session
(a keepalive ping is answered), and anything else gets the decoy, through Python's ssl module."""

import os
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

    def test_upgrade_on_another_path_is_not_a_websocket(self):
        with self.assertRaises(ConnectionError):
            h.WebSocketClient.connect("127.0.0.1", self.relay.port, "/ws", 5,
                                      ssl_context=self.relay.client_context())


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

"""The relay behind a PROXY protocol v2 front end, as its log shows it: a connection's lines name
the client the header gives (address and port), with the front end's own end of the connection
beside it, only with log_client_ips on; a front end that sends no header is warned about at
WARN, at most once a minute, with the count of refused connections."""

import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

PROXY_CONFIG = "proxy_protocol = true\nmax_connections_per_ip = 0\nmax_connections_per_ipv6_48 = 0\n"
SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"

# (name, family byte, source address bytes, destination address bytes, as the log writes the source)
SOURCES = (
    ("ipv4", 0x11, socket.inet_pton(socket.AF_INET, "198.51.100.23"), socket.inet_pton(socket.AF_INET, "127.0.0.1"),
     "198.51.100.23:50001"),
    ("ipv6", 0x21, socket.inet_pton(socket.AF_INET6, "2001:db8::17"), socket.inet_pton(socket.AF_INET6, "::1"),
     "[2001:db8::17]:50001"),
)


def proxy_header(family, source, destination, source_port=50001, destination_port=443):
    block = source + destination + struct.pack(">HH", source_port, destination_port)
    return SIGNATURE + bytes([0x21, family]) + struct.pack(">H", len(block)) + block


def decoy_request(relay, prefix):
    """Sends `prefix` and a request on a new connection; returns the connection's local address
    (the front end's end of it) once the relay has answered or closed."""
    with relay.connect() as sock:
        sock.sendall(prefix + b"GET / HTTP/1.1\r\nHost: relay.example\r\n\r\n")
        h.recv_all(sock)
        return "%s:%d" % sock.getsockname()[:2]


class ClientAddressesLogged(h.RelayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = h.DevRelay(extra_server_toml=PROXY_CONFIG, extra_toml="\n[server.logging]\nlog_client_ips = true\n",
                               args=("--log-level", "debug"))

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def test_the_header_source_and_the_front_end_are_in_the_connection_line(self):
        for name, family, source, destination, logged in SOURCES:
            with self.subTest(source=name):
                front_end = decoy_request(self.relay, proxy_header(family, source, destination))
                line = "New connection from %s via front end %s" % (logged, front_end)
                self.assertTrue(self.relay.server.wait_for_output(line, 5), self.relay.server.text())

    def test_a_header_without_a_client_leaves_the_front_end_alone(self):
        front_end = decoy_request(self.relay, SIGNATURE + bytes([0x20, 0x00, 0, 0]))
        self.assertTrue(self.relay.server.wait_for_output("New connection from %s\n" % front_end, 5),
                        self.relay.server.text())


class ClientAddressesRedacted(h.RelayTestCase):
    """log_client_ips off (the default), connection lines at DEBUG, everything else at the
    default level."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = h.DevRelay(extra_server_toml=PROXY_CONFIG,
                               args=("--log-level", "info,morvi_server::signaling=debug"))

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def warnings(self):
        return [line for line in self.relay.server.text().splitlines()
                if " WARN " in line and "without a PROXY protocol v2 header" in line]

    def test_the_header_source_is_not_in_the_log(self):
        for name, family, source, destination, logged in SOURCES:
            with self.subTest(source=name):
                before = self.relay.server.text().count("New connection from <redacted>\n")
                decoy_request(self.relay, proxy_header(family, source, destination))
                deadline = time.monotonic() + 5
                while self.relay.server.text().count("New connection from <redacted>\n") == before:
                    self.assertLess(time.monotonic(), deadline, self.relay.server.text())
                    time.sleep(0.05)
        text = self.relay.server.text()
        for address in ("198.51.100.23", "2001:db8::17"):
            self.assertNotIn(address, text)

    def test_a_front_end_that_sends_no_header_is_warned_about_once_a_minute(self):
        # Connections that end before any header byte (a front end's bare TCP check) are no
        # sign of a missing header.
        for _ in range(3):
            with self.relay.connect():
                pass
        time.sleep(0.5)
        self.assertEqual(self.warnings(), [], self.relay.server.text())
        # Requests straight to the relay: each is refused; one WARN says so, the rest are counted
        # for the next one, a minute later at the earliest.
        for prefix in (b"", b"", b"PROXY TCP4 198.51.100.23 127.0.0.1 50001 443\r\n"):
            decoy_request(self.relay, prefix)
        self.assertTrue(self.relay.server.wait_for_output("without a PROXY protocol v2 header", 5),
                        self.relay.server.text())
        time.sleep(0.5)
        warnings = self.warnings()
        self.assertEqual(len(warnings), 1, self.relay.server.text())
        self.assertIn("Refused 1 connection without a PROXY protocol v2 header (latest: no PROXY protocol v2 "
                      "signature; counted since the last of these warnings, which come at most once a minute): "
                      "with proxy_protocol = true the front end must begin every connection with one", warnings[0])


if __name__ == "__main__":
    unittest.main()

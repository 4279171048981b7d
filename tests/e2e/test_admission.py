"""Admission on the real binary: with max_connections 1 a second simultaneous connection is
closed at once, and a new one is admitted after the first has gone."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402


def closed_within(sock, seconds):
    """True when the server closes `sock` (EOF or reset) within `seconds`."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


class ConnectionCap(h.RelayTestCase):
    def setUp(self):
        self.relay = h.DevRelay(extra_server_toml="max_connections = 1\nmax_connections_per_ip = 0\nmax_connections_per_ipv6_48 = 0\n")

    def tearDown(self):
        self.relay.close()

    def test_second_connection_is_closed_at_once(self):
        first = self.relay.connect()
        try:
            time.sleep(0.2)  # let the accept loop admit the first one
            second = self.relay.connect()
            self.assertTrue(closed_within(second, 2.0))
            second.close()
            # The first is still being served (it has sent nothing yet).
            self.assertFalse(closed_within(first, 0.3))
        finally:
            first.close()
        # Its permit is released when its task ends; then a new connection is admitted.
        deadline = time.monotonic() + 10
        admitted = False
        while time.monotonic() < deadline and not admitted:
            third = self.relay.connect()
            admitted = not closed_within(third, 0.3)
            third.close()
            if not admitted:
                time.sleep(0.2)
        self.assertTrue(admitted)


if __name__ == "__main__":
    unittest.main()

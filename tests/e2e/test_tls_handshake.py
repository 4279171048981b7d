"""TLS on the real binary in static-certificate mode, seen by independent clients: the openssl
command for versions, groups, suites, tickets and resumption; hand-written ClientHellos for
the hybrid group's error and retry paths; and a client that never finishes its handshake."""

import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

HTTP_GET = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"

GROUP_X25519MLKEM768 = 0x11EC
GROUP_X25519 = 0x001D
GROUP_SECP256R1 = 0x0017
GROUP_SECP521R1 = 0x0019
GROUP_GREASE = 0x3A3A
# SHA-256 of "HelloRetryRequest": the random of a ServerHello that is a retry request.
HRR_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")
ALERT_ILLEGAL_PARAMETER = 47
ALERT_HANDSHAKE_FAILURE = 40
ALERT_DECODE_ERROR = 50


def extension(kind, body):
    return struct.pack(">HH", kind, len(body)) + body


def client_hello(groups, key_shares):
    """A TLS 1.3 ClientHello record offering the three AEAD suites, `groups` (code points) and
    `key_shares` ((group, share bytes) pairs)."""
    suites = struct.pack(">HHH", 0x1301, 0x1302, 0x1303)
    shares = b"".join(struct.pack(">HH", g, len(k)) + k for g, k in key_shares)
    extensions = b"".join([
        extension(0x002B, bytes([2]) + struct.pack(">H", 0x0304)),  # supported_versions: TLS 1.3
        extension(0x000A, struct.pack(">H", 2 * len(groups)) + b"".join(struct.pack(">H", g) for g in groups)),
        extension(0x0033, struct.pack(">H", len(shares)) + shares),
        # signature_algorithms: ecdsa_secp256r1_sha256, rsa_pss_rsae_sha256, ed25519
        extension(0x000D, struct.pack(">HHHH", 6, 0x0403, 0x0804, 0x0807)),
    ])
    body = (struct.pack(">H", 0x0303) + os.urandom(32) + bytes([32]) + os.urandom(32) +
            struct.pack(">H", len(suites)) + suites + bytes([1, 0]) +
            struct.pack(">H", len(extensions)) + extensions)
    handshake = bytes([1]) + len(body).to_bytes(3, "big") + body
    return bytes([22, 3, 1]) + struct.pack(">H", len(handshake)) + handshake


def hybrid_share():
    """A well-formed X25519MLKEM768 client share: an ML-KEM-768 encapsulation key (768
    coefficients below 3329, 12 bits each, little-endian, then a 32-byte seed) and 32 random
    bytes as the X25519 key."""
    packed = bytearray()
    for _ in range(384):
        a, b = (int.from_bytes(os.urandom(2), "little") % 3329 for _ in range(2))
        packed += bytes([a & 0xFF, (a >> 8) | ((b & 0x0F) << 4), b >> 4])
    return bytes(packed) + os.urandom(32) + os.urandom(32)


# The base point of secp256r1 (SEC 2), uncompressed: a valid P-256 share.
P256_GENERATOR = bytes.fromhex(
    "04" "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")


def read_record(sock, timeout=5.0):
    """(content type, fragment) of the server's next record, or None when it closed."""
    sock.settimeout(timeout)
    data = b""
    while len(data) < 5 or len(data) < 5 + struct.unpack(">H", data[3:5])[0]:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    length = struct.unpack(">H", data[3:5])[0]
    return data[0], data[5:5 + length]


def server_hello_extensions(fragment):
    """(random, {extension type: body}) of a ServerHello handshake message."""
    assert fragment[0] == 2, "not a ServerHello"
    body = fragment[4:]
    random = body[2:34]
    session_id_length = body[34]
    pos = 35 + session_id_length + 3  # cipher suite, compression
    total = struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2
    end = pos + total
    found = {}
    while pos < end:
        kind, length = struct.unpack(">HH", body[pos:pos + 4])
        found[kind] = body[pos + 4:pos + 4 + length]
        pos += 4 + length
    return random, found


class SharedTlsRelay(h.RelayTestCase):
    """One TLS relay with the default settings for all tests of a class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = h.TlsRelay()

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()


class OpensslClient(SharedTlsRelay):
    """One relay with tickets on (the default) for every openssl check."""

    def brief(self, *args):
        return self.relay.s_client("-brief", *args)

    def test_tls_1_2_is_refused(self):
        for args in (["-tls1_2"], ["-tls1_1"], ["-no_tls1_3"]):
            with self.subTest(args=args):
                status, out = self.brief(*args)
                self.assertNotEqual(status, 0, out)
                self.assertNotIn("CONNECTION ESTABLISHED", out)
                self.assertIn("alert protocol version", out)

    def test_accepted_groups(self):
        for group, temp_key in (("X25519", "Server Temp Key: X25519"), ("P-256", "prime256v1"),
                                ("P-384", "secp384r1")):
            with self.subTest(group=group):
                status, out = self.brief("-groups", group)
                self.assertEqual(status, 0, out)
                self.assertIn("Protocol version: TLSv1.3", out)
                self.assertIn(temp_key, out)

    def test_refused_groups(self):
        for group in ("P-521", "X448", "ffdhe2048", "ffdhe3072", "X448:P-521"):
            with self.subTest(group=group):
                status, out = self.brief("-groups", group)
                self.assertNotEqual(status, 0, out)
                self.assertNotIn("CONNECTION ESTABLISHED", out)
                self.assertIn("alert handshake failure", out)

    def test_a_client_preferring_a_refused_group_falls_back_to_a_shared_one(self):
        # The server retries with X25519 (HelloRetryRequest) instead of failing.
        status, out = self.brief("-groups", "P-521:X25519")
        self.assertEqual(status, 0, out)
        self.assertIn("Server Temp Key: X25519", out)

    def test_each_suite_is_negotiated_alone(self):
        for suite in ("TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"):
            with self.subTest(suite=suite):
                status, out = self.brief("-ciphersuites", suite)
                self.assertEqual(status, 0, out)
                self.assertIn("Ciphersuite: " + suite, out)

    def test_two_tickets_and_resumption(self):
        session = os.path.join(self.relay.dir, "session.pem")
        # The decoy closes after its answer, so s_client's exit status says nothing here.
        _, out = self.relay.s_client("-ign_eof", "-sess_out", session, stdin=HTTP_GET)
        self.assertIn("New, TLSv1.3", out)
        self.assertEqual(out.count("Post-Handshake New Session Ticket arrived"), 2, out)
        self.assertIn("HTTP/1.1 200 OK", out)  # the decoy answered over TLS
        _, out = self.relay.s_client("-ign_eof", "-sess_in", session, stdin=HTTP_GET)
        self.assertIn("Reused, TLSv1.3", out)
        self.assertIn("HTTP/1.1 200 OK", out)

    def ticket_from_another_server(self, session):
        """Saves in `session` a ticket of `openssl s_server` (the relay's certificate, on a port
        of its own) that allows 16384 bytes of 0-RTT data: what a client keeps from the server
        that answered on the relay's name before it."""
        port = h.free_port()
        other = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", self.relay.cert_path,
                                  "-key", self.relay.key_path, "-tls1_3", "-max_early_data", "16384", "-www"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                proc = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername",
                                       "localhost", "-sess_out", session, "-ign_eof"],
                                      input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=20)
                if os.path.exists(session):
                    return (proc.stdout + proc.stderr).decode("utf-8", "replace")
                time.sleep(0.05)
            self.fail("openssl s_server gave no ticket")
        finally:
            other.kill()
            other.wait(10)

    def test_early_data_on_another_servers_ticket_gets_a_full_handshake_and_is_never_served(self):
        session = os.path.join(self.relay.dir, "other-server-session.pem")
        out = self.ticket_from_another_server(session)
        self.assertIn("Max Early Data: 16384", out)
        early = os.path.join(self.relay.dir, "early-data.txt")
        with open(early, "wb") as f:
            f.write(b"GET /sent-as-early-data HTTP/1.1\r\nHost: localhost\r\n\r\n")
        # The relay cannot open the other server's ticket: a full handshake, with the early
        # data skipped unread (RFC 8446 4.2.10); the request sent after it is answered.
        _, out = self.relay.s_client("-servername", "localhost", "-sess_in", session, "-early_data", early, "-ign_eof",
                                     stdin=b"GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertIn("Early data was rejected", out)
        self.assertIn("New, TLSv1.3", out)
        self.assertNotIn("alert", out)
        self.assertEqual(out.count("HTTP/1.1 "), 1, out)
        self.assertIn("HTTP/1.1 200 OK", out)
        self.assertIn("Content-Type: text/plain", out)  # robots.txt, not the early request's 404
        self.assertNotIn("TLS handshake failed", self.relay.server.text())

        # The relay's own tickets allow no early data, so its clients never send any.
        own = os.path.join(self.relay.dir, "relay-session.pem")
        _, out = self.relay.s_client("-servername", "localhost", "-sess_out", own, "-ign_eof", stdin=HTTP_GET)
        self.assertEqual(out.count("Post-Handshake New Session Ticket arrived"), 2, out)
        self.assertEqual(out.count("Max Early Data: 0"), 2, out)
        _, out = self.relay.s_client("-servername", "localhost", "-sess_in", own, "-early_data", early, "-ign_eof",
                                     stdin=HTTP_GET)
        self.assertIn("Reused, TLSv1.3", out)
        self.assertIn("Early data was not sent", out)
        self.assertIn("HTTP/1.1 200 OK", out)

    def test_negotiated_group_is_logged(self):
        status, out = self.brief("-groups", "P-384")
        self.assertEqual(status, 0, out)
        self.assertTrue(self.relay.server.wait_for_output("group secp384r1", 5), self.relay.server.text())


class WithoutTickets(h.RelayTestCase):
    def setUp(self):
        self.relay = h.TlsRelay(tls_toml="session_tickets = false\n")

    def tearDown(self):
        self.relay.close()

    def test_no_ticket_and_no_resumption(self):
        self.assertIn("resumption tickets off", self.relay.server.text())
        session = os.path.join(self.relay.dir, "session.pem")
        _, out = self.relay.s_client("-ign_eof", "-sess_out", session, stdin=HTTP_GET)
        self.assertIn("New, TLSv1.3", out)
        self.assertNotIn("New Session Ticket", out)
        self.assertIn("HTTP/1.1 200 OK", out)
        self.assertIn("HTTP/1.1 200 OK", out)
        # Without a ticket (and with no session-ID cache) there is nothing to resume, so
        # s_client has no session to save.
        self.assertFalse(os.path.exists(session))


class HybridGroupByHand(SharedTlsRelay):
    """ClientHellos the openssl command cannot make: it does not know X25519MLKEM768."""

    def exchange(self, hello):
        with self.relay.connect() as sock:
            sock.sendall(hello)
            return read_record(sock)

    def assert_alert(self, record, description):
        self.assertIsNotNone(record, "closed without an alert")
        content_type, fragment = record
        self.assertEqual(content_type, 21, "expected an alert record")
        self.assertEqual(fragment[0], 2)  # fatal
        self.assertEqual(fragment[1], description)

    def test_bad_hybrid_shares_get_illegal_parameter(self):
        # A share is 1184 bytes of ML-KEM-768 encapsulation key, then 32 of X25519.
        coefficient_too_large = b"\xff" * 1184 + os.urandom(32)  # every coefficient 4095 >= 3329
        cases = {
            "too short": os.urandom(1215),
            "too long": os.urandom(1217),
            "x25519 size": os.urandom(32),
            "coefficient out of range": coefficient_too_large,
        }
        for name, share in cases.items():
            with self.subTest(case=name):
                record = self.exchange(client_hello([GROUP_X25519MLKEM768], [(GROUP_X25519MLKEM768, share)]))
                self.assert_alert(record, ALERT_ILLEGAL_PARAMETER)

    def test_empty_hybrid_share_is_a_decode_error(self):
        record = self.exchange(client_hello([GROUP_X25519MLKEM768], [(GROUP_X25519MLKEM768, b"")]))
        self.assert_alert(record, ALERT_DECODE_ERROR)

    def test_supported_hybrid_group_without_a_share_gets_a_retry_request_for_it(self):
        unusable = [(GROUP_SECP521R1, os.urandom(133))]
        for groups, shares in (([GROUP_X25519MLKEM768], []), ([GROUP_X25519MLKEM768, GROUP_X25519], []),
                               ([GROUP_X25519, GROUP_X25519MLKEM768], []),
                               ([GROUP_SECP521R1, GROUP_X25519, GROUP_X25519MLKEM768], unusable)):
            with self.subTest(groups=groups, shares=len(shares)):
                record = self.exchange(client_hello(groups, shares))
                self.assertIsNotNone(record)
                content_type, fragment = record
                self.assertEqual(content_type, 22)
                random, extensions = server_hello_extensions(fragment)
                self.assertEqual(random, HRR_RANDOM, "not a HelloRetryRequest")
                self.assertEqual(extensions[0x0033], struct.pack(">H", GROUP_X25519MLKEM768))
                self.assertEqual(extensions[0x002B], struct.pack(">H", 0x0304))

    def server_hello_share(self, groups, key_shares):
        """(group, share length) of the ServerHello's key_share; fails on a retry request."""
        record = self.exchange(client_hello(groups, key_shares))
        self.assertIsNotNone(record, "closed without a ServerHello")
        content_type, fragment = record
        self.assertEqual(content_type, 22, "expected a handshake record, got %r" % (record,))
        random, extensions = server_hello_extensions(fragment)
        self.assertNotEqual(random, HRR_RANDOM, "a HelloRetryRequest instead of a ServerHello")
        group, length = struct.unpack(">HH", extensions[0x0033][:4])
        self.assertEqual(len(extensions[0x0033]), 4 + length)
        return group, length

    def test_the_server_order_picks_among_the_client_shares(self):
        hybrid, x25519 = (GROUP_X25519MLKEM768, hybrid_share()), (GROUP_X25519, os.urandom(32))
        both = [GROUP_X25519MLKEM768, GROUP_X25519]
        cases = {
            "x25519 share first": (both, [x25519, hybrid], GROUP_X25519MLKEM768, 1120),
            "hybrid share first": (both, [hybrid, x25519], GROUP_X25519MLKEM768, 1120),
            "x25519 first everywhere": ([GROUP_X25519, GROUP_X25519MLKEM768], [x25519, hybrid],
                                        GROUP_X25519MLKEM768, 1120),
            "grease share first": ([GROUP_GREASE] + both, [(GROUP_GREASE, b"\0"), x25519, hybrid],
                                   GROUP_X25519MLKEM768, 1120),
            "secp256r1 share first": ([GROUP_SECP256R1, GROUP_X25519], [(GROUP_SECP256R1, P256_GENERATOR), x25519],
                                      GROUP_X25519, 32),
            # A usable share is answered at once, even when the hybrid group is only listed.
            "x25519 share alone": (both, [x25519], GROUP_X25519, 32),
        }
        for name, (groups, shares, expected_group, expected_length) in cases.items():
            with self.subTest(case=name):
                self.assertEqual(self.server_hello_share(groups, shares), (expected_group, expected_length))

    def test_a_bad_hybrid_share_is_refused_even_beside_a_good_x25519_share(self):
        # The hybrid share is the one the server takes, so its fault is not passed over.
        bad = (GROUP_X25519MLKEM768, b"\xff" * 1184 + os.urandom(32))
        for shares in ([(GROUP_X25519, os.urandom(32)), bad], [bad, (GROUP_X25519, os.urandom(32))]):
            with self.subTest(first=hex(shares[0][0])):
                record = self.exchange(client_hello([GROUP_X25519MLKEM768, GROUP_X25519], shares))
                self.assert_alert(record, ALERT_ILLEGAL_PARAMETER)

    def test_only_unsupported_groups_get_handshake_failure(self):
        record = self.exchange(client_hello([0x001E, 0x0019], [(0x001E, os.urandom(56))]))  # X448, P-521
        self.assert_alert(record, ALERT_HANDSHAKE_FAILURE)


class HandshakeTimeout(h.RelayTestCase):
    def setUp(self):
        self.relay = h.TlsRelay(extra_server_toml="tls_handshake_timeout_secs = 2\n",
                                log_level="morvi_server::tls=debug,info")

    def tearDown(self):
        self.relay.close()

    def closed_after(self, sock, started, limit):
        """Seconds from `started` until the server closes `sock` (None if it is still open
        `limit` seconds after `started`)."""
        sock.settimeout(max(0.01, started + limit - time.monotonic()))
        try:
            while sock.recv(4096):
                pass
        except socket.timeout:
            return None
        except ConnectionResetError:
            pass
        return time.monotonic() - started

    def test_silent_and_stalled_clients_are_dropped_at_the_limit(self):
        started = time.monotonic()
        silent = self.relay.connect()
        stalled = self.relay.connect()
        stalled.sendall(client_hello([GROUP_X25519], [(GROUP_X25519, os.urandom(32))])[:40])
        try:
            for sock in (silent, stalled):
                elapsed = self.closed_after(sock, started, 8)
                self.assertIsNotNone(elapsed, "still open after 8 s")
                self.assertGreater(elapsed, 1.5)
                self.assertLess(elapsed, 5.0)
        finally:
            silent.close()
            stalled.close()
        self.assertTrue(self.relay.server.wait_for_output(
            "TLS handshake failed: TLS handshake not completed within 2s", 5), self.relay.server.text())
        # The permits were released: a normal client is still served.
        status, out = self.relay.s_client("-brief")
        self.assertEqual(status, 0, out)


class ShutdownAfterHandshakes(h.RelayTestCase):
    """Each event loop does its handshakes in a TLS library context of its own, whose
    per-thread state OpenSSL releases when the loop's thread ends: the process must still end
    cleanly on SIGTERM after connections were served on every loop."""

    def test_sigterm_after_handshakes_on_every_loop(self):
        relay = h.TlsRelay()
        try:
            # Connections are handed to the loops in turn: more than one per CPU reaches each.
            for _ in range(2 * (os.cpu_count() or 1) + 2):
                with relay.client_context().wrap_socket(relay.connect(), server_hostname="localhost") as tls:
                    tls.sendall(HTTP_GET)
                    self.assertIn(b"HTTP/1.1", tls.recv(64))
            relay.server.signal(signal.SIGTERM)
            self.assertEqual(relay.server.wait(20), 0, relay.server.text())
            self.assertIn("SIGTERM: exiting", relay.server.text())
        finally:
            relay.close()


if __name__ == "__main__":
    unittest.main()

"""Certificate upkeep on the real binary in static mode: SIGHUP reloads the files in place,
a broken or mismatched replacement keeps the served certificate, and the expiry check runs
at start-up and after a reload."""

import os
import re
import shutil
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

RELOADED = "SIGHUP: TLS certificate reloaded"
FAILED = "SIGHUP: TLS certificate reload failed, keeping the old one: "
# A certificate made with -days 2 has 2 days left within its first second, then 1.
EXPIRES_SOON = re.compile(r"WARN morvi_server::tls: TLS certificate expires in [12] day\(s\)\. With ACME this means "
                          r"renewal has been failing \(check the ACME warnings\); with a static certificate, renew "
                          r"it and reload \(SIGHUP\)\.")


class SighupReload(h.RelayTestCase):
    def setUp(self):
        self.relay = h.TlsRelay()
        self.spare = os.path.join(self.relay.dir, "spare")
        os.mkdir(self.spare)

    def tearDown(self):
        self.relay.close()

    def sighup_and_wait(self, needle, occurrence):
        """Sends SIGHUP and waits until `needle` has appeared `occurrence` times."""
        self.relay.server.signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.relay.server.text().count(needle) < occurrence:
            self.relay.server.wait_for_output("\0never", 0.1)
        self.assertGreaterEqual(self.relay.server.text().count(needle), occurrence, self.relay.server.text())

    def install(self, cert, key):
        shutil.copyfile(cert, self.relay.cert_path)
        shutil.copyfile(key, self.relay.key_path)

    def test_reload_serves_the_new_certificate_and_keeps_it_over_broken_ones(self):
        first = h.pem_to_der(self.relay.cert_path)
        self.assertEqual(self.relay.served_certificate(), first)

        new_cert, new_key = h.make_certificate(self.spare, "second", common_name="second.example", days=2)
        self.install(new_cert, new_key)
        self.sighup_and_wait(RELOADED, 1)
        second = h.pem_to_der(new_cert)
        self.assertNotEqual(first, second)
        self.assertEqual(self.relay.served_certificate(), second)
        # The reloaded certificate expires within a week: warned before the reload line.
        text = self.relay.server.text()
        warned = EXPIRES_SOON.search(text)
        self.assertIsNotNone(warned, text)
        self.assertLess(warned.start(), text.index(RELOADED))

        # A damaged certificate file.
        with open(self.relay.cert_path, "w") as f:
            f.write("not a certificate\n")
        self.sighup_and_wait(FAILED, 1)
        self.assertIn(FAILED + "failed to load TLS certificate chain from %s: no PEM certificates found"
                      % self.relay.cert_path, self.relay.server.text())
        self.assertEqual(self.relay.served_certificate(), second)

        # A valid certificate whose key belongs to another one.
        third_cert, _ = h.make_certificate(self.spare, "third")
        _, other_key = h.make_certificate(self.spare, "other")
        self.install(third_cert, other_key)
        self.sighup_and_wait(FAILED, 2)
        self.assertIn(FAILED + "TLS key %s does not match certificate %s" % (self.relay.key_path, self.relay.cert_path),
                      self.relay.server.text())
        self.assertEqual(self.relay.served_certificate(), second)
        self.assertEqual(self.relay.server.text().count(RELOADED), 1)
        # The server is still running and serving.
        self.assertIsNone(self.relay.server.proc.poll())


class ExpiryAtStartup(h.RelayTestCase):
    def test_a_certificate_expiring_within_a_week_is_warned_at_startup(self):
        relay = h.TlsRelay(cert_days=2)
        try:
            relay.server.wait_for_output("\0never", 1.0)  # collect what start-up logged
            self.assertIsNotNone(EXPIRES_SOON.search(relay.server.text()), relay.server.text())
        finally:
            relay.close()


class NothingToReload(h.RelayTestCase):
    def test_sighup_without_a_static_certificate_only_logs(self):
        relay = h.DevRelay()
        try:
            relay.server.signal(signal.SIGHUP)
            self.assertTrue(relay.server.wait_for_output("SIGHUP: nothing to reload (no static certificate in use)", 10),
                            relay.server.text())
            relay.server.signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and relay.server.text().count("nothing to reload") < 2:
                relay.server.wait_for_output("\0never", 0.1)
            self.assertEqual(relay.server.text().count("nothing to reload"), 2)
            self.assertIsNone(relay.server.proc.poll())
        finally:
            relay.close()


if __name__ == "__main__":
    unittest.main()

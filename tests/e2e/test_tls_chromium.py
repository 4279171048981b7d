"""A real browser against the real binary: headless Chromium (Debian's chromium, installed by
scripts/install-deps) loads a page over TLS. Chromium offers X25519MLKEM768 first and never
falls back to another group, so a fault in the hybrid key exchange breaks every Chromium
connection: the server must log that group and the page must arrive.

A machine without chromium fails this test: it is not skipped."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

CHROMIUM_TIMEOUT = 90


def chromium_dump_dom(url):
    """Runs headless Chromium on `url` in a fresh profile; returns (status, DOM text, stderr)."""
    binary = shutil.which("chromium")
    if binary is None:
        raise AssertionError("chromium is not installed (scripts/install-deps installs Debian's chromium)")
    profile = tempfile.mkdtemp(prefix="morvi-e2e-chromium-")
    try:
        proc = subprocess.run(
            [binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--ignore-certificate-errors", "--dump-dom", url],
            capture_output=True, timeout=CHROMIUM_TIMEOUT, stdin=subprocess.DEVNULL)
        return (proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace"))
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class ChromiumOverHybridTls(h.RelayTestCase):
    def check_page(self, relay, expected):
        status, dom, err = chromium_dump_dom("https://127.0.0.1:%d/" % relay.port)
        self.assertEqual(status, 0, err[-2000:])
        self.assertIn("<html", dom.lower(), err[-2000:])
        self.assertIn(expected, dom)
        relay.server.wait_for_output("\0never", 0.5)
        log = relay.server.text()
        self.assertIn("TLS handshake completed: TLSv1.3", log)
        self.assertIn(", group X25519MLKEM768", log, log)
        # Every handshake the browser made used the hybrid group.
        handshakes = [line for line in log.splitlines() if "TLS handshake completed" in line]
        self.assertTrue(handshakes)
        self.assertTrue(all(line.endswith("group X25519MLKEM768") for line in handshakes), handshakes)
        self.assertNotIn("TLS handshake failed", log)

    def test_decoy_page_over_the_hybrid_group(self):
        relay = h.TlsRelay()
        try:
            self.check_page(relay, "</body>")
        finally:
            relay.close()

    def test_not_found_page_with_the_decoy_off(self):
        relay = h.TlsRelay(extra_toml="\n[server.decoy]\nenabled = false\n")
        try:
            self.check_page(relay, "404")
        finally:
            relay.close()


if __name__ == "__main__":
    unittest.main()

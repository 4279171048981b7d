"""The generated sign-in page and not-found page in a real browser (Debian's headless
Chromium) served by the real binary: the page renders with its title, loads nothing but its
own style sheet and icon (no failed sub-resource), and the screenshot shows the page's
accent colour, so the style sheet was applied. The same runs again over TLS, where the
server's handshake log must show the hybrid group for each Chromium connection.

Screenshots go to $MORVI_SCREENSHOT_DIR when set (to look at them), else to a temporary
directory that is removed; never into the source tree.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import decoy_http as d  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]
WIDTH, HEIGHT = 1280, 800


def png_pixels(data):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        base = y * (stride + 1)
        kind, line = raw[base], bytearray(raw[base + 1:base + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def run_chromium(args, timeout=90):
    profile = tempfile.mkdtemp(prefix="morvi-chromium-")
    try:
        proc = subprocess.run([CHROMIUM] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile] + args,
                              capture_output=True, timeout=timeout)
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class BrowserPages:
    """The two pages in Chromium; a subclass names the relay it starts (`start_relay`), the
    URL scheme, the TLS context of direct requests and Chromium's extra flags."""

    scheme = "http"
    tls = None
    chromium_flags = []
    shot_prefix = "decoy"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = cls.start_relay('\n[server.decoy]\nhost = "relay.example.org"\n')
        wanted = os.environ.get("MORVI_SCREENSHOT_DIR")
        cls.shots = wanted or tempfile.mkdtemp(prefix="morvi-screens-")
        cls.keep = bool(wanted)
        os.makedirs(cls.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        if not cls.keep:
            shutil.rmtree(cls.shots, ignore_errors=True)

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.relay.port, path)

    def browse(self, args):
        return run_chromium(self.chromium_flags + args)

    def accent(self):
        css = d.request(self.relay.port, "/assets/style.css", tls=self.tls).body.decode()
        m = re.search(r"--accent:\s*#([0-9a-f]{6})", css)
        self.assertIsNotNone(m, "no accent colour in the style sheet")
        return tuple(int(m.group(1)[i:i + 2], 16) for i in (0, 2, 4))

    def check_page(self, path, status, title_pattern, shot_name):
        served = d.request(self.relay.port, path, tls=self.tls)
        self.assertEqual(served.status, status)
        html = served.body.decode()
        # Only the site's own resources are referenced: no scheme, no other host.
        for ref in re.findall(r'(?:src|href)="([^"]*)"', html):
            self.assertTrue(ref.startswith("/") and not ref.startswith("//") or ref.startswith("#"), ref)
        self.assertNotIn("http://", html.replace("http://www.w3.org/2000/svg", ""))
        self.assertNotIn("https://", html)
        title = re.search(r"<title>([^<]*)</title>", html).group(1)
        self.assertRegex(title, title_pattern)

        code, dom, err = self.browse(["--dump-dom", self.url(path)])
        self.assertEqual(code, 0, err[-2000:])
        self.assertIn("<title>%s</title>" % title, dom)

        shot = os.path.join(self.shots, "%s-%s" % (self.shot_prefix, shot_name))
        code, _, err = self.browse(["--enable-logging=stderr", "--v=0", "--screenshot=" + shot,
                                     "--window-size=%d,%d" % (WIDTH, HEIGHT), self.url(path)])
        self.assertEqual(code, 0, err[-2000:])
        for marker in ("net::ERR_", "Failed to load resource", "Refused to"):
            self.assertNotIn(marker, err)
        with open(shot, "rb") as f:
            width, height, rows = png_pixels(f.read())
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        accent = self.accent()
        counts = {}
        for row in rows:
            for px in row:
                counts[px] = counts.get(px, 0) + 1
        # The style sheet paints the page background, seen in the corner (a page without it
        # is white there), and fills the button or the "404" text with the accent.
        background = rows[2][2]
        self.assertNotEqual(background, (255, 255, 255), shot)
        self.assertGreater(counts.get(accent, 0), 200, "accent %r missing from %s" % (accent, shot))
        self.assertGreater(len(counts), 16)
        return html, dom, background

    def test_sign_in_page(self):
        html, dom, _ = self.check_page("/", 200, r"\S", "sign-in.png")
        self.assertIn('id="login-form"', dom)
        self.assertIn('id="login-btn"', dom)
        self.assertIn("Sign in", dom)

    def test_not_found_page(self):
        html, dom, background = self.check_page("/no/such/page", 404, r"^Page not found - \S", "not-found.png")
        self.assertEqual(background, (0xF4, 0xF5, 0xF7))  # the base sheet's page background
        self.assertIn("Back to sign in", dom)
        self.assertNotIn("<script", html)


@unittest.skipIf(CHROMIUM is None, "chromium is not installed")
class DecoyInABrowser(BrowserPages, h.RelayTestCase):
    @staticmethod
    def start_relay(extra_toml):
        return h.DevRelay(extra_toml=extra_toml)


@unittest.skipIf(CHROMIUM is None, "chromium is not installed")
class DecoyInABrowserOverTls(BrowserPages, h.RelayTestCase):
    """The same pages from the certificate port (self-signed, so Chromium is told to ignore
    certificate errors). Chromium puts X25519MLKEM768 first, so every handshake the server logs
    while Chromium runs must have settled on that group; Python's own requests are left out."""

    scheme = "https"
    chromium_flags = ["--ignore-certificate-errors"]
    shot_prefix = "decoy-tls"

    @classmethod
    def start_relay(cls, extra_toml):
        relay = h.TlsRelay(extra_toml=extra_toml)
        cls.tls = relay.client_context()
        return relay

    def handshakes(self):
        self.relay.server.wait_for_output("\0never", 0.3)  # collects what the server wrote so far
        return [line for line in self.relay.server.text().splitlines() if "TLS handshake" in line]

    def browse(self, args):
        before = len(self.handshakes())
        result = super().browse(args)
        browser = self.handshakes()[before:]
        self.assertTrue(browser, "no handshake logged for Chromium")
        for line in browser:
            self.assertIn("TLS handshake completed: TLSv1.3 ", line)
            self.assertTrue(line.endswith(", group X25519MLKEM768"), line)
        return result


if __name__ == "__main__":
    unittest.main()

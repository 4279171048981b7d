"""The generated decoy site on the real binary (plaintext port): every request that is not
the secret upgrade gets a response with the exact status, header order and body; the files
served are those --render-decoy writes for the same relay; conditional and range requests
follow their rules; HEAD is GET without the body. The files, the status table and HEAD are
repeated inside TLS on a certificate-mode relay, where the answers must be the same octets.
"""

import os
import re
import socket
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import decoy_http as d  # noqa: E402

HOST = "mail.example.org"


class SiteTable:
    """The setup and the request table shared by both transports: a subclass names the relay
    it starts (`start_relay`) and the TLS context of its requests (`tls`, None for plaintext)."""

    tls = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = cls.start_relay('\n[server.decoy]\nhost = "%s"\n' % HOST)
        cls.port = cls.relay.port
        # The same relay's files, written by the one-shot command.
        cls.rendered = tempfile.mkdtemp(prefix="morvi-decoy-files-")
        status, out, err = h.run_cli(["--config", cls.relay.config_path, "--render-decoy",
                                      os.path.join(cls.rendered, "site")])
        if status != 0:
            cls.relay.close()
            raise RuntimeError("--render-decoy failed: " + err)
        cls.files = {}
        for name in ("index.html", "assets/style.css", "favicon.svg", "404.html", "robots.txt"):
            with open(os.path.join(cls.rendered, "site", name), "rb") as f:
                cls.files[name] = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        shutil.rmtree(cls.rendered, ignore_errors=True)

    def get(self, target, method="GET", headers=()):
        return d.request(self.port, target, method, headers, tls=self.tls)

    def assert_file(self, r, name, content_type):
        self.assertEqual(r.status, 200, r.raw[:300])
        self.assertEqual(r.names(), d.FULL_HEADERS)
        self.assertEqual(r.get("Server"), d.DEFAULT_SERVER)
        self.assertEqual(r.get("Content-Type"), content_type)
        self.assertEqual(r.get("Content-Length"), str(len(self.files[name])))
        self.assertEqual(r.get("Connection"), "close")
        self.assertEqual(r.get("Accept-Ranges"), "bytes")
        self.assertEqual(r.body, self.files[name])
        d.check_date_header(self, r)

    def test_site_files(self):
        cases = [
            ("/", "index.html", "text/html"),
            ("/index.html", "index.html", "text/html"),
            ("/index.html?x=1", "index.html", "text/html"),
            ("//index.html", "index.html", "text/html"),
            ("/index.html#top", "index.html", "text/html"),
            ("/assets/style.css", "assets/style.css", "text/css"),
            ("/%61ssets/style%2Ecss", "assets/style.css", "text/css"),  # %61 is a small a
            ("/favicon.svg", "favicon.svg", "image/svg+xml"),
            ("/robots.txt", "robots.txt", "text/plain"),
            ("/404.html", "404.html", "text/html"),
        ]
        for target, name, content_type in cases:
            with self.subTest(target=target):
                self.assert_file(self.get(target), name, content_type)

    def test_status_answers(self):
        not_found = self.files["404.html"]
        cases = [
            # (target, method, status, header names, body)
            ("/index.html/", "GET", 404, d.PAGE_HEADERS, not_found),
            ("/nope", "GET", 404, d.PAGE_HEADERS, not_found),
            ("/assets/", "GET", 403, d.PAGE_HEADERS, d.status_page(403)),
            ("/assets", "GET", 301, d.REDIRECT_HEADERS, d.status_page(301)),
            ("/assets?q=1", "GET", 301, d.REDIRECT_HEADERS, d.status_page(301)),
            ("/ws", "GET", 404, d.PAGE_HEADERS, not_found),  # the secret path without an upgrade
            ("/.env", "GET", 404, d.PAGE_HEADERS, not_found),
            ("/.git/config", "GET", 404, d.PAGE_HEADERS, not_found),
            ("/a/.b/c", "GET", 404, d.PAGE_HEADERS, not_found),
            ("/./index.html", "GET", 404, d.PAGE_HEADERS, not_found),
            ("/...", "GET", 404, d.PAGE_HEADERS, not_found),
            # %41 is a capital A, and names are compared with their case.
            ("/%41ssets/style.css", "GET", 404, d.PAGE_HEADERS, not_found),
            ("/a/../b", "GET", 400, d.PAGE_HEADERS, d.status_page(400)),
            ("/%2e%2e/x", "GET", 400, d.PAGE_HEADERS, d.status_page(400)),
            ("/a%2Fb", "GET", 400, d.PAGE_HEADERS, d.status_page(400)),
            ("/a%5cb", "GET", 400, d.PAGE_HEADERS, d.status_page(400)),
            ("/%00", "GET", 400, d.PAGE_HEADERS, d.status_page(400)),
            ("/%zz", "GET", 400, d.PAGE_HEADERS, d.status_page(400)),
            ("/%C3", "GET", 400, d.PAGE_HEADERS, d.status_page(400)),
            ("http://example.com/", "GET", 400, d.PAGE_HEADERS, d.status_page(400)),
            ("*", "OPTIONS", 405, d.PAGE_HEADERS, d.status_page(405)),
            ("/", "POST", 405, d.PAGE_HEADERS, d.status_page(405)),
            ("/", "PATCH", 405, d.PAGE_HEADERS, d.status_page(405)),
        ]
        for target, method, status, names, body in cases:
            with self.subTest(target=target, method=method):
                r = self.get(target, method)
                self.assertEqual(r.status, status, r.raw[:200])
                self.assertEqual(r.reason, d.REASONS[status])
                self.assertEqual(r.names(), names)
                self.assertEqual(r.get("Content-Type"), "text/html")
                self.assertEqual(r.get("Content-Length"), str(len(body)))
                self.assertEqual(r.body, body)
                if status == 301:
                    self.assertEqual(r.get("Location"), "/assets/")

    def test_head_is_get_without_body(self):
        for target, status in [("/", 200), ("/assets/style.css", 200), ("/nope", 404), ("/assets", 301),
                               ("/assets/", 403), ("/%zz", 400), ("/.env", 404)]:
            with self.subTest(target=target):
                g = self.get(target)
                hd = self.get(target, "HEAD")
                self.assertEqual(hd.status, status)
                self.assertEqual(hd.names(), g.names())
                for name in ("Content-Type", "Content-Length", "Location", "Last-Modified", "ETag"):
                    self.assertEqual(hd.get(name), g.get(name), name)
                self.assertEqual(hd.body, b"")
        # HEAD with another method's status: 405 always carries its page.
        r = self.get("/", "PUT")
        self.assertEqual((r.status, r.body), (405, d.status_page(405)))


class GeneratedSite(SiteTable, h.RelayTestCase):
    @staticmethod
    def start_relay(extra_toml):
        return h.DevRelay(extra_toml=extra_toml)

    def test_validators_of_the_generated_site(self):
        # Last-Modified is the site's mtime, ETag is that mtime and the size in lower-case hex.
        r = self.get("/robots.txt")
        modified = d.email.utils.parsedate_to_datetime(r.get("Last-Modified")).timestamp()
        self.assertGreaterEqual(modified, 1_700_000_000)
        self.assertLessEqual(modified, 1_760_000_000)
        self.assertEqual(r.get("Last-Modified"), d.http_date(modified))
        self.assertEqual(r.get("ETag"), '"%x-%x"' % (int(modified), len(self.files["robots.txt"])))
        # Every file of the site carries the same time.
        self.assertEqual(self.get("/favicon.svg").get("Last-Modified"), r.get("Last-Modified"))

    def test_status_page_lengths(self):
        # Counted by hand with the default Server text: 127 octets of frame plus the text
        # "code reason" twice.
        lengths = {301: 169, 400: 157, 403: 153, 404: 153, 405: 157, 416: 197}
        for code, length in lengths.items():
            self.assertEqual(len(d.status_page(code)), length, code)
        self.assertEqual(self.get("/assets/").get("Content-Length"), "153")
        self.assertEqual(self.get("/", "POST").get("Content-Length"), "157")

    def test_raw_heads(self):
        cases = [
            # HTTP/1.1 needs a non-empty Host; HTTP/1.0 does not.
            (b"GET / HTTP/1.1\r\n\r\n", 400, d.status_page(400)),
            (b"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400, d.status_page(400)),
            (b"GET / HTTP/1.0\r\n\r\n", 200, self.files["index.html"]),
            # Not a request this server understands: 400 with the page, even for HEAD.
            (b"HEAD / HTTP/2.0\r\nHost: x\r\n\r\n", 400, d.status_page(400)),
            (b"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, d.status_page(400)),
            (b"GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400, d.status_page(400)),
            # Routed after the first read: a lower-case method and TLS bytes into the plaintext port.
            (b"get / HTTP/1.1\r\nHost: x\r\n", 400, d.status_page(400)),
            (bytes([0x16, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5]), 400, d.status_page(400)),
            # A partial head, then the client closes its side: routed as it is.
            (b"GET / HTTP/1.1\r\nHost: x\r\n", 400, d.status_page(400)),
        ]
        for raw, status, body in cases:
            with self.subTest(raw=raw):
                if raw.startswith(b"GET / HTTP/1.1\r\nHost: x\r\n") and not raw.endswith(b"\r\n\r\n"):
                    with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                        s.sendall(raw)
                        s.shutdown(socket.SHUT_WR)
                        r = d.parse_response(h.recv_all(s))
                else:
                    r = d.parse_response(d.exchange(self.port, raw))
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, body)

    def test_conditional_requests(self):
        base = self.get("/robots.txt")
        etag, modified = base.get("ETag"), base.get("Last-Modified")
        other_date = "Mon, 01 Jan 2024 00:00:00 GMT"
        later_date = "Fri, 01 Jan 2100 00:00:00 GMT"
        # The same instant in the obsolete RFC 850 form.
        when = d.email.utils.parsedate_to_datetime(modified)
        rfc850 = when.strftime("%A, %d-%b-%y %H:%M:%S GMT")
        cases = [
            (["If-None-Match: " + etag], 304),
            (["If-None-Match: " + etag, "If-Modified-Since: " + other_date], 304),
            (['If-None-Match: "x", ' + etag], 200),
            (["If-None-Match: *"], 200),
            (["If-None-Match: W/" + etag], 200),
            (['If-None-Match: "0-0"', "If-Modified-Since: " + modified], 200),  # IMS not consulted
            (["If-Modified-Since: " + modified], 304),
            (["If-Modified-Since: " + rfc850], 200),
            (["If-Modified-Since: " + later_date], 200),
            (["If-None-Match:   " + etag + "  "], 304),  # values are trimmed
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = self.get("/robots.txt", headers=headers)
                self.assertEqual(r.status, status)
                if status == 304:
                    self.assertEqual(r.names(), d.NOT_MODIFIED_HEADERS)
                    self.assertEqual((r.get("ETag"), r.get("Last-Modified")), (etag, modified))
                    self.assertEqual(r.body, b"")
                else:
                    self.assertEqual(r.body, self.files["robots.txt"])

    def test_ranges_on_a_generated_file(self):
        body = self.files["index.html"]
        size = len(body)
        base = self.get("/")
        etag, modified = base.get("ETag"), base.get("Last-Modified")
        cases = [
            (["Range: bytes=0-9"], 206, [(0, 9)]),
            (["Range: bytes=-5"], 206, [(size - 5, size - 1)]),
            (["Range: BYTES=10-"], 206, [(10, size - 1)]),
            (["Range: bytes=0-0", "If-Range: " + etag], 206, [(0, 0)]),
            (["Range: bytes=0-0", "If-Range: " + modified], 206, [(0, 0)]),
            (["Range: bytes=0-0", "If-Range: W/" + etag], 200, None),
            (["Range: bytes=0-0", 'If-Range: "other"'], 200, None),
            (["Range: bytes=0-0", "If-Range: Mon, 01 Jan 2024 00:00:00 GMT"], 200, None),
            (["Range: bytes=%d-" % size], 416, None),
        ]
        for headers, status, ranges in cases:
            with self.subTest(headers=headers):
                r = self.get("/", headers=headers)
                self.assertEqual(r.status, status)
                if status == 206:
                    (start, last), = ranges
                    self.assertEqual(r.names(), d.RANGE_HEADERS)
                    self.assertEqual(r.get("Content-Range"), "bytes %d-%d/%d" % (start, last, size))
                    self.assertEqual(r.body, body[start:last + 1])
                elif status == 200:
                    self.assertEqual(r.body, body)
                else:
                    self.assertEqual(r.names(), d.UNSATISFIABLE_HEADERS)
                    self.assertEqual(r.get("Content-Range"), "bytes */%d" % size)
                    self.assertEqual(r.body, d.status_page(416))

    def test_multipart_on_a_generated_file(self):
        body = self.files["index.html"]
        size = len(body)
        r = self.get("/", headers=["Range: bytes=0-1,4-5"])
        self.assertEqual(r.status, 206)
        self.assertEqual(r.names(), d.MULTIPART_HEADERS)
        m = re.fullmatch(r"multipart/byteranges; boundary=(\d{20})", r.get("Content-Type"))
        self.assertIsNotNone(m)
        expected = d.multipart_body(m.group(1), "text/html", size, [(0, 1, body[0:2]), (4, 5, body[4:6])])
        self.assertEqual(r.body, expected)
        self.assertEqual(r.get("Content-Length"), str(len(expected)))

    def test_upgrade_on_the_secret_path_is_not_the_decoy(self):
        ws = self.relay.websocket()
        try:
            self.assertTrue(ws.response_head.startswith(b"HTTP/1.1 101"))
        finally:
            ws.close()
        # The same upgrade on another path, or as HTTP/1.0, gets the decoy.
        for line in ("GET /ws/ HTTP/1.1", "GET /WS HTTP/1.1", "GET /ws HTTP/1.0", "POST /ws HTTP/1.1"):
            with self.subTest(line=line):
                raw = (line + "\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                r = d.parse_response(d.exchange(self.port, raw))
                self.assertIn(r.status, (404, 405))


class GeneratedSiteOverTls(SiteTable, h.RelayTestCase):
    """The same answers, octet for octet, inside TLS on the certificate port."""

    @classmethod
    def start_relay(cls, extra_toml):
        relay = h.TlsRelay(extra_toml=extra_toml)
        cls.tls = relay.client_context()
        return relay

    def test_a_range_and_a_validator_over_tls(self):
        body = self.files["index.html"]
        r = self.get("/", headers=["Range: bytes=-5"])
        self.assertEqual(r.status, 206)
        self.assertEqual(r.names(), d.RANGE_HEADERS)
        self.assertEqual(r.get("Content-Range"), "bytes %d-%d/%d" % (len(body) - 5, len(body) - 1, len(body)))
        self.assertEqual(r.body, body[-5:])
        etag = self.get("/robots.txt").get("ETag")
        r = self.get("/robots.txt", headers=["If-None-Match: " + etag])
        self.assertEqual((r.status, r.names(), r.get("ETag"), r.body), (304, d.NOT_MODIFIED_HEADERS, etag, b""))


class DecoySwitchedOff(h.RelayTestCase):
    def test_every_request_gets_the_plain_404_page(self):
        relay = h.DevRelay(extra_toml='\n[server.decoy]\nenabled = false\nserver_header = "Apache"\n')
        try:
            for raw in (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
                        b"garbage"):
                with self.subTest(raw=raw):
                    r = d.parse_response(d.exchange(relay.port, raw))
                    self.assertEqual(r.status, 404)
                    self.assertEqual(r.names(), d.PAGE_HEADERS)
                    self.assertEqual(r.get("Server"), "Apache")
                    # The page is sent whatever the method.
                    self.assertEqual(r.body, d.status_page(404, "Apache"))
        finally:
            relay.close()


if __name__ == "__main__":
    unittest.main()

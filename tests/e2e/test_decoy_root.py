"""The decoy serving a configured root directory on the real binary: files streamed whole
or in ranges (single, multipart, unsatisfiable), validators from the file's own time and
size, directory redirects and index pages, hidden names, links out of the root, special
files, and the root's own "404.html" up to its size limit.
"""

import concurrent.futures
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import decoy_http as d  # noqa: E402

TEN = b"0123456789"
MTIME = 1_700_000_000  # Tue, 14 Nov 2023 22:13:20 GMT
MAX_NOT_FOUND = 262_144


def write(path, data, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


class RootDirectory(h.RelayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = tempfile.mkdtemp(prefix="morvi-decoy-root-")
        root = cls.root = os.path.join(cls.base, "root")
        outside = os.path.join(cls.base, "outside")
        write(os.path.join(outside, "secret.txt"), b"outside the root")
        os.makedirs(os.path.join(outside, "ssl"))
        write(os.path.join(root, "ten.txt"), TEN, MTIME)
        write(os.path.join(root, "empty.txt"), b"", MTIME)
        write(os.path.join(root, "docs", "index.html"), b"<p>docs</p>\n")
        os.makedirs(os.path.join(root, "nodocs"))
        os.makedirs(os.path.join(root, "sub", "index.html"))  # a directory named like the index
        write(os.path.join(root, ".secret"), b"hidden")
        write(os.path.join(root, "docs", ".htpasswd"), b"hidden")
        os.symlink(os.path.join(outside, "secret.txt"), os.path.join(root, "escape.txt"))
        os.symlink(outside, os.path.join(root, "escape-dir"))
        os.symlink(os.path.join(root, "ten.txt"), os.path.join(root, "inside-link.txt"))
        os.symlink("docs", os.path.join(root, "docs-link"))
        os.symlink(os.path.join("docs", "index.html"), os.path.join(root, "page"))
        os.mkfifo(os.path.join(root, "fifo.txt"))
        # Directories whose index page is a link that leads nowhere.
        os.makedirs(os.path.join(root, "loopdocs"))
        os.symlink("index.html", os.path.join(root, "loopdocs", "index.html"))
        os.makedirs(os.path.join(root, "danglingdocs"))
        os.symlink("gone.html", os.path.join(root, "danglingdocs", "index.html"))
        cls.big = os.urandom(1024 * 1024 + 123)
        write(os.path.join(root, "big.bin"), cls.big)
        cls.huge = os.urandom(8 * 1024 * 1024)
        write(os.path.join(root, "huge.bin"), cls.huge)
        os.makedirs(os.path.join(root, "my dir"))
        os.makedirs(os.path.join(root, "\u00e9t\u00e9"))
        write(os.path.join(root, "App.JS"), b"x")
        write(os.path.join(root, "README"), b"x")
        write(os.path.join(root, "font.woff2"), b"x")
        cls.relay = h.DevRelay(extra_toml='\n[server.decoy]\nroot = "%s"\n' % root)
        cls.port = cls.relay.port

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        self.set_not_found(b"<h1>custom not found</h1>\n")

    def set_not_found(self, data):
        path = os.path.join(self.root, "404.html")
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)
        if data is not None:
            write(path, data)

    def get(self, target, method="GET", headers=()):
        return d.request(self.port, target, method, headers)

    def test_paths(self):
        custom = b"<h1>custom not found</h1>\n"
        cases = [
            # (target, status, header names, body, extra header checks)
            ("/ten.txt", 200, d.FULL_HEADERS, TEN, {"Content-Type": "text/plain"}),
            ("/inside-link.txt", 200, d.FULL_HEADERS, TEN, {}),
            ("/docs/", 200, d.FULL_HEADERS, b"<p>docs</p>\n", {"Content-Type": "text/html"}),
            ("/docs", 301, d.REDIRECT_HEADERS, d.status_page(301), {"Location": "/docs/"}),
            ("/docs?x=1", 301, d.REDIRECT_HEADERS, d.status_page(301), {"Location": "/docs/"}),
            ("/my%20dir", 301, d.REDIRECT_HEADERS, d.status_page(301), {"Location": "/my%20dir/"}),
            ("/%C3%A9t%C3%A9", 301, d.REDIRECT_HEADERS, d.status_page(301), {"Location": "/%C3%A9t%C3%A9/"}),
            ("/", 403, d.PAGE_HEADERS, d.status_page(403), {}),  # no index.html in the root
            ("/nodocs/", 403, d.PAGE_HEADERS, d.status_page(403), {}),
            ("/loopdocs/", 403, d.PAGE_HEADERS, d.status_page(403), {}),
            ("/danglingdocs/", 403, d.PAGE_HEADERS, d.status_page(403), {}),
            ("/loopdocs/index.html", 404, d.PAGE_HEADERS, custom, {}),
            ("/sub/", 404, d.PAGE_HEADERS, custom, {}),
            ("/ten.txt/", 404, d.PAGE_HEADERS, custom, {}),
            ("/missing", 404, d.PAGE_HEADERS, custom, {}),
            ("/missing/", 404, d.PAGE_HEADERS, custom, {}),
            ("/.secret", 404, d.PAGE_HEADERS, custom, {}),
            ("/docs/.htpasswd", 404, d.PAGE_HEADERS, custom, {}),
            ("/escape.txt", 404, d.PAGE_HEADERS, custom, {}),
            ("/escape-dir/secret.txt", 404, d.PAGE_HEADERS, custom, {}),
            # Outside the root a directory, a file and nothing look the same.
            ("/escape-dir", 404, d.PAGE_HEADERS, custom, {}),
            ("/escape-dir/", 404, d.PAGE_HEADERS, custom, {}),
            ("/escape-dir/ssl", 404, d.PAGE_HEADERS, custom, {}),
            ("/escape-dir/ssl/", 404, d.PAGE_HEADERS, custom, {}),
            ("/escape-dir/nonexistent", 404, d.PAGE_HEADERS, custom, {}),
            ("/docs-link", 301, d.REDIRECT_HEADERS, d.status_page(301), {"Location": "/docs-link/"}),
            ("/docs-link/", 200, d.FULL_HEADERS, b"<p>docs</p>\n", {"Content-Type": "text/html"}),
            ("/page", 200, d.FULL_HEADERS, b"<p>docs</p>\n", {"Content-Type": "text/html"}),
            ("/fifo.txt", 404, d.PAGE_HEADERS, custom, {}),
            ("/App.JS", 200, d.FULL_HEADERS, b"x", {"Content-Type": "application/javascript"}),
            ("/README", 200, d.FULL_HEADERS, b"x", {"Content-Type": "application/octet-stream"}),
            ("/font.woff2", 200, d.FULL_HEADERS, b"x", {"Content-Type": "font/woff2"}),
            ("/../outside/secret.txt", 400, d.PAGE_HEADERS, d.status_page(400), {}),
            ("/%2e%2e/outside/secret.txt", 400, d.PAGE_HEADERS, d.status_page(400), {}),
        ]
        for target, status, names, body, extra in cases:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual(r.status, status, r.raw[:200])
                self.assertEqual(r.names(), names)
                self.assertEqual(r.get("Content-Length"), str(len(body)))
                self.assertEqual(r.body, body)
                for name, value in extra.items():
                    self.assertEqual(r.get(name), value)
                hd = self.get(target, "HEAD")
                self.assertEqual((hd.status, hd.names(), hd.body), (status, names, b""))
                self.assertEqual(hd.get("Content-Length"), str(len(body)))

    def test_validators_come_from_the_file(self):
        r = self.get("/ten.txt")
        self.assertEqual(r.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT")
        self.assertEqual(r.get("ETag"), '"6553f100-a"')
        cases = [
            (['If-None-Match: "6553f100-a"'], 304),
            (["If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"], 304),
            (["If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT"], 200),
            (['If-None-Match: "6553f100-b"', "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"], 200),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = self.get("/ten.txt", headers=headers)
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, b"" if status == 304 else TEN)
                if status == 304:
                    self.assertEqual(r.names(), d.NOT_MODIFIED_HEADERS)

    def test_ranges_of_a_ten_octet_file(self):
        cases = [
            ("bytes=2-4", 206, "bytes 2-4/10", b"234"),
            ("bytes=-3", 206, "bytes 7-9/10", b"789"),
            ("bytes=7-", 206, "bytes 7-9/10", b"789"),
            ("bytes=8-100", 206, "bytes 8-9/10", b"89"),
            ("bytes=10-20,0-0", 206, "bytes 0-0/10", b"0"),
            ("BYTES=0-1", 206, "bytes 0-1/10", b"01"),
            ("bytes= 2 - 4 ", 206, "bytes 2-4/10", b"234"),
            ("bytes=-20", 206, "bytes 0-9/10", TEN),
            ("bytes=0-5,3-9", 200, None, TEN),  # the lengths add up to more than the file
            ("bytes=", 200, None, TEN),
            ("items=1-2", 200, None, TEN),
            ("bytes=10-20", 416, "bytes */10", d.status_page(416)),
            # Header values are trimmed, so trailing blanks leave "bytes=" alone: ignored.
            ("bytes=   ", 200, None, TEN),
            ("bytes=  ,0-1", 416, "bytes */10", d.status_page(416)),
            ("bytes=abc", 416, "bytes */10", d.status_page(416)),
            ("bytes=1-2,", 416, "bytes */10", d.status_page(416)),
            ("bytes=1", 416, "bytes */10", d.status_page(416)),
            ("bytes=99999999999999999999-", 416, "bytes */10", d.status_page(416)),
        ]
        for value, status, content_range, body in cases:
            with self.subTest(range=value):
                r = self.get("/ten.txt", headers=["Range: " + value])
                self.assertEqual(r.status, status, r.raw[:300])
                self.assertEqual(r.get("Content-Range"), content_range)
                self.assertEqual(r.body, body)
                self.assertEqual(r.get("Content-Length"), str(len(body)))
                names = {200: d.FULL_HEADERS, 206: d.RANGE_HEADERS, 416: d.UNSATISFIABLE_HEADERS}[status]
                self.assertEqual(r.names(), names)
                hd = self.get("/ten.txt", "HEAD", headers=["Range: " + value])
                self.assertEqual((hd.status, hd.names(), hd.body), (status, names, b""))

    def test_ranges_of_an_empty_file(self):
        for value, status in [("bytes=0-", 200), ("bytes=-5", 200), ("bytes=5-9", 416)]:
            with self.subTest(range=value):
                r = self.get("/empty.txt", headers=["Range: " + value])
                self.assertEqual(r.status, status)
                if status == 200:
                    self.assertEqual((r.get("Content-Length"), r.body), ("0", b""))
                else:
                    self.assertEqual(r.get("Content-Range"), "bytes */0")

    def boundary_of(self, response):
        m = re.fullmatch(r"multipart/byteranges; boundary=(\d{20})", response.get("Content-Type"))
        self.assertIsNotNone(m, response.get("Content-Type"))
        return m.group(1)

    def test_multipart_ranges_and_their_boundaries(self):
        first = self.get("/ten.txt", headers=["Range: bytes=0-1,4-5"])
        self.assertEqual(first.status, 206)
        self.assertEqual(first.names(), d.MULTIPART_HEADERS)
        b1 = self.boundary_of(first)
        expected = d.multipart_body(b1, "text/plain", 10, [(0, 1, b"01"), (4, 5, b"45")])
        self.assertEqual(first.body, expected)
        self.assertEqual(first.get("Content-Length"), str(len(expected)))
        # A HEAD still takes a boundary; ranges keep the order of the request.
        head = self.get("/ten.txt", "HEAD", headers=["Range: bytes=0-1,4-5"])
        self.assertEqual(head.body, b"")
        self.assertEqual(head.get("Content-Length"), str(len(expected)))
        b2 = self.boundary_of(head)
        third = self.get("/big.bin", headers=["Range: bytes=-2,0-0,100000-165535"])
        b3 = self.boundary_of(third)
        self.assertEqual([int(b1) + 1, int(b1) + 2], [int(b2), int(b3)])
        big, size = self.big, len(self.big)
        expected = d.multipart_body(b3, "application/octet-stream", size,
                                    [(size - 2, size - 1, big[-2:]), (0, 0, big[:1]),
                                     (100000, 165535, big[100000:165536])])
        self.assertEqual(third.body, expected)

    def test_many_or_overlapping_ranges_get_the_whole_file(self):
        # 1,500 copies of one octet would make a multipart answer of about 100 KB per KB
        # of header; such lists, like any overlap, are answered with the plain file.
        r = self.get("/big.bin", headers=["Range: bytes=" + ",".join(["0-0"] * 1500)])
        self.assertEqual((r.status, r.get("Content-Range")), (200, None))
        self.assertEqual(r.body, self.big)
        r = self.get("/ten.txt", headers=["Range: bytes=0-1,1-2"])
        self.assertEqual((r.status, r.body), (200, TEN))
        starts = [3 * i for i in range(101)]
        r = self.get("/big.bin", headers=["Range: bytes=" + ",".join("%d-%d" % (p, p) for p in starts[:100])])
        self.assertEqual(r.status, 206)
        pieces = [(p, p, self.big[p:p + 1]) for p in starts[:100]]
        expected = d.multipart_body(self.boundary_of(r), "application/octet-stream", len(self.big), pieces)
        self.assertEqual(r.body, expected)
        r = self.get("/big.bin", headers=["Range: bytes=" + ",".join("%d-%d" % (p, p) for p in starts)])
        self.assertEqual(r.status, 200)

    def test_large_file_streams_whole_and_in_a_range(self):
        r = self.get("/big.bin")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.get("Content-Length"), str(len(self.big)))
        self.assertEqual(r.body, self.big)
        r = self.get("/big.bin", headers=["Range: bytes=40000-700000"])
        self.assertEqual(r.status, 206)
        self.assertEqual(r.body, self.big[40000:700001])

    def test_a_file_reaches_a_slow_reader_whole_though_it_sent_more_than_the_request(self):
        # A second, pipelined request is never read: the answer to the first one still arrives
        # whole, to a client that reads it slowly, before the end of the stream.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            raw = s.recv(65536)
            s.sendall(b"GET /ten.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                raw += chunk
                time.sleep(0.004)
        r = d.parse_response(raw)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.get("Content-Length"), str(len(self.huge)))
        self.assertEqual(len(r.body), len(self.huge))
        self.assertTrue(r.body == self.huge, "the body differs from the file")

    def test_custom_not_found_page_up_to_its_limit(self):
        at_limit = b"<!-- x -->" + b"a" * (MAX_NOT_FOUND - 10)
        cases = [
            (at_limit, at_limit),
            (at_limit + b"b", d.status_page(404)),
            (None, d.status_page(404)),
        ]
        for data, body in cases:
            with self.subTest(size=None if data is None else len(data)):
                self.set_not_found(data)
                r = self.get("/missing.html")
                self.assertEqual(r.status, 404)
                self.assertEqual(r.names(), d.PAGE_HEADERS)
                self.assertEqual(r.get("Content-Length"), str(len(body)))
                self.assertEqual(r.body, body)
        # A 404.html that leads out of the root, or is no regular file, is never used.
        self.set_not_found(None)
        os.symlink(os.path.join(self.base, "outside", "secret.txt"), os.path.join(self.root, "404.html"))
        self.assertEqual(self.get("/missing.html").body, d.status_page(404))
        self.set_not_found(None)
        os.makedirs(os.path.join(self.root, "404.html"))
        self.assertEqual(self.get("/missing.html").body, d.status_page(404))

    def test_looping_index_of_the_root_is_forbidden(self):
        index = os.path.join(self.root, "index.html")
        os.symlink("index.html", index)
        try:
            for method in ("GET", "HEAD"):
                with self.subTest(method=method):
                    r = self.get("/", method)
                    self.assertEqual((r.status, r.names()), (403, d.PAGE_HEADERS))
                    self.assertEqual(r.body, d.status_page(403) if method == "GET" else b"")
        finally:
            os.unlink(index)

    def test_named_pipe_never_holds_the_server(self):
        started = time.monotonic()
        for _ in range(20):
            self.assertEqual(self.get("/fifo.txt").status, 404)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(self.get("/ten.txt").body, TEN)

    def test_concurrent_requests(self):
        targets = ["/ten.txt", "/docs/", "/missing", "/big.bin", "/docs"] * 12

        def one(target):
            return target, self.get(target)

        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            results = list(pool.map(one, targets))
        expected = {"/ten.txt": 200, "/docs/": 200, "/missing": 404, "/big.bin": 200, "/docs": 301}
        for target, r in results:
            self.assertEqual(r.status, expected[target], target)
            self.assertEqual(r.get("Content-Length"), str(len(r.body)), target)


if __name__ == "__main__":
    unittest.main()

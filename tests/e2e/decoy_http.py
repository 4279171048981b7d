"""Raw HTTP/1.1 for the decoy end-to-end tests: one request per connection (the decoy
always closes), the response split into status, ordered headers and body, and the status
page built from its published text so expected bodies never come from the server itself.
"""

import email.utils
import re
import socket
import time
from dataclasses import dataclass, field

import morvi_harness as h

DEFAULT_SERVER = "nginx/1.24.0"

REASONS = {
    200: "OK", 206: "Partial Content", 301: "Moved Permanently", 304: "Not Modified",
    400: "Bad Request", 403: "Forbidden", 404: "Not Found", 405: "Not Allowed",
    416: "Requested Range Not Satisfiable",
}

DATE_RE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                     r"\d{4} \d{2}:\d{2}:\d{2} GMT$")


def status_page(code, server=DEFAULT_SERVER):
    """The built-in HTML status page for `code`, written out from its published form."""
    r = REASONS[code]
    lines = ["<html>", "<head><title>%d %s</title></head>" % (code, r), "<body>",
             "<center><h1>%d %s</h1></center>" % (code, r), "<hr><center>%s</center>" % server,
             "</body>", "</html>"]
    return ("\r\n".join(lines) + "\r\n").encode()


@dataclass
class Response:
    status: int
    reason: str
    headers: list = field(default_factory=list)  # (name, value) in the order sent
    body: bytes = b""
    raw: bytes = b""

    def names(self):
        return [n for n, _ in self.headers]

    def get(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[-1] if values else None


def parse_response(raw):
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        raise AssertionError("no complete response head in %r" % raw[:200])
    lines = raw[:end].decode("latin-1").split("\r\n")
    version, code, reason = lines[0].split(" ", 2)
    if version != "HTTP/1.1":
        raise AssertionError("status line %r" % lines[0])
    headers = []
    for line in lines[1:]:
        name, value = line.split(": ", 1)
        headers.append((name, value))
    return Response(int(code), reason, headers, raw[end + 4:], raw)


def exchange(port, request, timeout=5.0, tls=None):
    """Sends `request` (bytes or text) and reads until the server closes; returns the raw bytes.
    With `tls` (an ssl.SSLContext) the exchange runs inside a TLS connection."""
    if isinstance(request, str):
        request = request.encode("latin-1")
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls is not None:
        s = tls.wrap_socket(s)  # the plain socket is detached into the TLS one
    with s:
        s.sendall(request)
        return h.recv_all(s, timeout)


def request(port, target, method="GET", headers=(), host=True, version="HTTP/1.1", tls=None):
    """One request with optional extra header lines (over TLS with the ssl.SSLContext `tls`);
    returns the parsed Response."""
    text = "%s %s %s\r\n" % (method, target, version)
    if host:
        text += "Host: 127.0.0.1:%d\r\n" % port
    for h in headers:
        text += h + "\r\n"
    text += "\r\n"
    return parse_response(exchange(port, text, tls=tls))


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def check_date_header(test, response):
    """Date is an IMF-fixdate of about now."""
    value = response.get("Date")
    test.assertRegex(value, DATE_RE)
    when = email.utils.parsedate_to_datetime(value).timestamp()
    test.assertLess(abs(when - time.time()), 120)


# Header names of each kind of answer, in the order they must be sent.
FULL_HEADERS = ["Server", "Date", "Content-Type", "Content-Length", "Last-Modified", "Connection", "ETag",
                "Accept-Ranges"]
RANGE_HEADERS = ["Server", "Date", "Content-Type", "Content-Length", "Last-Modified", "Connection", "ETag",
                 "Content-Range"]
MULTIPART_HEADERS = ["Server", "Date", "Content-Type", "Content-Length", "Last-Modified", "Connection", "ETag"]
NOT_MODIFIED_HEADERS = ["Server", "Date", "Last-Modified", "Connection", "ETag", "Accept-Ranges"]
PAGE_HEADERS = ["Server", "Date", "Content-Type", "Content-Length", "Connection"]
REDIRECT_HEADERS = ["Server", "Date", "Content-Type", "Content-Length", "Location", "Connection"]
UNSATISFIABLE_HEADERS = ["Server", "Date", "Content-Type", "Content-Length", "Connection", "Content-Range"]


def multipart_body(boundary, content_type, size, pieces):
    """The multipart/byteranges body for (start, end_inclusive, octets) pieces, from its published layout."""
    out = b""
    for start, last, octets in pieces:
        out += ("\r\n--%s\r\nContent-Type: %s\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                % (boundary, content_type, start, last, size)).encode() + octets
    return out + ("\r\n--%s--\r\n" % boundary).encode()

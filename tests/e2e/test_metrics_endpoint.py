"""The metrics endpoint of the real binary: scraped directly over loopback and by a real
Prometheus server, whose query API must return the values this test produced.

Every wait is bounded; Prometheus listens on loopback only, with a temporary storage
directory, and is stopped at the end of its test.
"""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

CONTENT_TYPE = "text/plain; version=0.0.4"
REFUSALS = 3
MAX_CONNECTIONS = 8      # connections the endpoint serves at once
HEAD_TIMEOUT = 5.0       # seconds a connection has to deliver a complete request head
HEAD_OPEN_UNTIL = 3.0    # well inside the head time-out: nothing may have closed yet
HEAD_CLOSED_BY = 10.0    # twice the head time-out, a third of the 30 s connection lifetime
CAP_ATTEMPTS = 3
REQUEST = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def http_get(port, path="/metrics", timeout=5.0):
    """(status line, headers dict with lower-case names, body) of one GET on loopback."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
        raw = h.recv_all(s, timeout)
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body.decode("utf-8")


def samples(exposition):
    """{series: value text} of an exposition's sample lines."""
    out = {}
    for line in exposition.splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            out[series] = value
    return out


def family_names(exposition, kind):
    """The family names of an exposition's "# HELP" or "# TYPE" lines, in order."""
    prefix = "# %s " % kind
    return [line[len(prefix):].split(" ", 1)[0] for line in exposition.splitlines() if line.startswith(prefix)]


def sample_families(exposition):
    """The family of each run of sample lines, in order (a labelled family's series form one run)."""
    out = []
    for line in exposition.splitlines():
        if line and not line.startswith("#"):
            name = line.split("{", 1)[0].split(" ", 1)[0]
            if not out or out[-1] != name:
                out.append(name)
    return out


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=5.0)


def readable(sock, timeout):
    """Whether bytes or the end of the stream arrive on `sock` within `timeout` seconds."""
    return bool(select.select([sock], [], [], timeout)[0])


def accept_queue(port):
    """Connections waiting in the kernel's accept queue of the IPv4 listener on `port`, or None
    where /proc/net/tcp cannot tell (for a listening socket its rx_queue field is that count)."""
    try:
        with open("/proc/net/tcp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return None
    local = "0100007F:%04X" % port
    for row in rows:
        fields = row.split()
        if fields[1] == local and fields[3] == "0A":  # 0A: LISTEN
            return int(fields[4].split(":")[1], 16)
    return None


def watch_for_close(conns, until, closed, trickle=None):
    """Watches the named connections until `until` (monotonic) or until all are closed, and
    records in `closed` the time at which each one's end of stream or reset was seen. The
    connection named `trickle` is sent one more byte of its head every half second."""
    next_byte = time.monotonic()
    while len(closed) < len(conns):
        now = time.monotonic()
        if now >= until:
            return
        if trickle is not None and trickle not in closed and now >= next_byte:
            try:
                conns[trickle].sendall(b"a")
            except OSError:
                closed[trickle] = time.monotonic()
            next_byte = now + 0.5
        waiting = {s: name for name, s in conns.items() if name not in closed}
        ready, _, _ = select.select(list(waiting), [], [], max(0.0, min(0.1, until - now)))
        for s in ready:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                closed.setdefault(waiting[s], time.monotonic())


def refused(port):
    """Connects to the relay's client port and reports whether the relay closed at once."""
    with socket.create_connection(("127.0.0.1", port), timeout=5.0) as s:
        s.settimeout(5.0)
        try:
            return s.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False


class Prometheus:
    """A Prometheus server scraping one target every second, on loopback, for one test."""

    def __init__(self, target_port):
        self.dir = tempfile.mkdtemp(prefix="morvi-prometheus-")
        self.port = h.free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: morvi\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % target_port)
        self.log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)

    def query(self, expr):
        """The result vector of an instant query, or None while the server is not up."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (self.port, urllib.parse.urlencode({"query": expr}))
        try:
            with urllib.request.urlopen(url, timeout=2.0) as r:
                answer = json.loads(r.read().decode())
        except OSError:
            return None
        return answer["data"]["result"] if answer.get("status") == "success" else None

    def wait_for(self, expr, predicate, timeout=45.0):
        """Polls the query until `predicate(result)` holds; returns the last result."""
        deadline = time.monotonic() + timeout
        result = None
        while time.monotonic() < deadline:
            result = self.query(expr)
            if result is not None and predicate(result):
                return result
            if self.proc.poll() is not None:
                break
            time.sleep(0.5)
        return result

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def values_by_reason(result):
    return {r["metric"].get("reason"): r["value"][1] for r in result}


class MetricsEndpointTest(h.RelayTestCase):
    def start_relay(self, metrics_port, extra_server_toml=""):
        relay = h.DevRelay(extra_server_toml=extra_server_toml,
                           metrics_toml='enabled = true\nbind_addr = "127.0.0.1:%d"\n' % metrics_port)
        self.addCleanup(relay.close)
        return relay

    def start_listening_relay(self, extra_server_toml=""):
        """(relay, metrics port) once the endpoint has logged that it listens, which it does
        after binding."""
        metrics_port = h.free_port()
        relay = self.start_relay(metrics_port, extra_server_toml)
        self.assertTrue(relay.server.wait_for_output("Metrics endpoint listening on 127.0.0.1:%d" % metrics_port, 10))
        return relay, metrics_port

    def test_prometheus_scrapes_the_relay(self):
        """A relay with max_connections = 1 refuses connections while one WebSocket client is
        registered; a real Prometheus scraping its endpoint then reports that client and those
        refusals under their reason."""
        if shutil.which("prometheus") is None:
            self.skipTest("prometheus is not installed (scripts/install-deps installs it)")
        metrics_port = h.free_port()
        relay = self.start_relay(metrics_port, "max_connections = 1\nmax_connections_per_ip = 0\n"
                                 "max_connections_per_ipv6_48 = 0\n")
        self.assertIn("Metrics endpoint listening on 127.0.0.1:%d" % metrics_port, relay.server.text())

        status, headers, body = http_get(metrics_port)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers.get("content-type"), CONTENT_TYPE)
        self.assertNotIn("morvi_rejections_total", body)  # no rejection yet
        self.assertEqual(samples(body).get("morvi_circuits_created_total"), "0")

        # One registered WebSocket client fills the relay; further connections are refused.
        holder = relay.websocket()
        self.addCleanup(holder.close)
        for _ in range(REFUSALS):
            self.assertTrue(refused(relay.port))

        # The relay registers a connection just after its 101 is on the wire: until then the
        # gauge may still read 0.
        direct = {}
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            direct = samples(http_get(metrics_port)[2])
            if direct.get("morvi_connections_total") == "1":
                break
            time.sleep(0.05)
        self.assertEqual(direct.get('morvi_rejections_total{reason="max_connections"}'), str(REFUSALS))
        self.assertEqual(direct.get("morvi_connections_total"), "1")

        prometheus = Prometheus(metrics_port)
        self.addCleanup(prometheus.close)
        result = prometheus.wait_for('morvi_rejections_total{job="morvi"}', lambda r: len(r) > 0)
        self.assertIsNotNone(result, "Prometheus did not answer")
        self.assertEqual(values_by_reason(result), {"max_connections": str(REFUSALS)})
        # Every family the relay exports arrived: sixteen plus the rejection family's one series.
        count = prometheus.wait_for('count({job="morvi", __name__=~"morvi_.*"})', lambda r: len(r) == 1)
        self.assertEqual(count[0]["value"][1], "17")
        up = prometheus.wait_for('up{job="morvi"}', lambda r: len(r) == 1)
        self.assertEqual(up[0]["value"][1], "1")
        for name, value in (("morvi_connections_total", "1"), ("morvi_connections_created_total", "1"),
                            ("morvi_connections_closed_total", "0"), ("morvi_circuits_created_total", "0")):
            result = prometheus.wait_for(name, lambda r: len(r) == 1)
            self.assertEqual(result[0]["value"][1], value, name)

    def test_families_in_order_of_name(self):
        """A scrape lists every family once, its # HELP and # TYPE lines and its series in order
        of the family names; the labelled rejection family, created by the first refusal after
        the others were registered, sits at its place among them."""
        relay, metrics_port = self.start_listening_relay("max_connections = 1\nmax_connections_per_ip = 0\n"
                                                         "max_connections_per_ipv6_48 = 0\n")
        holder = relay.websocket()
        self.addCleanup(holder.close)
        self.assertTrue(refused(relay.port))

        status, _, body = http_get(metrics_port)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        names = family_names(body, "TYPE")
        self.assertEqual(family_names(body, "HELP"), names)
        self.assertIn("morvi_rejections_total", names)
        self.assertIn("morvi_connections_total", names)
        self.assertGreater(len(names), 1)
        self.assertEqual(names, sorted(set(names)), "families out of order or repeated:\n" + body)
        # Every listed family has series, right under its own lines.
        self.assertEqual(sample_families(body), names)

    def test_ninth_connection_waits_for_a_permit(self):
        """With 8 connections held open (no request sent), a 9th waits in the kernel's accept
        queue, since the endpoint takes a permit before it accepts, and its request gets no
        answer; closing one of the 8 lets it in, and it is answered while the other 7 are still
        held. The held connections are idle, so the head time-out closes them 5 s after their
        accept at the earliest: an attempt in which the server closed one of them before the
        observations were done proves nothing and is run again."""
        _, metrics_port = self.start_listening_relay()
        for _ in range(CAP_ATTEMPTS):
            if self.ninth_connection_attempt(metrics_port):
                return
            time.sleep(1.0)  # the server ends the closed connections and returns their permits
        self.fail("each attempt outlasted the held connections' head time-out")

    def ninth_connection_attempt(self, port):
        """One run of the scenario above; False if a held connection was closed by the server
        before it ended (the run was too slow to tell anything)."""
        held = []
        ninth = None
        try:
            for _ in range(MAX_CONNECTIONS):
                held.append(connect(port))
            ninth = connect(port)  # the kernel completes the handshake for the accept queue
            ninth.sendall(REQUEST)
            answered_early = readable(ninth, 1.0)
            # Accepts come in queue order, so once the server took the 8 the queue holds the 9th.
            deadline = time.monotonic() + 2.0
            queued = accept_queue(port)
            while queued not in (None, 1) and time.monotonic() < deadline:
                time.sleep(0.05)
                queued = accept_queue(port)
            if any(readable(s, 0) for s in held):
                return False
            self.assertFalse(answered_early, "a 9th connection was answered while 8 were held")
            if queued is not None:
                self.assertEqual(queued, 1, "the 9th connection is not waiting in the accept queue")

            held.pop(0).close()
            raw = h.recv_all(ninth, 10.0)
            if any(readable(s, 0) for s in held):
                return False
            self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\r\n"), raw[:200])
            self.assertIn(b"morvi_connections_total", raw)
            return True
        finally:
            for s in held + ([ninth] if ninth else []):
                s.close()

    def test_request_head_timeout(self):
        """A connection has 5 s to deliver a complete request head. One that sends nothing, one
        that sends half a head and stops, and one that adds a byte to its head every half second
        are all still open at 3 s and closed by the server by 10 s, long before the 30 s
        connection lifetime; their permits come back, so a request is answered afterwards."""
        _, metrics_port = self.start_listening_relay()
        heads = {"silent": b"",
                 "half head": b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                 "trickling head": b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "}
        conns = {}
        try:
            start = time.monotonic()  # no head timer can have started before this
            for name, head in heads.items():
                conns[name] = connect(metrics_port)
                conns[name].sendall(head)
            closed = {}
            watch_for_close(conns, start + HEAD_OPEN_UNTIL, closed, trickle="trickling head")
            # A close seen only after the earliest possible time-out means this process stalled.
            early = sorted(name for name, seen in closed.items() if seen < start + HEAD_TIMEOUT)
            self.assertEqual(early, [], "closed before the head time-out could run out")
            watch_for_close(conns, start + HEAD_CLOSED_BY, closed, trickle="trickling head")
            self.assertEqual(sorted(closed), sorted(heads), "not closed by the head time-out")
        finally:
            for s in conns.values():
                s.close()
        status, _, body = http_get(metrics_port)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn("morvi_connections_total", body)

    def test_metrics_port_in_use(self):
        """With its address taken, the endpoint logs ERROR and the relay serves without it."""
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        relay = self.start_relay(port)
        self.assertTrue(relay.server.wait_for_output("Metrics endpoint failed on 127.0.0.1:%d: " % port, 10))
        self.assertIn("ERROR", [line for line in relay.server.text().splitlines()
                                if "Metrics endpoint failed on" in line][0])
        self.assertIsNone(relay.server.proc.poll())
        with relay.connect():
            pass

    def test_disabled_endpoint_does_not_listen(self):
        """enabled = false: no listener on the metrics address."""
        port = h.free_port()
        relay = h.DevRelay(metrics_toml='enabled = false\nbind_addr = "127.0.0.1:%d"\n' % port)
        self.addCleanup(relay.close)
        self.assertNotIn("Metrics endpoint", relay.server.text())
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2.0).close()


if __name__ == "__main__":
    unittest.main()

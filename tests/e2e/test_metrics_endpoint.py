"""The metrics endpoint of the real binary: scraped directly over loopback and by a real
Prometheus server, whose query API must return the values this test produced.

Every wait is bounded; Prometheus listens on loopback only, with a temporary storage
directory, and is stopped at the end of its test.
"""

import json
import os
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

        direct = samples(http_get(metrics_port)[2])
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

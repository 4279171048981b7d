"""The relay with several event loops under a low limit on open descriptors (eight loops where
the machine has the CPUs). Every loop's descriptors are made at start-up: a limit too low for
them ends the start at once with a clear error, and a relay that did start survives a flood of
connections that takes every descriptor left, then serves new connections on every loop."""

import json
import os
import resource
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

CPUS = sorted(os.sched_getaffinity(0))[:8]


def limited(limit):
    """A preexec_fn: the relay runs on CPUS (one loop each) with at most `limit` descriptors."""
    def apply():
        os.sched_setaffinity(0, CPUS)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return apply


def pong(port, timeout=5.0):
    """One new WebSocket connection answers a ping with a pong."""
    ws = h.WebSocketClient.connect("127.0.0.1", port, "/ws", timeout)
    try:
        ws.send_text(json.dumps({"id": "p", "type": "ping", "payload": {"type": "ping", "data": None},
                                 "timestamp": int(time.time())}))
        opcode, data = ws.recv_message(timeout)
        return opcode == ws.OP_TEXT and json.loads(data)["type"] == "pong"
    finally:
        ws.close()


class DescriptorLimit(h.RelayTestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="morvi-e2e-fds-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.port = h.free_port()
        self.config = h.write_dev_config(self.dir, self.port)
        h.init_relay_identity(self.config)
        # What a started relay holds open, its listener included, with no connection yet.
        server = self.start(resource.getrlimit(resource.RLIMIT_NOFILE)[0])
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        self.open_at_start = len(os.listdir("/proc/%d/fd" % server.proc.pid))
        server.stop()

    def start(self, limit):
        server = h.ServerProcess(["--config", self.config, "--no-tls"], preexec_fn=limited(limit))
        self.addCleanup(server.stop)
        return server

    def test_a_limit_below_what_the_loops_need_ends_the_start(self):
        # Descriptors for half of the loops' only (each needs four, beside the three standard
        # ones), whatever the number of loops: the relay stops at once, before it listens,
        # instead of dying later when a connection is handed to a loop that has none.
        limit = 3 + 2 * len(CPUS)
        server = self.start(limit)
        self.assertEqual(server.wait(10), 101, server.text())
        self.assertRegex(server.err.decode(), r"^Failed building the Runtime: cannot set up event loop \d+ of \d+: "
                         r"Too many open files \(os error 24\)\n$")
        self.assertNotIn("panic", server.text())

    def test_a_flood_that_takes_every_descriptor_is_survived(self):
        limit = self.open_at_start + 6
        server = self.start(limit)
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        flood = []
        try:
            for _ in range(4 * limit):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.port))
                flood.append(s)
            self.assertTrue(server.wait_for_output("Accept error: Too many open files (os error 24)", 10),
                            server.text())
            time.sleep(1.0)
            self.assertIsNone(server.proc.poll(), server.text())
        finally:
            for s in flood:
                s.close()
        # The relay drains what the flood left in its backlog, then serves again: a run of new
        # connections, one after another, reaches every loop in turn.
        deadline = time.monotonic() + 30
        while True:
            try:
                if pong(self.port):
                    break
            except (OSError, h.WebSocketClosed, ConnectionError):
                pass
            self.assertLess(time.monotonic(), deadline, server.text())
            time.sleep(0.2)
        for _ in range(2 * len(CPUS)):
            self.assertTrue(pong(self.port), server.text())
        self.assertIsNone(server.proc.poll())
        self.assertNotIn("panic", server.text())


if __name__ == "__main__":
    unittest.main()

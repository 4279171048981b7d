"""The relay with several event loops under a low limit on open descriptors (eight loops where
the machine has the CPUs). Every loop's descriptors are made at start-up: a limit too low for
them ends the start at once with a clear error, a limit that leaves no descriptor for a client
ends it naming the limit, and a relay that did start survives a flood of connections that takes
every descriptor left, then serves new connections on every loop. A soft limit below the hard
one is raised to it."""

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


def limited(limit, hard=None):
    """A preexec_fn: the relay runs on CPUS (one loop each) with a soft limit of `limit`
    descriptors and a hard one of `hard` (the same when not given)."""
    def apply():
        os.sched_setaffinity(0, CPUS)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard or limit))
    return apply


def sockets_held(pid):
    """The sockets among a process's open descriptors."""
    held = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            held += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:
            pass
    return held


def open_files_limits(pid):
    """The soft and hard 'Max open files' of a running process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return tuple(int(v) for v in line.split()[3:5])
    return None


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

    def start(self, limit, hard=None):
        server = h.ServerProcess(["--config", self.config, "--no-tls"], preexec_fn=limited(limit, hard))
        self.addCleanup(server.stop)
        return server

    def limit_warnings(self, server):
        return [line for line in server.text().splitlines() if "WARN" in line and "open-file limit" in line]

    def test_a_limit_without_room_for_one_client_ends_the_start_naming_it(self):
        # A client takes one descriptor, and the accept waiting for the next one needs another
        # free (the kernel takes its number before any connection comes): with fewer than two to
        # spare the start ends, naming the limit. With two, the relay starts, says once that
        # max_connections does not fit, and serves one client without an accept error.
        for spare in (0, 1, 2):
            with self.subTest(spare=spare):
                limit = self.open_at_start + spare
                server = self.start(limit)
                if spare < 2:
                    self.assertEqual(server.wait(10), 1, server.text())
                    self.assertIn("Error: open-file limit %d (RLIMIT_NOFILE, hard limit %d) leaves no room for a "
                                  "client connection: the relay holds %d descriptors once started"
                                  % (limit, limit, self.open_at_start), server.err.decode())
                    continue
                self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
                warnings = self.limit_warnings(server)
                self.assertEqual(len(warnings), 1, server.text())
                self.assertIn("open-file limit %d (RLIMIT_NOFILE, hard limit %d) is below the" % (limit, limit),
                              warnings[0])
                self.assertIn("max_connections = 10000", warnings[0])
                self.assertTrue(pong(self.port), server.text())
                self.assertNotIn("Accept error", server.text())
                server.stop()

    def test_a_soft_limit_below_the_hard_one_is_raised(self):
        # A service manager's low soft limit under a higher hard one: the relay raises it and
        # holds 600 connections at once.
        held = 600
        h.write_dev_config(self.dir, self.port, "max_connections_per_ip = 0\nmax_connections_per_ipv6_48 = 0\n")
        mine = resource.getrlimit(resource.RLIMIT_NOFILE)
        if mine[0] < 2 * held and mine[1] >= 2 * held:
            resource.setrlimit(resource.RLIMIT_NOFILE, (2 * held, mine[1]))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, mine)
        server = self.start(256, 4096)
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        self.assertEqual(open_files_limits(server.proc.pid), (4096, 4096))
        warnings = self.limit_warnings(server)
        self.assertEqual(len(warnings), 1, server.text())
        self.assertIn("open-file limit 4096 (RLIMIT_NOFILE, hard limit 4096) is below the", warnings[0])
        clients = []
        try:
            for _ in range(held):
                clients.append(socket.create_connection(("127.0.0.1", self.port), timeout=5))
            # Each is held (it has 5 s to send a request head), beside the listener.
            deadline = time.monotonic() + 4
            while sockets_held(server.proc.pid) < held + 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(sockets_held(server.proc.pid), held + 1, server.text())
            self.assertTrue(pong(self.port), server.text())
        finally:
            for c in clients:
                c.close()
        self.assertNotIn("Accept error", server.text())
        self.assertEqual(len(self.limit_warnings(server)), 1, server.text())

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

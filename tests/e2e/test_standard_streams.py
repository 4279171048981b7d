"""What the binary does with its standard descriptors: a one-shot command whose result cannot
reach standard output (a full disk, or standard output closed) fails with an error on standard
error and status 1, saying what it already did; a relay started with descriptors 0-2 closed
keeps them on /dev/null instead of handing them to its own files and sockets."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

PIN = r"rk:1:[a-z2-7]{52}"
NO_SPACE = "No space left on device (os error 28)"
CLOSED = "Bad file descriptor (os error 9)"


def close_stdout():
    os.close(1)


def close_standard_descriptors():
    for fd in (0, 1, 2):
        os.close(fd)


class Workdir:
    """A plaintext development config with a decoy host (the invite needs one)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="morvi-e2e-stdout-")
        self.port = h.free_port()
        self.config = h.write_dev_config(self.dir, self.port, extra_toml='\n[server.decoy]\nhost = "relay.example.org"\n',
                                         websocket_path="/ws-secret")

    def run(self, args, stdout, preexec_fn=None):
        """Runs a command with its standard output on `stdout` (a file or None with
        `preexec_fn` closing it); returns (status, standard error as text)."""
        env = dict(os.environ, NO_COLOR="1")
        env.pop("MORVI_LOG_LEVEL", None)
        proc = subprocess.run([h.SERVER_BIN, "--config", self.config] + args, stdout=stdout, stderr=subprocess.PIPE,
                              preexec_fn=preexec_fn, timeout=30, env=env)
        return proc.returncode, proc.stderr.decode("utf-8", "replace")

    def pin_line(self):
        status, out, err = h.run_cli(["--config", self.config, "--print-relay-pin"])
        if status != 0:
            raise AssertionError(err)
        return out

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class UnwrittenResults(h.RelayTestCase):
    def setUp(self):
        self.w = Workdir()
        self.addCleanup(self.w.close)
        self.full = open("/dev/full", "wb")
        self.addCleanup(self.full.close)

    def outputs(self):
        """(name, stdout, preexec_fn, the cause the error must name) for each broken stdout."""
        return (("/dev/full", self.full, None, NO_SPACE), ("closed", None, close_stdout, CLOSED))

    def error_block(self, err):
        return err[err.index("Error: "):]

    def test_read_only_commands(self):
        status, _ = self.w.run(["--init-relay-identity"], subprocess.DEVNULL)
        self.assertEqual(status, 0)
        for args in (["--print-relay-pin"], ["--print-invite"]):
            for name, stdout, preexec_fn, cause in self.outputs():
                with self.subTest(args=args, stdout=name):
                    status, err = self.w.run(args, stdout, preexec_fn)
                    self.assertEqual(status, 1, err)
                    self.assertEqual(self.error_block(err), "Error: cannot write the result to standard output\n\n"
                                     "Caused by:\n    %s\n" % cause)

    def test_commands_that_change_something_say_what_they_did(self):
        # Creation and each rotation happened although their line was lost: the error carries
        # the line, and --print-relay-pin agrees with it.
        for name, stdout, preexec_fn, cause in self.outputs():
            with self.subTest(stdout=name):
                w = Workdir()
                self.addCleanup(w.close)
                status, err = w.run(["--init-relay-identity"], stdout, preexec_fn)
                self.assertEqual(status, 1, err)
                created = re.fullmatch(r"Error: the relay identity was created as (%s \(version 0\)), but that line "
                                       r"could not be written to standard output\n\nCaused by:\n    %s\n"
                                       % (PIN, re.escape(cause)), self.error_block(err))
                self.assertIsNotNone(created, err)
                self.assertEqual(w.pin_line(), created.group(1) + "\n")

                status, err = w.run(["--rotate-relay-identity"], stdout, preexec_fn)
                self.assertEqual(status, 1, err)
                rotated = re.fullmatch(r"Error: the relay identity was rotated to (%s \(version 1\)), but that line "
                                       r"could not be written to standard output\n\nCaused by:\n    %s\n"
                                       % (PIN, re.escape(cause)), self.error_block(err))
                self.assertIsNotNone(rotated, err)
                self.assertNotEqual(rotated.group(1), created.group(1))
                self.assertEqual(w.pin_line(), rotated.group(1) + "\n")

    def test_render_decoy(self):
        status, _ = self.w.run(["--init-relay-identity"], subprocess.DEVNULL)
        self.assertEqual(status, 0)
        for name, stdout, preexec_fn, cause in self.outputs():
            with self.subTest(stdout=name):
                target = os.path.join(self.w.dir, "site-" + name.strip("/").replace("/", "-"))
                status, err = self.w.run(["--render-decoy", target], stdout, preexec_fn)
                self.assertEqual(status, 1, err)
                self.assertRegex(self.error_block(err),
                                 r"^Error: the decoy site was written \(wrote a [A-Za-z]+ decoy site for "
                                 r"relay\.example\.org into %s\), but that line could not be written to standard "
                                 r"output\n\nCaused by:\n    %s\n$" % (re.escape(target), re.escape(cause)))
                self.assertTrue(os.path.isfile(os.path.join(target, ".decoy-rendered")))


class HelpAndVersion(h.RelayTestCase):
    def test_output_that_cannot_be_written_fails_with_its_cause(self):
        # They used to exit 0 with their text lost.
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        read_end, write_end = os.pipe()
        os.close(read_end)
        self.addCleanup(os.close, write_end)
        outputs = (("/dev/full", full, None, NO_SPACE), ("closed", None, close_stdout, CLOSED),
                   ("closed pipe", write_end, None, "Broken pipe (os error 32)"))
        for args in (["--help"], ["--version"]):
            for name, stdout, preexec_fn, cause in outputs:
                with self.subTest(args=args, stdout=name):
                    proc = subprocess.run([h.SERVER_BIN] + args, stdout=stdout, stderr=subprocess.PIPE,
                                          preexec_fn=preexec_fn, timeout=30)
                    self.assertEqual((proc.returncode, proc.stderr.decode()),
                                     (1, "Error: cannot write the result to standard output\n\nCaused by:\n    %s\n"
                                      % cause))


class ClosedAtStart(h.RelayTestCase):
    def test_a_relay_started_without_descriptors_0_to_2_keeps_them_on_dev_null(self):
        w = Workdir()
        self.addCleanup(w.close)
        status, _ = w.run(["--init-relay-identity"], subprocess.DEVNULL)
        self.assertEqual(status, 0)
        server = h.ServerProcess(["--config", w.config, "--no-tls"], preexec_fn=close_standard_descriptors)
        self.addCleanup(server.stop)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", w.port), timeout=1).close()
                break
            except OSError:
                self.assertIsNone(server.proc.poll(), "the relay ended")
                self.assertLess(time.monotonic(), deadline, "the relay never listened")
                time.sleep(0.05)
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (server.proc.pid, fd)), "/dev/null", fd)
        # It serves, and its log lines (written to descriptor 1) disturb none of its own files.
        ws = h.WebSocketClient.connect("127.0.0.1", w.port, "/ws-secret", 5.0)
        try:
            ws.send_text(json.dumps({"id": "p", "type": "ping", "payload": {"type": "ping", "data": None},
                                     "timestamp": int(time.time())}))
            opcode, data = ws.recv_message(5.0)
            self.assertEqual(json.loads(data)["type"], "pong")
        finally:
            ws.close()


if __name__ == "__main__":
    unittest.main()

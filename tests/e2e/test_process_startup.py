"""The real binary's start-up: exit statuses, the error block, the one-shot commands and
the signal-driven shutdown."""

import base64
import fcntl
import hashlib
import json
import os
import pty
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

PIN_LINE = r"^rk:1:[a-z2-7]{52} \(version \d+\)\n$"


def pin_of_key(key_hex):
    """The relay pin of a public key: "rk:1:" and SHA-256 of the key in unpadded lower-case base32."""
    digest = hashlib.sha256(bytes.fromhex(key_hex)).digest()
    return "rk:1:" + base64.b32encode(digest).decode().rstrip("=").lower()


class Workdir:
    """A temporary folder with a plaintext development config on a free loopback port."""

    def __init__(self, extra_server="", extra_tables=""):
        self.dir = tempfile.mkdtemp(prefix="morvi-e2e-start-")
        self.port = h.free_port()
        self.config = os.path.join(self.dir, "server.toml")
        self.key = os.path.join(self.dir, "relay_identity.key")
        with open(self.config, "w") as f:
            f.write("[server]\n")
            f.write('bind_addr = "127.0.0.1:%d"\n' % self.port)
            f.write('dev_origin = "ws://127.0.0.1:%d"\n' % self.port)
            f.write('websocket_path = "/ws"\n')
            f.write(extra_server)
            f.write("\n[server.metrics]\nenabled = false\n")
            f.write(extra_tables)

    def run(self, *args, **kw):
        return h.run_cli(["--config", self.config] + list(args), **kw)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class CommandLineStatuses(h.RelayTestCase):
    def test_help_version_and_refusals(self):
        status, out, _ = h.run_cli(["--help"])
        self.assertEqual(status, 0)
        self.assertIn("--init-relay-identity", out)
        status, out, _ = h.run_cli(["--version"])
        self.assertEqual((status, out), (0, "morvi-server 2.0.0\n"))
        for args in (["--no-such-option"], ["--print-invite", "--no-tls"],
                     ["--print-relay-pin", "--rotate-relay-identity"]):
            status, out, err = h.run_cli(args)
            self.assertEqual(status, 2, args)
            self.assertEqual(out, "")
            self.assertTrue(err)

    def test_no_config_with_no_tls_shows_numbered_causes(self):
        if os.path.exists("/etc/morvi/server.toml"):
            self.skipTest("this machine has /etc/morvi/server.toml")
        status, out, err = h.run_cli(["--no-tls"])
        self.assertEqual(status, 1)
        self.assertIn("Starting Morvi server v2.0.0", out)
        block = err[err.index("Error: "):]
        self.assertEqual(
            block,
            'Error: --no-tls needs a config file with [server] dev_origin (e.g. "ws://127.0.0.1:18443"); '
            "pass it with --config\n\nCaused by:\n"
            "    0: cannot read config file /etc/morvi/server.toml (the default; name the configuration file with "
            "-c FILE)\n"
            "    1: No such file or directory\n")


class LogSubscriber(h.RelayTestCase):
    def test_no_color_and_filter_directives(self):
        missing = ["--config", "/nonexistent/morvi.toml"]
        status, out, _ = h.run_cli(missing, env={"NO_COLOR": ""})
        self.assertEqual(status, 1)
        self.assertIn("\x1b[", out)  # empty NO_COLOR: colours on
        status, out, _ = h.run_cli(missing, env={"NO_COLOR": "1"})
        self.assertNotIn("\x1b[", out)
        self.assertIn("Starting Morvi server v2.0.0", out)
        status, out, err = h.run_cli(missing + ["--log-level", "warn,=bogus"])
        self.assertIn("=bogus", err)  # the unreadable directive is noted on stderr
        self.assertNotIn("Starting Morvi server", out)  # "warn" is in force
        status, out, err = h.run_cli(missing + ["--log-level", ""])
        self.assertEqual(status, 1)
        self.assertIn("Starting Morvi server v2.0.0", out)  # no directive: the default level, not silence
        self.assertIn("Error: cannot read config file /nonexistent/morvi.toml", err)

    def test_a_mistyped_level_is_noted_and_the_errors_still_logged(self):
        # The metrics port is taken, so the running relay logs an ERROR: a filter that was
        # only a misspelt level must not hide it.
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        metrics = "127.0.0.1:%d" % taken.getsockname()[1]
        w = Workdir(extra_tables='\n[server.metrics]\nbind_addr = "%s"\n' % metrics)
        self.addCleanup(w.close)
        with open(w.config) as f:
            text = f.read().replace("[server.metrics]\nenabled = false\n", "")
        with open(w.config, "w") as f:
            f.write(text)
        self.assertEqual(w.run("--init-relay-identity")[0], 0)
        for level in ("warning", "inof"):
            with self.subTest(level):
                server = h.ServerProcess(["--config", w.config, "--no-tls", "-l", level])
                self.addCleanup(server.stop)
                self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
                try:
                    self.assertTrue(server.wait_for_output(
                        "ERROR morvi_server::metrics: Metrics endpoint failed on %s: Address already in use" % metrics),
                        server.text())
                finally:
                    server.stop()
                err = server.err.decode()
                self.assertIn("ignoring log filter directive `%s`: it is neither a level (off, error, warn, info, "
                              "debug, trace) nor a log target of this relay" % level, err)
                self.assertIn("no usable log filter directive in `%s`; logging at the default level info" % level,
                              err)
                self.assertIn("INFO morvi_server::main: Starting Morvi server v2.0.0", server.out.decode())


class IdentityCommands(h.RelayTestCase):
    def setUp(self):
        self.w = Workdir()

    def tearDown(self):
        self.w.close()

    def test_init_print_rotate(self):
        status, out, err = self.w.run("--init-relay-identity")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, PIN_LINE)
        self.assertIn("Starting Morvi server v2.0.0", err)  # log lines go to stderr here
        first_pin = out.split()[0]
        self.assertEqual(os.stat(self.w.key).st_mode & 0o777, 0o600)

        status, out, err = self.w.run("--init-relay-identity")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertIn("Error: %s already exists; refusing to replace a relay identity "
                      "(use --rotate-relay-identity)\n" % self.w.key, err)

        status, out, _ = self.w.run("--print-relay-pin")
        self.assertEqual((status, out), (0, "%s (version 0)\n" % first_pin))

        status, out, err = self.w.run("--rotate-relay-identity")
        self.assertEqual(status, 0)
        self.assertRegex(out, PIN_LINE)
        self.assertTrue(out.endswith("(version 1)\n"))
        self.assertNotEqual(out.split()[0], first_pin)
        self.assertIn("the relay identity is now %s; a relay that is already running keeps serving the previous "
                      "identity until it is restarted, and until then --print-invite gives a pin that it does not "
                      "serve" % out.strip(), err)
        with open(os.path.join(self.w.dir, "relay_identity.chain")) as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "version": 1,\n  "links": [\n    {\n      "prev_key": "'))
        self.assertFalse(text.endswith("\n"))
        with open(os.path.join(self.w.dir, "relay_identity.chain.prev")) as f:
            self.assertEqual(f.read(), '{\n  "version": 0,\n  "links": []\n}')

    def test_print_pin_without_key_creates_nothing(self):
        status, out, err = self.w.run("--print-relay-pin")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        # Run as written, the hint reads the same configuration.
        self.assertIn("Error: relay identity key missing at %s; run `morvi-server -c %s --init-relay-identity` "
                      "once to create it (a new key makes every client that pinned this relay refuse it)\n"
                      % (self.w.key, self.w.config), err)
        self.assertFalse(os.path.exists(self.w.key))

    def test_default_key_path_follows_a_relative_config(self):
        # No relay_identity_path: the key goes next to the config file as it was written.
        os.makedirs(os.path.join(self.w.dir, "conf"))
        shutil.move(self.w.config, os.path.join(self.w.dir, "conf", "server.toml"))
        status, out, err = h.run_cli(["--config", "conf/server.toml", "--init-relay-identity"], cwd=self.w.dir)
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.exists(os.path.join(self.w.dir, "conf", "relay_identity.key")))


class ConfigFifo(h.RelayTestCase):
    def setUp(self):
        self.w = Workdir()
        self.addCleanup(self.w.close)
        self.assertEqual(self.w.run("--init-relay-identity")[0], 0)

    def test_a_fifo_without_a_writer_ends_with_an_error_and_a_pipe_is_read(self):
        # The open used to wait for a writer, for ever and without a word.
        fifo = os.path.join(self.w.dir, "config.fifo")
        os.mkfifo(fifo, 0o600)
        started = time.monotonic()
        status, out, err = h.run_cli(["--config", fifo, "--print-relay-pin"], timeout=10)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual((status, out), (1, ""))
        self.assertIn("Error: cannot read config file %s\n\nCaused by:\n    nothing was written to this FIFO or pipe "
                      "for 3 s\n" % fifo, err)
        # `-c <(...)`: a pipe whose writer has finished.
        read_end, write_end = os.pipe()
        with open(self.w.config) as f:
            text = f.read().replace("[server]\n", '[server]\nrelay_identity_path = "%s"\n' % self.w.key, 1)
        os.write(write_end, text.encode())
        os.close(write_end)
        env = dict(os.environ, NO_COLOR="1")
        env.pop("MORVI_LOG_LEVEL", None)
        proc = subprocess.run([h.SERVER_BIN, "-c", "/dev/fd/%d" % read_end, "--print-relay-pin"], pass_fds=(read_end,),
                              capture_output=True, timeout=10, env=env)
        os.close(read_end)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.decode(), self.w.run("--print-relay-pin")[1])


class StartupRefusals(h.RelayTestCase):
    def setUp(self):
        self.w = Workdir()

    def tearDown(self):
        self.w.close()

    def test_missing_key_refuses_to_start(self):
        status, _, err = self.w.run("--no-tls", timeout=20)
        self.assertEqual(status, 1)
        self.assertIn("Error: relay identity key missing at %s;" % self.w.key, err)
        self.assertFalse(os.path.exists(self.w.key))

    def test_seed_with_mode_0644_is_refused(self):
        self.assertEqual(self.w.run("--init-relay-identity")[0], 0)
        os.chmod(self.w.key, 0o644)
        status, _, err = self.w.run("--no-tls")
        self.assertEqual(status, 1)
        self.assertIn("Error: %s must be mode 0600 (it is 644)\n" % self.w.key, err)

    def test_tampered_chain_is_refused(self):
        self.assertEqual(self.w.run("--init-relay-identity")[0], 0)
        self.assertEqual(self.w.run("--rotate-relay-identity")[0], 0)
        chain_path = os.path.join(self.w.dir, "relay_identity.chain")
        with open(chain_path) as f:
            chain = json.load(f)
        sig = chain["links"][0]["signature"]
        chain["links"][0]["signature"] = ("1" if sig[0] == "0" else "0") + sig[1:]
        with open(chain_path, "w") as f:
            json.dump(chain, f)
        status, _, err = self.w.run("--no-tls")
        self.assertEqual(status, 1)
        self.assertIn("Error: relay_identity.chain has a link that does not verify\n\nCaused by:\n    ", err)

    def test_identity_path_with_a_nul_is_refused_by_every_identity_command(self):
        # Cut at the NUL the path names the relay folder, which exists: init called the key
        # "already exists" though no such file was there.
        with open(self.w.config) as f:
            text = f.read()
        with open(self.w.config, "w") as f:
            f.write(text.replace("[server]\n", '[server]\nrelay_identity_path = "%s\\u0000/relay_identity.key"\n'
                                 % self.w.dir, 1))
        for args in (["--init-relay-identity"], ["--print-relay-pin"], ["--rotate-relay-identity"], ["--no-tls"]):
            status, _, err = self.w.run(*args, timeout=20)
            self.assertEqual(status, 1, args)
            self.assertIn("Error: relay_identity_path cannot be used\n\nCaused by:\n    path contains NUL\n", err)
        self.assertEqual(os.listdir(self.w.dir), ["server.toml"])

    def test_decoy_root_holding_the_configuration_is_refused(self):
        # Served, the directory would hand out the identity key and the secret upgrade path.
        self.assertEqual(self.w.run("--init-relay-identity")[0], 0)
        with open(self.w.config, "a") as f:
            f.write('\n[server.decoy]\nroot = "%s"\n' % self.w.dir)
        expected = "Error: [server.decoy] root %s must not contain %s\n" % (self.w.dir, os.path.realpath(self.w.dir))
        status, _, err = self.w.run("--no-tls", timeout=20)
        self.assertEqual((status, expected in err), (1, True), err)
        # A configuration named relative to the working directory is found the same way.
        status, _, err = h.run_cli(["--config", "server.toml", "--no-tls"], cwd=self.w.dir, timeout=20)
        self.assertEqual((status, expected in err), (1, True), err)

    def test_a_client_port_in_use_is_named(self):
        self.assertEqual(self.w.run("--init-relay-identity")[0], 0)
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", self.w.port))
        taken.listen(1)
        status, _, err = self.w.run("--no-tls", timeout=20)
        self.assertEqual(status, 1)
        self.assertIn("Error: cannot bind the client listener to 127.0.0.1:%d\n\nCaused by:\n"
                      "    Address already in use (os error 98)\n" % self.w.port, err)

    def test_metrics_on_the_client_port_is_refused_naming_both_keys(self):
        # Refused by the checks, before the metrics endpoint could take the port and the client
        # listener be blamed for it.
        self.assertEqual(self.w.run("--init-relay-identity")[0], 0)
        with open(self.w.config) as f:
            text = f.read()
        with open(self.w.config, "w") as f:
            f.write(text.replace("enabled = false", 'enabled = true\nbind_addr = "127.0.0.1:%d"' % self.w.port))
        status, _, err = self.w.run("--no-tls", timeout=20)
        self.assertEqual(status, 1, err)
        self.assertIn("Error: metrics.bind_addr 127.0.0.1:%d and bind_addr 127.0.0.1:%d overlap on port %d"
                      % (self.w.port, self.w.port, self.w.port), err)
        self.assertNotIn("cannot bind", err)

    def test_an_encrypted_tls_key_is_refused_without_asking_for_its_passphrase(self):
        self.assertEqual(self.w.run("--init-relay-identity")[0], 0)
        cert, plain_key = h.make_certificate(self.w.dir)
        key = os.path.join(self.w.dir, "encrypted.key")
        subprocess.run(["openssl", "pkey", "-in", plain_key, "-aes256", "-passout", "pass:secret", "-out", key],
                       check=True, capture_output=True, timeout=30)
        config = os.path.join(self.w.dir, "tls.toml")
        with open(config, "w") as f:
            f.write('[server]\nbind_addr = "127.0.0.1:%d"\nwebsocket_path = "/ws"\n' % self.w.port)
            f.write('relay_identity_path = "%s"\n' % self.w.key)
            f.write('[server.tls]\ncert_path = "%s"\nkey_path = "%s"\n' % (cert, key))
            f.write("[server.metrics]\nenabled = false\n")
        # On a terminal of its own, where a pass-phrase prompt would wait for ever.
        master, slave = pty.openpty()
        proc = subprocess.Popen([h.SERVER_BIN, "--config", config], stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        try:
            _, err = proc.communicate(timeout=20)
        finally:
            proc.kill()
        on_terminal = b""
        while select.select([master], [], [], 0)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            on_terminal += chunk
        os.close(master)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(on_terminal, b"")
        self.assertIn("Error: failed to load TLS private key from %s\n\nCaused by:\n    no PEM private key found: the "
                      "key is encrypted with a passphrase, and the relay needs it unencrypted" % key, err.decode())

    def test_interrupted_rotation_names_the_files_to_restore(self):
        self.assertEqual(self.w.run("--init-relay-identity")[0], 0)
        self.assertEqual(self.w.run("--rotate-relay-identity")[0], 0)
        with open(self.w.key, "rb") as f:
            version_one_seed = f.read()
        self.assertEqual(self.w.run("--rotate-relay-identity")[0], 0)
        # The state a rotation leaves when it stops after the new chain, before the new seed.
        os.remove(self.w.key)
        fd = os.open(self.w.key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, version_one_seed)
        os.close(fd)
        chain = os.path.join(self.w.dir, "relay_identity.chain")
        prev = os.path.join(self.w.dir, "relay_identity.chain.prev")
        status, _, err = self.w.run("--no-tls")
        self.assertEqual(status, 1)
        self.assertIn("Error: relay_identity.chain does not end at the current key; if a rotation was interrupted "
                      "before it replaced the key, restore %s over %s and start again\n" % (prev, chain), err)
        # Following the hint repairs it.
        os.replace(prev, chain)
        status, out, _ = self.w.run("--print-relay-pin")
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith("(version 1)\n"))


class LostChain(h.RelayTestCase):
    def test_start_up_warns_when_only_the_previous_chain_is_left(self):
        w = Workdir()
        self.addCleanup(w.close)
        self.assertEqual(w.run("--init-relay-identity")[0], 0)
        self.assertEqual(w.run("--rotate-relay-identity")[0], 0)
        chain = os.path.join(w.dir, "relay_identity.chain")
        os.remove(chain)
        server = h.ServerProcess(["--config", w.config, "--no-tls"])
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        self.assertIn("WARN morvi_server: %s.prev exists without %s: the rotation chain is missing, so this "
                      "relay reads as version 0" % (chain, chain), server.text())


@unittest.skipUnless(shutil.which("strace"), "needs strace to slow or fail the rotation's system calls")
class RotationUnderStrace(h.RelayTestCase):
    """A real rotation, slowed or failed at one system call by strace's fault injection. Its
    system calls, in order: the previous chain's file sync, rename and directory sync, the same
    three for the new chain and for the new seed, then the old seed's zeroing (pwrite64) and
    its sync."""

    def setUp(self):
        self.w = Workdir()
        self.addCleanup(self.w.close)
        status, out, err = self.w.run("--init-relay-identity")
        self.assertEqual(status, 0, err)
        self.first = out

    def rotation(self, *strace_args):
        env = dict(os.environ, NO_COLOR="1")
        env.pop("MORVI_LOG_LEVEL", None)
        return subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null"] + list(strace_args) +
                                [h.SERVER_BIN, "--config", self.w.config, "--rotate-relay-identity"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def test_a_reader_during_a_slow_rotation_never_advises_restoring_the_chain(self):
        # The seed's rename (the third) waits 5 s: the new chain is in place beside the old seed,
        # and the rotation holds its lock for longer than a reader waits for it.
        rotation = self.rotation("-e", "trace=rename", "-e", "inject=rename:delay_enter=5000000:when=3")
        self.addCleanup(rotation.kill)
        chain = os.path.join(self.w.dir, "relay_identity.chain")
        deadline = time.monotonic() + 20
        while not os.path.exists(chain):
            self.assertLess(time.monotonic(), deadline, "the rotation never wrote its chain")
            time.sleep(0.02)
        status, out, err = self.w.run("--print-relay-pin")
        rotated, rotation_err = rotation.communicate(timeout=30)
        self.assertEqual(rotation.returncode, 0, rotation_err)
        self.assertNotIn("restore", err)
        # The reader waited the rotation out and read its new version (a loaded machine may make it
        # give up first: then it says so).
        if status == 0:
            self.assertEqual(out, rotated.decode())
        else:
            self.assertIn("Error: another relay identity command is running in %s and has not finished writing the "
                          "identity; try again once it has finished\n" % self.w.dir, err)
        status, out, err = self.w.run("--print-relay-pin")
        self.assertEqual((status, out), (0, rotated.decode()), err)
        self.assertTrue(out.endswith("(version 1)\n"))

    def test_a_failure_after_the_new_key_took_effect_says_it_was_rotated(self):
        cases = (
            (("-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=6"),
             "the directory could not be synced, so the change may not survive a crash",
             ["cannot sync directory %s" % self.w.dir, "Input/output error (os error 5)"]),
            (("-e", "trace=pwrite64", "-e", "inject=pwrite64:error=EIO"), "the old seed could not be erased",
             ["cannot erase the old relay identity seed", "Input/output error (os error 5)"]),
        )
        for version, (strace_args, what, causes) in enumerate(cases, start=1):
            with self.subTest(what):
                rotation = self.rotation(*strace_args)
                out, err = rotation.communicate(timeout=30)
                out, err = out.decode(), err.decode()
                self.assertEqual((rotation.returncode, out), (1, ""), err)
                block = err[err.index("Error: "):]
                said = re.fullmatch(r"Error: the relay identity was rotated to (rk:1:[a-z2-7]{52} \(version %d\)), "
                                    r"but %s; do not rotate it again\n\nCaused by:\n    0: %s\n    1: %s\n"
                                    % (version, re.escape(what), re.escape(causes[0]), re.escape(causes[1])), block)
                self.assertIsNotNone(said, block)
                # What it says is what the relay now reads.
                status, pin, _ = self.w.run("--print-relay-pin")
                self.assertEqual((status, pin), (0, said.group(1) + "\n"))


class IdentityFileHazards(h.RelayTestCase):
    def setUp(self):
        self.w = Workdir()

    def tearDown(self):
        self.w.close()

    def test_leftover_link_of_the_seed_is_removed_and_the_seed_kept(self):
        # What a crash between the link and the unlink of a seed write leaves: the temporary
        # name as a second link of the seed, as old as the seed.
        status, first, err = self.w.run("--init-relay-identity")
        self.assertEqual(status, 0, err)
        with open(self.w.key, "rb") as f:
            seed = f.read()
        leftover = "%s.%d.%016x.tmp" % (self.w.key, 4242, 0x0123456789ABCDEF)
        os.link(self.w.key, leftover)
        an_hour_ago = time.time() - 3600
        os.utime(leftover, (an_hour_ago, an_hour_ago))
        status, out, err = self.w.run("--print-relay-pin")
        self.assertEqual((status, out), (0, first), err)
        self.assertFalse(os.path.exists(leftover))
        with open(self.w.key, "rb") as f:
            self.assertEqual(f.read(), seed)

    def test_fifo_at_the_identity_path_is_refused_at_once(self):
        # Opened for reading, a FIFO waits for a writer: the timeout catches a run that waits.
        os.mkfifo(self.w.key, 0o600)
        for args in (["--no-tls"], ["--print-relay-pin"]):
            status, out, err = self.w.run(*args, timeout=15)
            self.assertEqual(status, 1, args)
            self.assertNotIn("rk:1:", out)
            self.assertIn("Error: %s must be a regular file\n" % self.w.key, err)


class ConcurrentRotations(h.RelayTestCase):
    RUNS = 8

    def setUp(self):
        self.w = Workdir()

    def tearDown(self):
        self.w.close()

    def test_eight_rotations_at_once_leave_one_whole_identity(self):
        status, out, err = self.w.run("--init-relay-identity")
        self.assertEqual(status, 0, err)
        pins = {0: out.split()[0]}
        env = dict(os.environ, NO_COLOR="1")
        env.pop("MORVI_LOG_LEVEL", None)
        runs = [subprocess.Popen([h.SERVER_BIN, "--config", self.w.config, "--rotate-relay-identity"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                for _ in range(self.RUNS)]
        busy = ("Error: another relay identity command is running in %s; nothing was changed: try again once it "
                "has finished\n" % self.w.dir)
        for run in runs:
            out, err = run.communicate(timeout=30)
            out, err = out.decode(), err.decode()
            if run.returncode == 0:
                self.assertRegex(out, PIN_LINE)
                version = int(out.split("(version ")[1].rstrip(")\n"))
                self.assertNotIn(version, pins, "two runs reported version %d" % version)
                pins[version] = out.split()[0]
            else:
                self.assertEqual((run.returncode, out), (1, ""))
                self.assertIn(busy, err)
        # Each success rotated from the version the one before it left.
        last = max(pins)
        self.assertEqual(sorted(pins), list(range(last + 1)))

        # The pin each run printed is the key of its version in the final chain (the chain keeps
        # the last three links: an older version shows as the first link's previous key).
        with open(os.path.join(self.w.dir, "relay_identity.chain")) as f:
            chain = json.load(f)
        self.assertEqual(chain["version"], last)
        self.assertEqual([link["version"] for link in chain["links"]],
                         list(range(last - len(chain["links"]) + 1, last + 1)))
        for link in chain["links"]:
            self.assertEqual(pin_of_key(link["new_key"]), pins[link["version"]])
            self.assertEqual(pin_of_key(link["prev_key"]), pins[link["version"] - 1])

        # The final identity starts.
        status, out, err = self.w.run("--print-relay-pin")
        self.assertEqual((status, out), (0, "%s (version %d)\n" % (pins[last], last)), err)
        server = h.ServerProcess(["--config", self.w.config, "--no-tls"])
        try:
            self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
            self.assertIn("Relay identity: %s (version %d)" % (pins[last], last), server.text())
        finally:
            server.stop()


class InviteCommand(h.RelayTestCase):
    def setUp(self):
        self.w = Workdir(extra_tables='\n[server.decoy]\nhost = "Relay.Example.ORG."\n')
        self.assertEqual(self.w.run("--init-relay-identity")[0], 0)

    def tearDown(self):
        self.w.close()

    def check_block(self, out, terminal):
        lines = out.split("\n")
        self.assertEqual(lines[0], "Invite for the Morvi relay at relay.example.org:%d" % self.w.port)
        self.assertEqual(lines[1], "")
        self.assertTrue(lines[2].startswith("morvi://relay?u=wss%3A%2F%2Frelay.example.org%3A"), lines[2])
        self.assertIn("&pin=rk:1:", lines[2])
        self.assertEqual(lines[3], "")
        qr = []
        for line in lines[4:]:
            if line == "":
                break
            qr.append(line)
        self.assertEqual(lines[4 + len(qr):], [
            "", "Anyone with this invite can reach your relay. They can't read messages.",
            "In Morvi: Connect > Scan relay invite, or Paste invite with the link above.", ""])
        if terminal:
            for line in qr:
                self.assertTrue(line.startswith("\x1b[30;107m") and line.endswith("\x1b[0m"), repr(line))
            cells = [line[len("\x1b[30;107m"):-len("\x1b[0m")] for line in qr]
        else:
            self.assertNotIn("\x1b", out)
            cells = qr
        width = len(cells[0])
        n = width - 8
        self.assertEqual(n % 4, 1)  # 17 + 4 * version
        self.assertTrue(all(len(c) == width for c in cells))
        self.assertEqual(len(cells), (n + 9) // 2)
        self.assertTrue(set("".join(cells)) <= set(" \u2580\u2584\u2588"))
        return cells

    def test_piped_output_is_inverted_without_colours(self):
        status, out, err = self.w.run("--print-invite")
        self.assertEqual(status, 0, err)
        cells = self.check_block(out, terminal=False)
        # Inverted: the light quiet zone is drawn as full blocks.
        self.assertEqual(cells[0], "\u2588" * len(cells[0]))

    def test_terminal_output_has_colours(self):
        master, slave = pty.openpty()
        env = dict(os.environ, NO_COLOR="1")
        env.pop("MORVI_LOG_LEVEL", None)
        proc = subprocess.Popen([h.SERVER_BIN, "--config", self.w.config, "--print-invite"],
                                stdout=slave, stderr=subprocess.PIPE, env=env)
        os.close(slave)
        data = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            elif proc.poll() is not None:
                break
        os.close(master)
        self.assertEqual(proc.wait(10), 0)
        proc.stderr.close()
        out = data.decode("utf-8").replace("\r\n", "\n")
        cells = self.check_block(out, terminal=True)
        self.assertEqual(cells[0], " " * len(cells[0]))

    def test_placeholder_path_fails_before_output(self):
        with open(self.w.config) as f:
            text = f.read().replace('websocket_path = "/ws"', 'websocket_path = "/CHANGE-ME-please"')
        with open(self.w.config, "w") as f:
            f.write(text)
        status, out, err = self.w.run("--print-invite")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("Error: websocket_path still holds the template placeholder: set it first "
                      "(see the config template)\n", err)

    def test_unusable_host_or_path_gives_no_invite(self):
        # A host holding a path put the port into the link's path; an empty path gave an invite
        # to a relay that refuses to start with it. The path's refusal is start-up's own text.
        path_refused = ("Error: [server] websocket_path must start with '/' and be plain ASCII without '?', '#' "
                        "or spaces\n")
        with open(self.w.config) as f:
            original = f.read()
        cases = [
            ('host = "Relay.Example.ORG."', 'host = "relay.example/x"',
             'Error: [server.decoy] host "relay.example/x" is not a DNS name or an IP address\n'),
            ('host = "Relay.Example.ORG."', 'host = "relay.example.org:8443"',
             'Error: [server.decoy] host "relay.example.org:8443" is not a DNS name or an IP address\n'),
            ('websocket_path = "/ws"', 'websocket_path = ""', path_refused),
        ]
        for old, new, expected in cases:
            with open(self.w.config, "w") as f:
                f.write(original.replace(old, new))
            status, out, err = self.w.run("--print-invite")
            self.assertEqual((status, out), (1, ""), new)
            self.assertIn(expected, err)
        status, _, err = self.w.run("--no-tls", timeout=20)
        self.assertEqual(status, 1)
        self.assertIn(path_refused, err)


class SignalShutdown(h.RelayTestCase):
    def check_signal(self, signum, name):
        relay = h.DevRelay()
        try:
            relay.server.signal(signum)
            self.assertEqual(relay.server.wait(20), 0)
            self.assertIn("%s: exiting" % name, relay.server.text())
        finally:
            relay.close()

    def test_sigterm(self):
        self.check_signal(signal.SIGTERM, "SIGTERM")

    def test_sigint(self):
        self.check_signal(signal.SIGINT, "SIGINT")

    def test_startup_lines_in_order(self):
        relay = h.DevRelay()
        try:
            text = relay.server.text()
            order = ["Starting Morvi server v2.0.0", "Configuration loaded successfully",
                     "WebSocket bind: 127.0.0.1:%d" % relay.port, "TLS DISABLED (--no-tls)", "Metrics initialized",
                     "Relay identity: rk:1:", "WebSocket server listening on 127.0.0.1:%d in PLAINTEXT (--no-tls)"
                     % relay.port, "Limits: max_connections=10000", "Server initialized, starting main loop"]
            positions = [text.index(line) for line in order]
            self.assertEqual(positions, sorted(positions))
        finally:
            relay.close()


def core_limits(pid):
    """The soft and hard "Max core file size" of a process, as /proc/<pid>/limits shows them."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max core file size"):
                return line[len("Max core file size"):].split()[:2]
    raise AssertionError("no core file size line in /proc/%d/limits" % pid)


class CoreDumps(h.RelayTestCase):
    def test_core_dumps_are_off_in_the_running_server(self):
        # The server inherits this process's limits: raise them first so that a server that
        # leaves them alone shows a non-zero limit.
        saved = resource.getrlimit(resource.RLIMIT_CORE)
        try:
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        except (ValueError, OSError):
            if saved[1] == 0:
                self.skipTest("cannot raise the core file size limit here")
            resource.setrlimit(resource.RLIMIT_CORE, (saved[1], saved[1]))
        try:
            relay = h.DevRelay()
        finally:
            resource.setrlimit(resource.RLIMIT_CORE, saved)
        try:
            self.assertEqual(core_limits(relay.server.proc.pid), ["0", "0"])
        finally:
            relay.close()


if __name__ == "__main__":
    unittest.main()

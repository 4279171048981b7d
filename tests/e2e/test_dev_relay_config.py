"""The development relay's configuration as scripts/run writes it (scripts/dev-relay-config):
the relay started with it serves its own metrics at the address the file names, the default
address is the one the README gives and not Prometheus's port 9090, and a file an older
scripts/run wrote with the metrics on 9090 has that line moved, nothing else."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

SCRIPT = os.path.join(h.SOURCE_DIR, "scripts", "dev-relay-config")
MARKER = "# Local development relay written by scripts/run. Plaintext: loopback only.\n"
# Prometheus's own service listens here (Debian's prometheus package starts it).
PROMETHEUS_PORT = 9090


def write_config(folder, env=None):
    full_env = dict(os.environ)
    for name in ("MORVI_RUN_PORT", "MORVI_RUN_METRICS_PORT"):
        full_env.pop(name, None)
    full_env.update(env or {})
    proc = subprocess.run(["bash", SCRIPT, folder], env=full_env, capture_output=True, timeout=20)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr.decode())
    return proc.stdout.decode()


def read(path):
    with open(path) as f:
        return f.read()


def setting(text, table, key):
    """The quoted value of `key` in `[table]`."""
    section = re.search(r"^\[%s\]\n(.*?)(?=^\[|\Z)" % re.escape(table), text, re.S | re.M).group(1)
    return re.search(r'^%s = "([^"]*)"$' % key, section, re.M).group(1)


class DevRelayConfig(h.RelayTestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="morvi-e2e-devrelay-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.config = os.path.join(self.folder, "server.toml")

    def test_the_relay_serves_its_own_metrics_where_the_file_says(self):
        port, metrics_port = h.free_port(), h.free_port()
        write_config(self.folder, {"MORVI_RUN_PORT": str(port), "MORVI_RUN_METRICS_PORT": str(metrics_port)})
        text = read(self.config)
        self.assertEqual(setting(text, "server", "bind_addr"), "127.0.0.1:%d" % port)
        self.assertEqual(setting(text, "server.metrics", "bind_addr"), "127.0.0.1:%d" % metrics_port)
        status, _, err = h.run_cli(["--config", self.config, "--init-relay-identity"])
        self.assertEqual(status, 0, err)
        server = h.ServerProcess(["--config", self.config, "--no-tls"])
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_for_output("Metrics endpoint listening on 127.0.0.1:%d" % metrics_port),
                        server.text())
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=5) as answer:
            self.assertEqual(answer.status, 200)
            body = answer.read().decode()
        # The relay's own families, not another program's.
        self.assertIn("# TYPE morvi_connections_total", body)

    def test_the_default_metrics_address_is_the_readmes_and_not_prometheus_port(self):
        write_config(self.folder)
        text = read(self.config)
        metrics = setting(text, "server.metrics", "bind_addr")
        self.assertNotEqual(metrics, "127.0.0.1:%d" % PROMETHEUS_PORT)
        self.assertEqual(setting(text, "server", "bind_addr"), "127.0.0.1:18443")
        readme = read(os.path.join(h.SOURCE_DIR, "README.md"))
        run_section = readme[readme.index("## Two commands for a fresh machine"):readme.index("    scripts/run\n")]
        self.assertIn("127.0.0.1:18443", run_section)
        self.assertIn("http://%s/metrics" % metrics, run_section)

    def test_an_older_file_with_the_metrics_on_9090_has_that_line_moved(self):
        old = (MARKER + "[server]\n"
               'bind_addr = "127.0.0.1:9090"\n'  # MORVI_RUN_PORT=9090 once: the client port stays
               'dev_origin = "ws://127.0.0.1:9090"\n'
               'websocket_path = "/ws"\n'
               "\n[server.metrics]\n"
               "enabled = true\n"
               'bind_addr = "127.0.0.1:9090"\n')
        with open(self.config, "w") as f:
            f.write(old)
        os.chmod(self.config, 0o640)
        out = write_config(self.folder, {"MORVI_RUN_METRICS_PORT": "19999"})
        self.assertIn("from 127.0.0.1:9090 (Prometheus's port) to 127.0.0.1:19999", out)
        expected = old[:old.rindex("9090")] + '19999"\n'
        self.assertEqual(read(self.config), expected)
        self.assertEqual(os.stat(self.config).st_mode & 0o777, 0o640)
        # Run again: nothing more to move.
        self.assertEqual(write_config(self.folder, {"MORVI_RUN_METRICS_PORT": "19999"}), "")
        self.assertEqual(read(self.config), expected)

    def test_a_file_not_written_by_the_script_is_left_alone(self):
        own = ("[server]\n"
               'bind_addr = "127.0.0.1:18443"\n'
               "\n[server.metrics]\n"
               'bind_addr = "127.0.0.1:9090"\n')
        with open(self.config, "w") as f:
            f.write(own)
        self.assertEqual(write_config(self.folder), "")
        self.assertEqual(read(self.config), own)


if __name__ == "__main__":
    unittest.main()

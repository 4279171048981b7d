"""ACME mode of the real binary against a local ACME test server (Debian's pebble with
pebble-challtestsrv as its DNS): issuance over TLS-ALPN-01 on the relay's own port, the
disk cache and its modes, a restart from the cache with the ACME server gone, renewal in
the running process, the back-off after an ACME error, the hints for a corrupt account key
and a corrupt certificate (which is left alone), and trust in the built-in roots only (not
in what SSL_CERT_FILE names). Against a small scripted ACME server of the test's own: a
retry time that only the Retry-After header names reaches the rate-limit warning.

Everything listens on loopback. pebble's mock DNS answers every A query with 127.0.0.1 and
no AAAA, and its TLS-ALPN-01 validator dials the relay's port. pebble rejects 60% of good
nonces, so the client's badNonce retry runs on every issuance (about eight signed requests:
the chance that none is refused is below 0.1%).
"""

import datetime
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
except ImportError:  # pragma: no cover - install-deps brings python3-cryptography
    x509 = None

PEBBLE = shutil.which("pebble")
CHALLTESTSRV = shutil.which("pebble-challtestsrv")
OPENSSL = shutil.which("openssl")

DOMAIN = "relay.acme.test"
CONTACT = "mailto:ops@relay.acme.test"
ISSUED = "ACME: certificate issued and deployed; TLS is ready"
RENEWED = "ACME: certificate renewed and deployed (no restart needed)"
CACHED = "ACME: cached certificate loaded; TLS is ready"
SERVER_UP = "Server initialized, starting main loop"
# Issuance on loopback takes a second or two; the bound leaves room for a slow machine.
ISSUE_TIMEOUT = 60.0


def cache_file_name(prefix, parts, extension, directory_url):
    """The cache's file-name rule, computed independently: SHA-256 over each entry and a 0x00
    byte, then the directory URL."""
    digest = hashlib.sha256()
    for part in parts:
        digest.update(part.encode() + b"\x00")
    digest.update(directory_url.encode())
    return "%s-%s.%s" % (prefix, digest.hexdigest(), extension)


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def write_https_identity(folder):
    """A throw-away CA and a "localhost" certificate for pebble's own HTTPS; returns the
    paths (ca, cert, key)."""
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "morvi e2e ACME HTTPS CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = tuple(os.path.join(folder, n) for n in ("https-ca.pem", "https-cert.pem", "https-key.pem"))
    with open(paths[0], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(paths[2], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


class Pebble:
    """pebble and its mock DNS on free loopback ports; TLS-ALPN-01 validation dials
    `tls_port` on 127.0.0.1."""

    def __init__(self, folder, tls_port, validity_secs=None, blocklist=(), nonce_reject=60):
        self.folder = folder
        self.ca, cert, key = write_https_identity(folder)
        self.port = h.free_port()
        self.management_port = h.free_port()
        dns_port = h.free_port()
        config = {
            "listenAddress": "127.0.0.1:%d" % self.port,
            "managementListenAddress": "127.0.0.1:%d" % self.management_port,
            "certificate": cert,
            "privateKey": key,
            "httpPort": h.free_port(),
            "tlsPort": tls_port,
            "ocspResponderURL": "",
            "externalAccountBindingRequired": False,
            "domainBlocklist": list(blocklist),
        }
        if validity_secs is not None:
            config["certificateValidityPeriod"] = validity_secs
        config_path = os.path.join(folder, "pebble.json")
        with open(config_path, "w") as f:
            json.dump({"pebble": config}, f)
        self.dns = subprocess.Popen(
            [CHALLTESTSRV, "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01", "127.0.0.1:%d" % dns_port,
             "-http01", "", "-https01", "", "-tlsalpn01", "", "-management", "127.0.0.1:%d" % h.free_port()],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT=str(nonce_reject),
                   PEBBLE_AUTHZREUSE="0")
        self.log_path = os.path.join(folder, "pebble.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([PEBBLE, "-config", config_path, "-dnsserver", "127.0.0.1:%d" % dns_port],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        if not wait_port(self.port) or not wait_port(self.management_port):
            self.stop()
            raise RuntimeError("pebble did not start")
        self.directory_url = "https://localhost:%d/dir" % self.port

    def intermediate_pem(self):
        context = ssl.create_default_context(cafile=self.ca)
        with socket.create_connection(("127.0.0.1", self.management_port), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"GET /intermediates/0 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                data = h.recv_all(tls, 5)
        body = data.split(b"\r\n\r\n", 1)[1]
        start = body.index(b"-----BEGIN CERTIFICATE-----")
        end = body.index(b"-----END CERTIFICATE-----") + len(b"-----END CERTIFICATE-----")
        return body[start:end] + b"\n"

    def stop(self):
        for proc in (getattr(self, "proc", None), self.dns):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
        if getattr(self, "log", None):
            self.log.close()


class ScriptedAcmeServer:
    """A small ACME server of our own over HTTPS on loopback, for answers pebble never gives:
    it serves the directory, nonces and accounts, and refuses every new order with the status,
    headers and problem document it was given. Each request is recorded as "METHOD /path"."""

    def __init__(self, folder, order_status, order_headers, order_problem):
        self.ca, cert, key = write_https_identity(folder)
        self.requests = []
        port = h.free_port()
        base = "https://localhost:%d" % port
        directory = json.dumps({"newNonce": base + "/nonce", "newAccount": base + "/new-account",
                                "newOrder": base + "/new-order"}).encode()
        problem = json.dumps(order_problem).encode()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body=b"", content_type="application/json", headers=()):
                self.send_response(status)
                self.send_header("Replay-Nonce", "nonce-%d" % len(server.requests))
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def handle_one(self):
                server.requests.append("%s %s" % (self.command, self.path))
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                if self.command == "GET" and self.path == "/dir":
                    self.answer(200, directory)
                elif self.path == "/nonce":
                    self.answer(200)
                elif self.command == "POST" and self.path == "/new-account":
                    self.answer(201, b'{"status": "valid"}', headers=[("Location", base + "/account/1")])
                elif self.command == "POST" and self.path == "/new-order":
                    self.answer(order_status, problem, "application/problem+json", order_headers)
                else:
                    self.answer(404, b'{"type": "urn:ietf:params:acme:error:malformed"}', "application/problem+json")

            do_GET = do_HEAD = do_POST = handle_one

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.directory_url = base + "/dir"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(5)


class AcmeRelay:
    """The relay in ACME mode on a free loopback port, pointed at `directory_url`."""

    def __init__(self, folder, port, directory_url, ca_file, staging=True, domains=(DOMAIN,), env=None):
        self.folder = folder
        self.port = port
        self.cache_dir = os.path.join(folder, "acme-cache")
        self.config_path = os.path.join(folder, "server.toml")
        self.directory_url = directory_url
        self.env = {"MORVI_TEST_ACME_DIRECTORY": directory_url}
        if ca_file is not None:
            self.env["MORVI_TEST_ACME_CA_FILE"] = ca_file
        self.env.update(env or {})
        with open(self.config_path, "w") as f:
            f.write("[server]\n")
            f.write('bind_addr = "127.0.0.1:%d"\n' % port)
            f.write('websocket_path = "/ws-e2e-acme-path"\n')
            f.write('relay_identity_path = "%s"\n' % os.path.join(folder, "relay_identity.key"))
            f.write("\n[server.metrics]\nenabled = false\n")
            f.write("\n[server.acme]\nenabled = true\n")
            f.write("domains = [%s]\n" % ", ".join('"%s"' % d for d in domains))
            f.write('contacts = ["%s"]\n' % CONTACT[len("mailto:"):])
            f.write('cache_dir = "%s"\n' % self.cache_dir)
            f.write("staging = %s\n" % ("true" if staging else "false"))
        if not os.path.exists(os.path.join(folder, "relay_identity.key")):
            h.init_relay_identity(self.config_path)
        self.server = None

    def start(self):
        self.server = h.ServerProcess(["--config", self.config_path, "--log-level", "info,morvi_server::tls=debug"],
                                      env=self.env)
        if not self.server.wait_for_output(SERVER_UP):
            text = self.server.text()
            self.server.stop()
            raise RuntimeError("relay did not start:\n" + text)
        return self.server

    def stop(self):
        if self.server is not None:
            self.server.stop()

    def cert_path(self):
        return os.path.join(self.cache_dir, cache_file_name("cert", [DOMAIN], "pem", self.directory_url))

    def account_path(self):
        return os.path.join(self.cache_dir, cache_file_name("account", [CONTACT], "der", self.directory_url))

    def served_leaf(self):
        """The leaf certificate a TLS 1.3 client with SNI gets, as PEM, through openssl s_client."""
        proc = subprocess.run(
            [OPENSSL, "s_client", "-connect", "127.0.0.1:%d" % self.port, "-servername", DOMAIN, "-tls1_3"],
            input=b"", capture_output=True, timeout=20)
        out = proc.stdout
        if b"-----BEGIN CERTIFICATE-----" not in out:
            raise AssertionError("no certificate served: %s" % (out + proc.stderr).decode("utf-8", "replace")[-2000:])
        start = out.index(b"-----BEGIN CERTIFICATE-----")
        end = out.index(b"-----END CERTIFICATE-----") + len(b"-----END CERTIFICATE-----")
        return out[start:end] + b"\n"


class AcmeTestCase(h.RelayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not (PEBBLE and CHALLTESTSRV and OPENSSL and x509):
            raise unittest.SkipTest("pebble, pebble-challtestsrv, openssl and python3-cryptography are needed")

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="morvi-e2e-acme-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.relay_port = h.free_port()

    def start_pebble(self, **kw):
        pebble = Pebble(self.folder, self.relay_port, **kw)
        self.addCleanup(pebble.stop)
        return pebble

    def make_relay(self, acme_server, test_anchor=True, **kw):
        """The relay pointed at `acme_server`, whose CA it trusts through MORVI_TEST_ACME_CA_FILE
        unless `test_anchor` is false."""
        relay = AcmeRelay(self.folder, self.relay_port, acme_server.directory_url,
                          acme_server.ca if test_anchor else None, **kw)
        self.addCleanup(relay.stop)
        return relay

    def assert_issued_by(self, leaf_pem, intermediate_pem):
        leaf = x509.load_pem_x509_certificate(leaf_pem)
        intermediate = x509.load_pem_x509_certificate(intermediate_pem)
        self.assertEqual(leaf.issuer, intermediate.subject)
        # The signature itself, checked by openssl against the intermediate alone.
        leaf_file = os.path.join(self.folder, "leaf-check.pem")
        ca_file = os.path.join(self.folder, "intermediate-check.pem")
        with open(leaf_file, "wb") as f:
            f.write(leaf_pem)
        with open(ca_file, "wb") as f:
            f.write(intermediate_pem)
        proc = subprocess.run([OPENSSL, "verify", "-partial_chain", "-CAfile", ca_file, leaf_file],
                              capture_output=True, timeout=20)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        names = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual(names.get_values_for_type(x509.DNSName), [DOMAIN])


class IssuanceAndRestartTest(AcmeTestCase):
    def test_empty_cache_gets_a_certificate_then_a_restart_deploys_it_without_the_ca(self):
        pebble = self.start_pebble()
        intermediate = pebble.intermediate_pem()
        relay = self.make_relay(pebble)
        server = relay.start()
        self.assertIn("ACME: no certificate cached yet.", server.text())
        self.assertIn("MORVI_TEST_ACME_DIRECTORY", server.text())
        self.assertIn("MORVI_TEST_ACME_CA_FILE", server.text())
        self.assertTrue(server.wait_for_output(ISSUED, ISSUE_TIMEOUT), server.text()[-4000:])
        self.assertTrue(server.wait_for_output("ACME: certificate written to cache", 10), server.text()[-4000:])
        self.assertIn("ACME: account key written to cache", server.text())
        # pebble rejected good nonces on the way, and each refusal was retried.
        self.assertIn("badNonce, retrying", server.text())

        leaf = relay.served_leaf()
        self.assert_issued_by(leaf, intermediate)

        self.assertEqual(stat.S_IMODE(os.stat(relay.cache_dir).st_mode), 0o700)
        self.assertEqual(sorted(os.listdir(relay.cache_dir)),
                         sorted([os.path.basename(relay.cert_path()), os.path.basename(relay.account_path())]))
        for path in (relay.cert_path(), relay.account_path()):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        with open(relay.cert_path(), "rb") as f:
            cached = x509.load_pem_x509_certificates(f.read()) if hasattr(x509, "load_pem_x509_certificates") \
                else [x509.load_pem_x509_certificate(f.read())]
        self.assertEqual(cached[0], x509.load_pem_x509_certificate(leaf))

        # Restart with the ACME server gone: the cached certificate is served as before.
        relay.stop()
        pebble.stop()
        server = relay.start()
        self.assertTrue(server.wait_for_output(CACHED, 20), server.text()[-4000:])
        self.assertNotIn("no certificate cached yet", server.text())
        self.assertEqual(relay.served_leaf(), leaf)
        time.sleep(1)
        self.assertNotIn("failed, will retry", server.text())


class RenewalTest(AcmeTestCase):
    def test_a_certificate_near_its_end_is_renewed_and_served_without_a_restart(self):
        # Renewal is due at two thirds of the lifetime: about 20 s after issuance.
        pebble = self.start_pebble(validity_secs=30)
        intermediate = pebble.intermediate_pem()
        relay = self.make_relay(pebble)
        server = relay.start()
        self.assertTrue(server.wait_for_output(ISSUED, ISSUE_TIMEOUT), server.text()[-4000:])
        first = relay.served_leaf()
        self.assert_issued_by(first, intermediate)
        self.assertTrue(server.wait_for_output(RENEWED, 30 + ISSUE_TIMEOUT), server.text()[-4000:])
        second = relay.served_leaf()
        self.assertNotEqual(second, first)
        self.assert_issued_by(second, intermediate)
        with open(relay.cert_path(), "rb") as f:
            self.assertEqual(x509.load_pem_x509_certificate(f.read()), x509.load_pem_x509_certificate(second))
        self.assertEqual(server.proc.poll(), None)


class FailureTest(AcmeTestCase):
    def test_an_acme_error_gives_the_warning_and_the_back_off(self):
        # pebble refuses the order for a blocked name; in production mode the warning names
        # the not-before pause, and the client waits out its back-off before trying again.
        pebble = self.start_pebble(blocklist=[DOMAIN])
        relay = self.make_relay(pebble, staging=False)
        server = relay.start()
        # The test directory is not Let's Encrypt's: no advice about its production limits.
        self.assertIn("ACME: test ACME directory %s (MORVI_TEST_ACME_DIRECTORY)" % pebble.directory_url,
                      server.text())
        self.assertNotIn("first production issuance", server.text())
        self.assertNotIn("Let's Encrypt production directory", server.text())
        needle = "ACME: certificate issuance failed, will retry with backoff (not before 300 s): order: "
        self.assertTrue(server.wait_for_output(needle, ISSUE_TIMEOUT), server.text()[-4000:])
        self.assertTrue(server.wait_for_output("rejectedIdentifier", 5), server.text()[-4000:])
        time.sleep(3)
        self.assertEqual(server.text().count("failed, will retry with backoff"), 1, server.text()[-4000:])
        self.assertFalse(os.path.exists(relay.cert_path()))

    def test_a_failed_validation_is_one_line_with_the_challenges_error(self):
        # pebble's validator dials a port where nothing listens: the authorization turns
        # invalid, and the warning carries the challenge's error type and detail on one line
        # instead of the raw JSON document.
        dead_port = h.free_port()
        pebble = Pebble(self.folder, dead_port)
        self.addCleanup(pebble.stop)
        relay = self.make_relay(pebble)
        server = relay.start()
        needle = ("ACME: certificate issuance failed, will retry with backoff: order: authorization for %s is "
                  "invalid: urn:ietf:params:acme:error:" % DOMAIN)
        self.assertTrue(server.wait_for_output(needle, ISSUE_TIMEOUT), server.text()[-4000:])
        time.sleep(0.5)
        lines = server.text().splitlines()
        failures = [l for l in lines if needle in l]
        self.assertEqual(len(failures), 1, server.text()[-4000:])
        # The error's type (a URN of RFC 8555's error namespace), then its detail naming the
        # address pebble could not reach.
        cause = re.fullmatch(r"([a-zA-Z]+): (.*)", failures[0].split(needle, 1)[1])
        self.assertIsNotNone(cause, failures[0])
        self.assertIn("127.0.0.1:%d" % dead_port, cause.group(2))
        self.assertIn("connect", cause.group(2).lower())
        self.assertNotIn("{", failures[0])
        # Every line the relay wrote is a log line of its own: nothing of the document
        # spilled onto lines without a time stamp.
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ", line)
        self.assertFalse(os.path.exists(relay.cert_path()))

    def test_a_corrupt_cached_account_key_gives_the_hint(self):
        pebble = self.start_pebble()
        relay = self.make_relay(pebble)
        os.makedirs(relay.cache_dir, mode=0o700)
        with open(relay.account_path(), "wb") as f:
            f.write(b"\x30\x03\x02\x01\x00 this is no PKCS#8 key")
        os.chmod(relay.account_path(), 0o600)
        server = relay.start()
        self.assertTrue(server.wait_for_output("ACME: certificate issuance failed, will retry with backoff: ",
                                               ISSUE_TIMEOUT), server.text()[-4000:])
        hint = ("ACME: the cached ACME account key looks corrupt. Stop the server, delete %s and start again; a new "
                "account is registered automatically." % relay.account_path())
        self.assertTrue(server.wait_for_output(hint, 5), server.text()[-4000:])
        self.assertFalse(os.path.exists(relay.cert_path()))

    def test_a_corrupt_cached_certificate_gives_the_hint_and_is_left_alone(self):
        # The operator decides about a new certificate (in production it spends a rate-limited
        # issuance): the file stays as it is and the ACME server is never asked for one. It was
        # never served, so start-up says that no certificate is cached, and its failure is one
        # of issuance.
        pebble = self.start_pebble()
        relay = self.make_relay(pebble)
        os.makedirs(relay.cache_dir, mode=0o700)
        corrupt = b"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
        with open(relay.cert_path(), "wb") as f:
            f.write(corrupt)
        os.chmod(relay.cert_path(), 0o600)
        server = relay.start()
        self.assertIn("ACME: no certificate cached yet.", server.text())
        self.assertTrue(server.wait_for_output(
            "ACME: certificate issuance failed, will retry with backoff: cached cert parse: ", 20), server.text()[-4000:])
        hint = ("ACME: the cached certificate looks corrupt. Stop the server, delete %s and start again; a new "
                "certificate is ordered." % relay.cert_path())
        self.assertTrue(server.wait_for_output(hint, 5), server.text()[-4000:])
        # An order on loopback is done in two or three seconds; none starts in several times that.
        self.assertFalse(server.wait_for_output("deployed", 10), server.text()[-4000:])
        self.assertNotIn("written to cache", server.text())
        with open(pebble.log_path, "rb") as f:
            self.assertNotIn(b"-> calling handler()", f.read())
        with open(relay.cert_path(), "rb") as f:
            self.assertEqual(f.read(), corrupt)
        self.assertEqual(os.listdir(relay.cache_dir), [os.path.basename(relay.cert_path())])
        self.assertEqual(server.proc.poll(), None)

    def test_an_unopenable_cache_file_and_an_unreachable_server_are_named(self):
        # A loop of symbolic links where the certificate file should be: it cannot be opened,
        # so no certificate is cached, and the failure to load it names the file. The order
        # that follows finds no ACME server: its failure names the address it tried.
        dead_port = h.free_port()
        relay = AcmeRelay(self.folder, self.relay_port, "https://127.0.0.1:%d/dir" % dead_port, None)
        self.addCleanup(relay.stop)
        os.makedirs(relay.cache_dir, mode=0o700)
        os.symlink(relay.cert_path(), relay.cert_path())
        server = relay.start()
        self.assertIn("ACME: no certificate cached yet.", server.text())
        needle = ("ACME: certificate issuance failed, will retry with backoff: cert cache load: cannot open %s: Too many "
                  "levels of symbolic links (os error 40)" % relay.cert_path())
        self.assertTrue(server.wait_for_output(needle, 20), server.text()[-4000:])
        needle = ("ACME: certificate issuance failed, will retry with backoff: order: directory: connecting to "
                  "127.0.0.1:%d: Connection refused" % dead_port)
        self.assertTrue(server.wait_for_output(needle, 20), server.text()[-4000:])
        self.assertNotIn("renewal", server.text())
        self.assertTrue(os.path.islink(relay.cert_path()))

    def test_a_ca_known_only_to_the_host_trust_variables_is_not_trusted(self):
        # pebble's CA in SSL_CERT_FILE and SSL_CERT_DIR, which OpenSSL's default paths would
        # read, but not in MORVI_TEST_ACME_CA_FILE: the client trusts its built-in roots only.
        pebble = self.start_pebble()
        cert_dir = os.path.join(self.folder, "host-certs")
        os.mkdir(cert_dir)
        subject_hash = subprocess.run([OPENSSL, "x509", "-hash", "-noout", "-in", pebble.ca], capture_output=True,
                                      check=True, timeout=20).stdout.decode().strip()
        shutil.copy(pebble.ca, os.path.join(cert_dir, subject_hash + ".0"))
        relay = self.make_relay(pebble, test_anchor=False, env={"SSL_CERT_FILE": pebble.ca, "SSL_CERT_DIR": cert_dir})
        server = relay.start()
        self.assertNotIn("MORVI_TEST_ACME_CA_FILE", server.text())
        needle = ("ACME: certificate issuance failed, will retry with backoff: order: directory: TLS handshake with "
                  "localhost:%d: certificate verify failed" % pebble.port)
        self.assertTrue(server.wait_for_output(needle, ISSUE_TIMEOUT), server.text()[-4000:])
        self.assertTrue(server.wait_for_output("unable to get local issuer certificate", 5), server.text()[-4000:])
        self.assertFalse(server.wait_for_output(ISSUED, 3), server.text()[-4000:])
        self.assertFalse(os.path.exists(relay.cert_path()))
        with open(pebble.log_path, "rb") as f:
            self.assertNotIn(b"-> calling handler()", f.read())


class ScriptedServerTest(AcmeTestCase):
    RATE_LIMITED = {"type": "urn:ietf:params:acme:error:rateLimited", "status": 429,
                    "detail": "too many new orders recently"}

    def test_a_retry_time_only_in_the_retry_after_header_reaches_the_warning(self):
        # The problem document names no time; the header does, in either of its forms.
        cases = [("3600", None), ("Wed, 21 Oct 2037 07:28:00 GMT", "2037-10-21 07:28:00 UTC")]
        for value, expected in cases:
            with self.subTest(retry_after=value):
                folder = tempfile.mkdtemp(prefix="case-", dir=self.folder)
                acme_server = ScriptedAcmeServer(folder, 429, [("Retry-After", value)], self.RATE_LIMITED)
                self.addCleanup(acme_server.stop)
                relay = AcmeRelay(folder, h.free_port(), acme_server.directory_url, acme_server.ca)
                self.addCleanup(relay.stop)
                before = int(time.time())
                server = relay.start()
                needle = "ACME: rate-limited by Let's Encrypt"
                self.assertTrue(server.wait_for_output(needle, ISSUE_TIMEOUT), server.text()[-4000:])
                after = int(time.time()) + 1
                self.assertIn("POST /new-order", acme_server.requests)
                line = next(l for l in server.text().splitlines() if needle in l)
                shown = re.search(r"\(retry after ([^)]*)\)\. Retrying automatically with backoff", line)
                self.assertIsNotNone(shown, line)
                if expected is not None:
                    self.assertEqual(shown.group(1), expected)
                else:
                    at = datetime.datetime.strptime(shown.group(1), "%Y-%m-%d %H:%M:%S UTC")
                    at = int(at.replace(tzinfo=datetime.timezone.utc).timestamp())
                    self.assertTrue(before + 3600 <= at <= after + 3600, line)
                relay.stop()


if __name__ == "__main__":
    unittest.main()

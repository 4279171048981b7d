"""Shared helpers of the end-to-end tests: run the real morvi-server binary on loopback and
talk to it over real sockets (raw HTTP, a small RFC 6455 client, signing with real keys).

Every wait is bounded; every server is started on a port reserved for it (see free_port) and stopped
at the end of its test.
"""

import base64
import fcntl
import hashlib
import os
import random
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

SERVER_BIN = os.environ.get("MORVI_SERVER_BIN", "")
SOURCE_DIR = os.environ.get("MORVI_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))


# Listening ports come from below the kernel's ephemeral range, so no outgoing connection of a
# parallel test can take one between its pick and its bind, and each port is reserved with a
# lock file held until this process ends, so no two tests running at once pick the same one.
_PORT_RANGE = (20000, 32000)
_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "morvi-e2e-ports")
_held_ports = []


def free_port():
    """A loopback port no other test process holds, free when picked."""
    os.makedirs(_PORT_LOCKS, exist_ok=True)
    for _ in range(1000):
        port = random.randrange(*_PORT_RANGE)
        fd = os.open(os.path.join(_PORT_LOCKS, str(port)), os.O_CREAT | os.O_RDWR, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                os.close(fd)
                continue
        _held_ports.append(fd)
        return port
    raise RuntimeError("no free loopback port in %d-%d" % _PORT_RANGE)


def run_cli(args, env=None, input_bytes=None, timeout=30, cwd=None):
    """Runs the binary to completion; returns (status, stdout, stderr) as text."""
    full_env = dict(os.environ)
    full_env.pop("MORVI_BIND_ADDR", None)
    full_env.pop("MORVI_LOG_LEVEL", None)
    full_env["NO_COLOR"] = "1"
    if env:
        full_env.update(env)
    proc = subprocess.run([SERVER_BIN] + list(args), input=input_bytes, capture_output=True,
                          timeout=timeout, env=full_env, cwd=cwd)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def take_server_frames(buffer):
    """The whole (unmasked) server frames at the front of the bytearray `buffer`, removed from it:
    a list of (opcode, payload). A frame not complete yet stays in the buffer."""
    frames = []
    while len(buffer) >= 2:
        n, at = buffer[1] & 0x7F, 2
        if n == 126:
            if len(buffer) < 4:
                break
            n, at = struct.unpack(">H", buffer[2:4])[0], 4
        elif n == 127:
            if len(buffer) < 10:
                break
            n, at = struct.unpack(">Q", buffer[2:10])[0], 10
        if len(buffer) < at + n:
            break
        frames.append((buffer[0] & 0x0F, bytes(buffer[at:at + n])))
        del buffer[:at + n]
    return frames


class ServerProcess:
    """A running server; its standard output and error are collected by two reader threads, so
    that a server logging a lot never blocks on a full pipe while a test is busy elsewhere."""

    def __init__(self, args, env=None, cwd=None, preexec_fn=None):
        """`preexec_fn` runs in the child before the binary starts (limits, CPU affinity)."""
        full_env = dict(os.environ)
        full_env.pop("MORVI_BIND_ADDR", None)
        full_env.pop("MORVI_LOG_LEVEL", None)
        full_env["NO_COLOR"] = "1"
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([SERVER_BIN] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=cwd, preexec_fn=preexec_fn)
        self._arrived = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self._readers = [threading.Thread(target=self._collect, args=(stream, into), daemon=True)
                         for stream, into in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for reader in self._readers:
            reader.start()

    def _collect(self, stream, into):
        fd = stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._arrived:
                into += chunk
                self._arrived.notify_all()
            if not chunk:
                return

    @property
    def out(self):
        with self._arrived:
            return bytes(self._out)

    @property
    def err(self):
        with self._arrived:
            return bytes(self._err)

    def _pump(self, timeout):
        """Waits up to `timeout` seconds for more output (or for both streams to end)."""
        with self._arrived:
            if any(r.is_alive() for r in self._readers):
                self._arrived.wait(timeout)

    def wait_for_output(self, needle, timeout=20.0):
        """Waits until `needle` appears on standard output or error; returns True if it did."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.text():
                return True
            if self.proc.poll() is not None:
                self._finish_reading(2.0)
                return needle in self.text()
            self._pump(0.05)
        return needle in self.text()

    def _finish_reading(self, timeout):
        for reader in self._readers:
            reader.join(timeout)

    def text(self):
        with self._arrived:
            return (bytes(self._out) + bytes(self._err)).decode("utf-8", "replace")

    def signal(self, signum):
        self.proc.send_signal(signum)

    def wait(self, timeout=20.0):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._finish_reading(2.0)
        return self.proc.poll()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.wait(10) is None:
                self.proc.kill()
                self.proc.wait(5)
        self._finish_reading(2.0)
        for s in (self.proc.stdout, self.proc.stderr):
            if s and not s.closed:
                s.close()


def write_dev_config(directory, port, extra_server_toml="", extra_toml="", websocket_path="/ws",
                     metrics_toml="enabled = false\n"):
    """Writes `directory`/server.toml, a plaintext development config: the relay on loopback
    `port` with dev_origin, its identity file in `directory`, `extra_server_toml` added to
    [server] and `extra_toml` after [server.metrics]. Returns its path."""
    path = os.path.join(directory, "server.toml")
    with open(path, "w") as f:
        f.write("[server]\n")
        f.write('bind_addr = "127.0.0.1:%d"\n' % port)
        f.write('dev_origin = "ws://127.0.0.1:%d"\n' % port)
        f.write('websocket_path = "%s"\n' % websocket_path)
        f.write('relay_identity_path = "%s"\n' % os.path.join(directory, "relay_identity.key"))
        f.write(extra_server_toml)
        f.write("\n[server.metrics]\n" + metrics_toml)
        f.write(extra_toml)
    return path


def init_relay_identity(config):
    """Creates the relay identity `config` names with --init-relay-identity; raises with the
    binary's error when that fails."""
    status, _, err = run_cli(["--config", config, "--init-relay-identity"])
    if status != 0:
        raise RuntimeError("--init-relay-identity failed: " + err)


class DevRelay:
    """A plaintext development relay in a temporary folder: a relay identity created with
    --init-relay-identity and a config with dev_origin and bind_addr on loopback."""

    def __init__(self, extra_server_toml="", extra_toml="", websocket_path="/ws", args=(),
                 metrics_toml="enabled = false\n"):
        self.dir = tempfile.mkdtemp(prefix="morvi-e2e-")
        self.port = free_port()
        self.websocket_path = websocket_path
        self.dev_origin = "ws://127.0.0.1:%d" % self.port
        self.config_path = write_dev_config(self.dir, self.port, extra_server_toml, extra_toml, websocket_path,
                                            metrics_toml)
        init_relay_identity(self.config_path)
        self.server = ServerProcess(["--config", self.config_path, "--no-tls"] + list(args))
        if not self.server.wait_for_output("Server initialized, starting main loop"):
            text = self.server.text()
            self.close()
            raise RuntimeError("server did not start:\n" + text)

    def connect(self, timeout=5.0):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def websocket(self, path=None, timeout=5.0):
        return WebSocketClient.connect("127.0.0.1", self.port, path or self.websocket_path, timeout)

    def close(self):
        self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def make_certificate(directory, name="cert", common_name="localhost", days=30):
    """A self-signed P-256 certificate and its key, made by the openssl command; returns the
    two paths (name.pem, name.key)."""
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", str(days), "-subj", "/CN=" + common_name],
                   check=True, capture_output=True, timeout=30)
    return cert, key


def pem_to_der(path):
    """The DER bytes of the first certificate of a PEM file."""
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


class TlsRelay:
    """A relay in static-certificate mode in a temporary folder: a self-signed P-256
    certificate made by openssl, a relay identity created with --init-relay-identity and a
    config on a loopback port. `log_level` is handed to --log-level."""

    def __init__(self, extra_server_toml="", extra_toml="", tls_toml="", websocket_path="/ws",
                 log_level="morvi_server::tls=debug,info", cert_days=30, metrics_toml="enabled = false\n"):
        self.dir = tempfile.mkdtemp(prefix="morvi-e2e-tls-")
        self.port = free_port()
        self.websocket_path = websocket_path
        self.cert_path, self.key_path = make_certificate(self.dir, days=cert_days)
        self.config_path = os.path.join(self.dir, "server.toml")
        with open(self.config_path, "w") as f:
            f.write("[server]\n")
            f.write('bind_addr = "127.0.0.1:%d"\n' % self.port)
            f.write('websocket_path = "%s"\n' % websocket_path)
            f.write('relay_identity_path = "%s"\n' % os.path.join(self.dir, "relay_identity.key"))
            f.write(extra_server_toml)
            f.write("\n[server.tls]\n")
            f.write('cert_path = "%s"\nkey_path = "%s"\n' % (self.cert_path, self.key_path))
            f.write(tls_toml)
            f.write("\n[server.metrics]\n" + metrics_toml)
            f.write(extra_toml)
        init_relay_identity(self.config_path)
        self.server = ServerProcess(["--config", self.config_path, "--log-level", log_level])
        if not self.server.wait_for_output("Server initialized, starting main loop"):
            text = self.server.text()
            self.close()
            raise RuntimeError("server did not start:\n" + text)

    def client_context(self):
        """A Python TLS client context that accepts the self-signed certificate."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        return context

    def connect(self, timeout=5.0):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def connect_tls(self, timeout=5.0):
        return self.client_context().wrap_socket(self.connect(timeout))

    def served_certificate(self):
        """The DER certificate the server presents now."""
        with self.connect_tls() as sock:
            return sock.getpeercert(binary_form=True)

    def websocket(self, path=None, timeout=5.0):
        return WebSocketClient.connect("127.0.0.1", self.port, path or self.websocket_path, timeout,
                                       ssl_context=self.client_context())

    def s_client(self, *args, stdin=b"", timeout=20):
        """Runs `openssl s_client` against the relay; returns (status, output as text)."""
        proc = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port] + list(args),
                              input=stdin, capture_output=True, timeout=timeout)
        return proc.returncode, (proc.stdout + proc.stderr).decode("utf-8", "replace")

    def close(self):
        self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def recv_all(sock, timeout=5.0):
    """Reads until the peer closes (or the timeout passes); returns the bytes."""
    sock.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError, ssl.SSLZeroReturnError, ssl.SSLEOFError):
            break
        if not chunk:
            break
        data += chunk
    return data


class WebSocketClosed(Exception):
    pass


class WebSocketClient:
    """A small client side of RFC 6455: masked frames out, unfragmented or fragmented in."""

    OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 1, 2, 8, 9, 10

    def __init__(self, sock, leftover=b""):
        self.sock = sock
        self.buffer = leftover

    @classmethod
    def connect(cls, host, port, path, timeout=5.0, extra_headers="", ssl_context=None, source_address=None,
                receive_buffer=None):
        if receive_buffer is None:
            sock = socket.create_connection((host, port), timeout=timeout, source_address=source_address)
        else:
            # The receive buffer must be set before connecting to bound the advertised window.
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            sock.settimeout(timeout)
            if source_address is not None:
                sock.bind(source_address)
            sock.connect((host, port))
        if ssl_context is not None:
            sock = ssl_context.wrap_socket(sock)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n") % (path, host, port, key, extra_headers)
        sock.sendall(request.encode())
        head = b""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in head and time.monotonic() < deadline:
            chunk = sock.recv(4096)
            if not chunk:
                break
            head += chunk
        end = head.find(b"\r\n\r\n")
        if end < 0 or not head.startswith(b"HTTP/1.1 101"):
            sock.close()
            raise ConnectionError("upgrade refused: %r" % head[:200])
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        if b"sec-websocket-accept: " + accept.lower() not in head.lower():
            raise ConnectionError("bad Sec-WebSocket-Accept")
        client = cls(sock, head[end + 4:])
        client.response_head = head[:end + 4]
        return client

    @staticmethod
    def frame_bytes(opcode, payload, fin=True):
        """A masked client frame as it goes on the wire."""
        header = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        key = (mask * (n // 4 + 1))[:n]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
        return header + mask + masked

    def send_frame(self, opcode, payload, fin=True):
        self.sock.sendall(self.frame_bytes(opcode, payload, fin))

    def send_text(self, text):
        self.send_frame(self.OP_TEXT, text.encode() if isinstance(text, str) else text)

    def send_binary(self, data):
        self.send_frame(self.OP_BINARY, data)

    def _read_exact(self, n, deadline):
        while len(self.buffer) < n:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise socket.timeout("websocket read timed out")
            self.sock.settimeout(remaining)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise WebSocketClosed("connection closed by the server")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def recv_frame(self, timeout=5.0):
        """Returns (opcode, payload) of the next frame."""
        deadline = time.monotonic() + timeout
        b0, b1 = self._read_exact(2, deadline)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read_exact(2, deadline))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read_exact(8, deadline))[0]
        if b1 & 0x80:
            raise ConnectionError("server frames must not be masked")
        return b0 & 0x0F, self._read_exact(n, deadline), bool(b0 & 0x80)

    def recv_message(self, timeout=5.0, skip_control=True):
        """Returns (opcode, payload) of the next data message; answers nothing by itself."""
        deadline = time.monotonic() + timeout
        while True:
            opcode, payload, fin = self.recv_frame(max(0.01, deadline - time.monotonic()))
            if opcode in (self.OP_PING, self.OP_PONG) and skip_control:
                continue
            if opcode == self.OP_CLOSE:
                return opcode, payload
            data = payload
            while not fin:
                _, more, fin = self.recv_frame(max(0.01, deadline - time.monotonic()))
                data += more
            return opcode, data

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def closed_by_server(ws, timeout=5.0):
    """Reads until the server ends the connection; True when it did within `timeout` (a Close
    frame, end of stream, a reset or another socket error), False when the time ran out."""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            opcode, _, _ = ws.recv_frame(max(0.01, deadline - time.monotonic()))
            if opcode == ws.OP_CLOSE:
                return True
    except (WebSocketClosed, ConnectionError):
        return True
    except socket.timeout:
        return False
    except OSError:
        return True
    return False


class RelayTestCase(unittest.TestCase):
    """Skips the suite when the binary is not known (run through CTest)."""

    @classmethod
    def setUpClass(cls):
        if not SERVER_BIN or not os.path.exists(SERVER_BIN):
            raise unittest.SkipTest("MORVI_SERVER_BIN not set")

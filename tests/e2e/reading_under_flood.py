"""The scenario of the flood tests (test_reading_under_flood_*.py, one per transport, so that
the two long runs are separate CTest tests that may run side by side).

A partner floods a client with 8 KiB relay packets, far faster than the client takes them: the
client reads its socket at a steady 1 MB/s, so the relay's queue for it stays full of the
partner's packets for the whole run. Meanwhile the client sends one small relay packet every
200 ms, a keepalive Ping every second, two signaling requests and two requests that the circuit
layer refuses, and answers the relay's keepalive Pings. The relay must go on reading the client
throughout: each of its packets reaches the partner within a second of being sent, every
request is answered, and the client stays connected."""

import json
import os
import select
import ssl
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402

WS = h.WebSocketClient
FLOOD_SECONDS = 120.0
READ_RATE = 1_000_000        # bytes per second the client takes from its socket
READ_BURST = READ_RATE // 20  # at most 50 ms worth at a time
FLOOD_PAYLOAD = 8192
PACKET_PAYLOAD = 162         # the smallest payload whose acknowledgement names it
PACKET_EVERY = 0.2
PING_EVERY = 1.0
MAX_DELAY = 1.0              # from the client's send to the partner's receipt
DRAIN_SECONDS = 60.0         # for the answers still queued behind the flood once it stops
QUIET = 0.5                  # the drain ends when neither side has received anything this long
SIGNALING_AT = (20.0, 80.0)  # seconds into the flood
HOLD_BEFORE_REQUEST = 0.3    # the client's pause in reading around each request
HOLD_AFTER_REQUEST = 0.05
UNKNOWN_CIRCUIT_AT = 40.0
SELF_ASK_AT = 60.0
KEEPALIVE = 0x04
NO_THROTTLING = "rate_limit_bps = 1073741824\n"
LOG_LEVEL = "info,morvi_server::signaling=debug"
KEEPALIVE_TIMEOUT = "Keepalive timeout"
SELF_ASK_REFUSAL = {"code": 0, "message": "cannot ask for a circuit with yourself"}


def keepalive(variant, *times):
    return bytes([KEEPALIVE]) + struct.pack("<I" + "Q" * len(times), variant, *times)


def pong_to(ping):
    """The keepalive Pong that answers the relay's keepalive Ping `ping`."""
    return keepalive(1, struct.unpack("<Q", ping[5:13])[0], int(time.time()))


def packet_payload(n):
    """The client's packet number `n`: type byte 2 and 16 id bytes, PACKET_PAYLOAD bytes in all,
    so that its acknowledgement names it."""
    return b"\x02" + struct.pack(">I", n) + bytes(12) + bytes(PACKET_PAYLOAD - 17)


class Side:
    """One connection driven without blocking: bytes still to write, and what it has read."""

    def __init__(self, ws):
        self.sock = ws.sock
        self.buffer = bytearray(ws.buffer)
        ws.buffer = b""
        self.sock.setblocking(False)
        self.out = bytearray()
        self.pending = b""  # the slice being written: a TLS write is retried with the same bytes

    def queue(self, message, opcode=WS.OP_BINARY):
        self.out += WS.frame_bytes(opcode, message)

    def flush(self):
        while self.pending or self.out:
            if not self.pending:
                self.pending = bytes(self.out[:65536])
                del self.out[:len(self.pending)]
            try:
                n = self.sock.send(self.pending)
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                return
            self.pending = self.pending[n:]

    def wants_write(self):
        return bool(self.pending or self.out)

    def read(self, limit):
        """Reads at most `limit` bytes of what has arrived; returns (bytes read, whole frames)."""
        got = 0
        while got < limit:
            try:
                chunk = self.sock.recv(min(65536, limit - got))
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                break
            except ConnectionError as e:
                raise AssertionError("the relay ended the connection: %s" % e)
            if not chunk:
                raise AssertionError("the relay ended the connection")
            self.buffer += chunk
            got += len(chunk)
        return got, h.take_server_frames(self.buffer)


class Pace:
    """The client's reading: READ_RATE bytes a second, at most READ_BURST at a time, while the
    flood lasts; as fast as it can once it has stopped; nothing at all before `hold_until`."""

    def __init__(self, side, start):
        self.side = side
        self.tokens, self.last, self.hold_until = 0.0, start, start

    def read(self, now, flooding):
        """The whole frames the client reads now."""
        self.tokens = min(self.tokens + (now - self.last) * READ_RATE, READ_BURST) if flooding else 1 << 30
        self.last = now
        if self.tokens < 1 or now < self.hold_until:
            return []
        got, frames = self.side.read(int(self.tokens))
        self.tokens -= got
        return frames


class FloodedReader(mc.TransportScenario):
    """The test; the test file's class says which transport."""

    relay_toml = NO_THROTTLING
    log_level = LOG_LEVEL

    def test_a_client_that_reads_slowly_under_a_flood_is_still_read(self):
        relay, binding, metrics_port = self.start_relay()
        client, partner = self.member(relay, binding), self.member(relay, binding)
        fc, fp = client.pair_with(partner)
        before = mc.scrape(metrics_port)

        flood = [WS.frame_bytes(WS.OP_BINARY, mc.relay_frame(fp["circuit"], fp["key"], os.urandom(FLOOD_PAYLOAD)))
                 for _ in range(16)]
        c, p = Side(client.client.ws), Side(partner.client.ws)

        sent_at = {}        # the client's packets: number -> when sent
        arrived_at = {}     # number -> when the partner had it
        acked = set()       # numbers acknowledged to the client
        pings = []          # the client's keepalive Pings (their time field is a number)
        pongs = []
        signaling_answers = []
        errors = []         # control Errors to the client
        unexpected = []
        unknown_circuit = os.urandom(16)
        flood_read = [0]

        def client_frames(frames):
            for opcode, payload in frames:
                if opcode == WS.OP_BINARY and payload[:1] == b"\x02":
                    flood_read[0] += 1
                elif opcode == WS.OP_BINARY and payload[:5] == keepalive(0)[:5]:
                    c.queue(pong_to(payload))
                elif opcode == WS.OP_BINARY and payload[:5] == keepalive(1)[:5]:
                    pongs.append(struct.unpack("<Q", payload[5:13])[0])
                elif opcode == WS.OP_BINARY and payload[:1] == b"\x03":
                    variant, fields = mc.parse_control(payload)
                    if variant == mc.MESSAGE_ACK:
                        acked.add(int(fields["id"][:8], 16))
                    elif variant == mc.ERROR:
                        errors.append(fields)
                    else:
                        unexpected.append(("control", variant))
                elif opcode == WS.OP_TEXT:
                    signaling_answers.append(json.loads(payload)["type"])
                elif opcode == WS.OP_CLOSE:
                    raise AssertionError("the relay closed the client: %r" % payload)
                else:
                    unexpected.append((opcode, payload[:32]))

        def partner_frames(frames, now):
            for opcode, payload in frames:
                if opcode == WS.OP_BINARY and payload[:1] == b"\x02":
                    n = struct.unpack(">I", mc.parse_relay(payload)["payload"][1:5])[0]
                    arrived_at.setdefault(n, now)
                elif opcode == WS.OP_BINARY and payload[:5] == keepalive(0)[:5]:
                    p.queue(pong_to(payload))
                elif opcode == WS.OP_BINARY and payload[:1] == b"\x03" and mc.parse_control(payload)[0] == mc.MESSAGE_ACK:
                    pass  # the partner's own packets acknowledged
                elif opcode == WS.OP_CLOSE:
                    raise AssertionError("the relay closed the partner: %r" % payload)
                else:
                    unexpected.append(("partner", opcode, payload[:32]))

        start = time.monotonic()
        pace = Pace(c, start)
        end = start + FLOOD_SECONDS
        next_packet, next_ping, last_frame = start, start, start
        requests = sorted([(t, "signaling") for t in SIGNALING_AT] +
                          [(UNKNOWN_CIRCUIT_AT, "unknown circuit"), (SELF_ASK_AT, "self ask")])
        flooding = True
        drain_end = end + DRAIN_SECONDS

        def answered():
            return (len(acked) == len(sent_at) and len(pongs) == len(pings) and len(arrived_at) == len(sent_at) and
                    len(signaling_answers) == len(SIGNALING_AT) and len(errors) == 2)

        while True:
            now = time.monotonic()
            if flooding and now >= end:
                flooding = False
                p.out.clear()
            # Once everything is answered, what the flood still had on its way is read too, until
            # both sides have been quiet for a moment.
            if not flooding and ((answered() and now - last_frame > QUIET) or now >= drain_end):
                break
            if flooding:
                while now >= next_packet:
                    n = len(sent_at)
                    c.queue(mc.relay_frame(fc["circuit"], fc["key"], packet_payload(n)))
                    sent_at[n] = time.monotonic()
                    next_packet += PACKET_EVERY
                if now >= next_ping:
                    pings.append(len(pings) + 1)
                    c.queue(keepalive(0, pings[-1]))
                    next_ping += PING_EVERY
                # The client takes nothing from its socket for a moment before each request, so
                # that the relay finds the request with the queue full, not in the moment after
                # it has written some of it.
                if requests and now - start >= requests[0][0] - HOLD_BEFORE_REQUEST:
                    pace.hold_until = start + requests[0][0] + HOLD_AFTER_REQUEST
                while requests and now - start >= requests[0][0]:
                    _, kind = requests.pop(0)
                    if kind == "signaling":
                        c.queue(json.dumps({"id": "flood-%d" % len(sent_at), "type": "ping",
                                            "payload": {"type": "ping", "data": None},
                                            "timestamp": int(time.time())}).encode(), WS.OP_TEXT)
                    elif kind == "unknown circuit":
                        c.queue(mc.relay_frame(unknown_circuit, os.urandom(32), b"x"))
                    else:
                        c.queue(mc.circuit_ask(client.ik, mc.Ephemeral(), mc.knock_bytes()))
                if not p.wants_write():
                    for frame in flood:
                        p.out += frame
            c.flush()
            p.flush()
            frames = pace.read(now, flooding)
            client_frames(frames)
            if frames:
                last_frame = now
            _, frames = p.read(1 << 20)
            partner_frames(frames, time.monotonic())
            if frames:
                last_frame = now
            # The client's socket is not watched: it always has bytes waiting, and its pace is
            # the timer's.
            select.select([p.sock], [s.sock for s in (c, p) if s.wants_write()], [], 0.01 if flooding else 0.001)

        delays = {n: arrived_at[n] - sent_at[n] for n in arrived_at}
        late = sorted(n for n, d in delays.items() if d > MAX_DELAY)
        missing = sorted(set(sent_at) - set(arrived_at))
        self.assertEqual(missing, [], "packets of the client that never reached the partner")
        self.assertEqual(late, [], "%d of %d packets reached the partner more than %.0f s after they were sent "
                         "(the latest %.1f s)" % (len(late), len(sent_at), MAX_DELAY, max(delays.values())))
        self.assertEqual(sorted(acked), sorted(sent_at))
        self.assertEqual(pongs, pings)
        self.assertEqual(signaling_answers, ["pong"] * len(SIGNALING_AT))
        self.assertEqual(errors, [{"code": 3, "message": "Circuit not found: " + unknown_circuit.hex()},
                                  SELF_ASK_REFUSAL])
        self.assertEqual(unexpected, [])
        # The flood did keep the client busy: about a megabyte a second of 8 KiB packets.
        self.assertGreater(flood_read[0] * FLOOD_PAYLOAD, READ_RATE * FLOOD_SECONDS * 0.8)

        # Both still connected, and neither was ever taken for a dead or slow peer.
        for s in (c, p):
            s.sock.setblocking(True)
            s.sock.settimeout(5.0)
        client.client.ws.buffer, partner.client.ws.buffer = bytes(c.buffer), bytes(p.buffer)
        last = b"\x02" + bytes(16) + b"after the flood".ljust(PACKET_PAYLOAD - 17)
        client.send(mc.relay_frame(fc["circuit"], fc["key"], last))
        self.assertEqual(mc.parse_relay(partner.client.recv_relay())["payload"], last)
        self.assertEqual(client.expect(mc.MESSAGE_ACK)["id"], bytes(16).hex())
        after = mc.scrape(metrics_port)
        for reason in ("slow_consumer", "writer_stall", "idle_timeout"):
            self.assertEqual(mc.rejections(after, reason) - mc.rejections(before, reason), 0, reason)
        relay.server.wait_for_output("\0never", 0.2)  # collects what the server wrote so far
        self.assertNotIn(KEEPALIVE_TIMEOUT, relay.server.text())

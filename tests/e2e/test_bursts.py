"""End to end: what a client pipelines in one write, on the real binary over plaintext and over
TLS. A client that reads is never cut by the replies to its own burst: 1,000 WebSocket Pings
get 1,000 Pongs, 1,000 keepalive Pings 1,000 keepalive Pongs, and 1,000 relay packets reach
the partner, who reads, in order while the sender gets 1,000 acknowledgements, one way and both
ways at once; nobody is disconnected and no slow consumer is counted. A partner whose socket
stops taking bytes is still cut as a slow consumer, and the packets it had not been sent reach
its next connection."""

import os
import select
import ssl
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402

WS = h.WebSocketClient
BURST = 1000
KEEPALIVE = 0x04
RECEIVE_BUFFER = 4096
NO_THROTTLING = "rate_limit_bps = 1073741824\n"


class Endpoint:
    """One connection in a pump: what it still has to send and every frame it has received."""

    def __init__(self, ws, burst=b""):
        self.ws = ws
        self.out = burst
        self.frames = []
        self.buffer = bytearray(ws.buffer)
        ws.buffer = b""

    def send_some(self):
        try:
            n = self.ws.sock.send(self.out[:65536])
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
            return
        self.out = self.out[n:]

    def receive(self):
        while True:
            try:
                chunk = self.ws.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                break
            if not chunk:
                raise AssertionError("the server closed the connection after %d frames" % len(self.frames))
            self.buffer += chunk
        self.frames += h.take_server_frames(self.buffer)


def pump(endpoints, done, timeout=60.0):
    """Writes each endpoint's burst and reads what comes back, on all connections at once and
    without blocking (clients that wrote everything before reading could fill every buffer in
    between), until done() holds; then the connections block again."""
    for e in endpoints:
        e.ws.sock.setblocking(False)
    deadline = time.monotonic() + timeout
    try:
        while not done():
            if time.monotonic() > deadline:
                raise AssertionError("timed out; frames received: %s" % [len(e.frames) for e in endpoints])
            readable, writable, _ = select.select([e.ws.sock for e in endpoints],
                                                  [e.ws.sock for e in endpoints if e.out], [], 0.5)
            for e in endpoints:
                if e.out and e.ws.sock in writable:
                    e.send_some()
                if e.ws.sock in readable:
                    e.receive()
    finally:
        for e in endpoints:
            e.ws.sock.setblocking(True)
            e.ws.buffer = bytes(e.buffer)


def keepalive_ping(sent_time):
    return bytes([KEEPALIVE]) + struct.pack("<IQ", 0, sent_time)


def is_keepalive_ping(opcode, payload):
    return opcode == WS.OP_BINARY and payload[:5] == bytes([KEEPALIVE, 0, 0, 0, 0])


def packet_payloads(side, count, size=162):
    """Payloads that carry a message id (type byte 2 and 16 id bytes), so that each
    acknowledgement names its packet."""
    return [b"\x02" + side + struct.pack(">I", i) + os.urandom(size - 6) for i in range(count)]


def ids(payloads):
    return [p[1:17].hex() for p in payloads]


def packet_burst(circuit, payloads):
    return b"".join(WS.frame_bytes(WS.OP_BINARY, mc.relay_frame(circuit["circuit"], circuit["key"], p))
                    for p in payloads)


def sorted_out(frames):
    """(payloads of relay packets, ids of MessageAcks, anything else) among `frames`, in order;
    the relay's own keepalive Pings are left out."""
    relayed, acks, other = [], [], []
    for opcode, payload in frames:
        if opcode == WS.OP_BINARY and payload[:1] == b"\x02":
            relayed.append(mc.parse_relay(payload)["payload"])
        elif opcode == WS.OP_BINARY and payload[:1] == b"\x03" and mc.parse_control(payload)[0] == mc.MESSAGE_ACK:
            acks.append(mc.parse_control(payload)[1]["id"])
        elif not is_keepalive_ping(opcode, payload):
            other.append((opcode, payload[:64]))
    return relayed, acks, other


class Bursts:
    """The tests; the subclass sets up the relay (`relay`, `metrics_port`, `binding`)."""

    def member(self):
        m = mc.Member(self.relay, self.binding)
        self.addCleanup(m.close)
        return m

    def paired(self):
        a, b = self.member(), self.member()
        fa, fb = a.pair_with(b)
        return a, fa, b, fb

    def slow_consumers(self):
        return mc.rejections(mc.scrape(self.metrics_port), "slow_consumer")

    def test_pipelined_pings_each_get_their_pong(self):
        cases = {
            "websocket": (lambda i: WS.frame_bytes(WS.OP_PING, struct.pack(">I", i)),
                          lambda op, payload: (op, payload) if op == WS.OP_PONG else None,
                          lambda i: (WS.OP_PONG, struct.pack(">I", i))),
            # A keepalive Pong: type byte, u32 variant 1, the echoed u64 time, the relay's u64 time.
            "keepalive": (lambda i: WS.frame_bytes(WS.OP_BINARY, keepalive_ping(i)),
                          lambda op, payload: None if is_keepalive_ping(op, payload) else (op, payload[:13]),
                          lambda i: (WS.OP_BINARY, bytes([KEEPALIVE]) + struct.pack("<IQ", 1, i))),
        }
        for kind, (ping, answer, expected) in cases.items():
            with self.subTest(kind=kind):
                before = self.slow_consumers()
                ws = self.relay.websocket()
                self.addCleanup(ws.close)
                e = Endpoint(ws, b"".join(ping(i) for i in range(BURST)))
                answers = lambda: [a for a in (answer(op, payload) for op, payload in e.frames) if a is not None]
                pump([e], lambda: len(answers()) >= BURST)
                self.assertEqual(answers(), [expected(i) for i in range(BURST)])
                # Still connected and answering.
                ws.send_frame(WS.OP_PING, b"after")
                self.assertEqual(ws.recv_frame(), (WS.OP_PONG, b"after", True))
                self.assertEqual(self.slow_consumers(), before)

    def test_pipelined_relay_packets_reach_a_reading_partner_and_are_all_acknowledged(self):
        for both_ways in (False, True):
            with self.subTest(both_ways=both_ways):
                before = self.slow_consumers()
                a, fa, b, fb = self.paired()
                from_a = packet_payloads(b"a", BURST)
                from_b = packet_payloads(b"b", BURST if both_ways else 0)
                ea = Endpoint(a.client.ws, packet_burst(fa, from_a))
                eb = Endpoint(b.client.ws, packet_burst(fb, from_b))

                def done():
                    a_relayed, a_acks, _ = sorted_out(ea.frames)
                    b_relayed, b_acks, _ = sorted_out(eb.frames)
                    return (len(a_acks) >= len(from_a) and len(b_relayed) >= len(from_a) and
                            len(b_acks) >= len(from_b) and len(a_relayed) >= len(from_b))

                pump([ea, eb], done)
                a_relayed, a_acks, a_other = sorted_out(ea.frames)
                b_relayed, b_acks, b_other = sorted_out(eb.frames)
                self.assertTrue(b_relayed == from_a, "the partner did not get A's packets as sent, in order")
                self.assertTrue(a_relayed == from_b, "A did not get the partner's packets as sent, in order")
                self.assertEqual(a_acks, ids(from_a))
                self.assertEqual(b_acks, ids(from_b))
                self.assertEqual((a_other, b_other), ([], []))
                # Both still connected: one more packet each way goes through.
                for sender, circuit, receiver in ((a, fa, b), (b, fb, a)):
                    last = packet_payloads(b"z", 1)[0]
                    sender.send(mc.relay_frame(circuit["circuit"], circuit["key"], last))
                    self.assertEqual(mc.parse_relay(receiver.client.recv_relay())["payload"], last)
                    self.assertEqual(sender.expect(mc.MESSAGE_ACK)["id"], ids([last])[0])
                self.assertEqual(self.slow_consumers(), before)


class PlaintextBursts(Bursts, mc.DevRelayTestCase):
    extra_server_toml = NO_THROTTLING


class TlsBursts(Bursts, h.RelayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.metrics_port = h.free_port()
        cls.relay = h.TlsRelay(extra_server_toml=NO_THROTTLING, metrics_toml=mc.metrics_toml(cls.metrics_port))
        cls.binding = None  # each connection's own

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()


class PartnerThatStopsReading(h.RelayTestCase):
    """A sender pipelines 1,000 packets of 8 KiB to a partner that reads nothing with a small
    receive buffer: the relay's writes to the partner stop, its queue of 256 fills, and the next
    packet for it waits until the partner is cut as a slow consumer. The sender, which reads,
    gets an answer for every packet; what the partner's socket had taken it can still read, and
    its next connection gets the rest: every packet once, in the order sent."""

    PACKETS = 1000  # what an identity's offline queue holds at most
    PAYLOAD = 8192  # 8 MiB in all: more than the socket buffers and the queue take together

    def test_is_cut_as_a_slow_consumer_and_its_unsent_packets_reach_its_next_connection(self):
        metrics_port = h.free_port()
        relay = h.DevRelay(extra_server_toml=NO_THROTTLING, metrics_toml=mc.metrics_toml(metrics_port),
                           args=("--log-level", "info,morvi_server::signaling=debug"))
        self.addCleanup(relay.close)
        binding = mc.plaintext_binding(relay.dev_origin)
        a = mc.Member(relay, binding)
        self.addCleanup(a.close)
        b = mc.Member(mc.NarrowWindow(relay, RECEIVE_BUFFER), binding)
        self.addCleanup(b.close)
        fa, _ = a.pair_with(b)

        before = mc.scrape(metrics_port)
        sent = packet_payloads(b"a", self.PACKETS, self.PAYLOAD)
        ea = Endpoint(a.client.ws, packet_burst(fa, sent))
        pump([ea], lambda: len(sorted_out(ea.frames)[1]) >= self.PACKETS)
        _, acks, other = sorted_out(ea.frames)
        self.assertEqual(acks, ids(sent))
        self.assertEqual(other, [])
        after = mc.scrape(metrics_port)
        self.assertEqual(mc.rejections(after, "slow_consumer") - mc.rejections(before, "slow_consumer"), 1)
        self.assertTrue(relay.server.wait_for_output("unsent messages of a closed connection", 15),
                        relay.server.text()[-4000:])

        taken = []
        while True:
            try:
                kind, value = b.client.recv(5)
            except (h.WebSocketClosed, ConnectionError):
                break
            if kind == "close":
                break
            self.assertEqual(kind, "relay")
            taken.append(mc.parse_relay(value)["payload"])
        b2 = mc.Member(relay, binding, b.identity)
        self.addCleanup(b2.close)
        self.assertEqual(ids(taken + b2.delivered), ids(sent))
        self.assertTrue(taken + b2.delivered == sent, "a delivered payload differs from the one sent")
        # The sender was never cut.
        a.send(mc.relay_frame(fa["circuit"], fa["key"], b"still here"))
        self.assertEqual(a.expect(mc.MESSAGE_ACK)["id"].count("-"), 4)


if __name__ == "__main__":
    unittest.main()

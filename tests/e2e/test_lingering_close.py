"""End to end: a connection the relay ends itself keeps what the relay had already written to it,
on the real binary over plaintext and over TLS.

A member stops reading while its partner sends it a few thousand packets of 4-8 KiB; it keeps
sending a WebSocket Ping now and then, as a client does, so that the relay's socket holds input
of it that the relay has not read when it cuts the member as a slow consumer. The member then
reads what its old socket brings, as fast as it can or at 300 KB/s with a Ping every second
(far longer than the relay's 5 s linger bound when the kernel holds megabytes for it), and
connects again: every packet acknowledged to the partner arrives exactly once, on the old socket
(an unbroken run from the first packet sent) or from the offline queue at the next connection,
or is one of the salvaged packets dropped over the offline caps (each counted as
"queue_overflow"; the routing's own refusals are counted so too, but those are answered to the
partner with an error instead of an acknowledgement). The same holds for a member away with
1,000 stored items of 16 KB that comes back, publishes and reads nothing until the delivery
cuts it, then reads its old socket at 300 KB/s with a Ping every second.

A member that stalls past the linger (a phone in a tunnel: cut as a slow consumer while it
reads and sends nothing, back only after the relay gave up on its socket) and then reads its old
socket at 100 KB/s with a Ping every 2 s, which would reset a socket closed with bytes still on
their way, gets every packet acknowledged to its partner exactly once and in order: those its
socket never delivered come from the offline queue at its next connection, ahead of what was
stored after the cut, and the packets refused once the offline caps were full are answered to
the partner with an error, not an acknowledgement.

A member that never reads again, whether it goes on sending or falls silent, holds the relay's
descriptor no longer than the relay's linger bound after the cut; after many such cuts the
relay's descriptors, its connection gauge and its admission count are back where they started."""

import os
import random
import select
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402

WS = h.WebSocketClient
NO_THROTTLING = "rate_limit_bps = 1073741824\n"
PACKETS = 2000
PING_EVERY = 0.05          # seconds between the WebSocket Pings of a member that does not read
SLOW_READ_RATE = 300_000   # bytes per second of a cut member that reads slowly
SLOW_PING_EVERY = 1.0      # and sends a WebSocket Ping this often
STALL_PACKETS = 1500       # 8 KiB packets to a member that stalls: more than its queue and
STALL_PACKET_BYTES = 8192  # its 1,000 stored messages can take
STALL_RECEIVE_BUFFER = 16384
STALL_READ_RATE = 100_000  # bytes per second of the stalling member while it reads
STALL_PING_EVERY = 2.0     # and sends a WebSocket Ping this often
READ_BEFORE_STALL = 1.0    # seconds it reads before it stalls
STALL_PAST_LINGER = 1.5    # it comes back this long after the relay's linger must have ended
STORED = 1000              # items stored for an absent member
STORED_BYTES = 16 * 1024   # 1000 of them fit the default 16 MiB per recipient
LINGER_BOUND = 5.0         # the relay reads a cut connection's input this long at most
FORWARD_WAIT = 5.0         # a packet waits this long for room before its receiver is cut
SLACK = 3.0
RETRY = (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError)


def packet_payloads(count):
    """Payloads of 4-8 KiB, each carrying a message id (type byte 2 and 16 id bytes), so that
    each acknowledgement names its packet."""
    return [b"\x02" + os.urandom(16) + os.urandom(random.randrange(4096, 8193) - 17) for _ in range(count)]


def ids(payloads):
    return [p[1:17].hex() for p in payloads]


class Endpoint:
    """One non-blocking connection: bytes still to send, bytes received."""

    def __init__(self, ws, out=b""):
        self.ws = ws
        self.out = out
        self.ended = False  # a send failed: the relay has gone
        self.received = bytearray(ws.buffer)
        ws.buffer = b""
        ws.sock.setblocking(False)

    def send_some(self):
        if self.ended:
            return
        try:
            n = self.ws.sock.send(self.out[:65536])
        except RETRY:
            return
        except (OSError, ssl.SSLError):
            self.ended = True
            return
        self.out = self.out[n:]

    def ping(self):
        if not self.ended:
            self.out += WS.frame_bytes(WS.OP_PING, b"still here")

    def receive(self, limit=None):
        """Reads what is there, at most `limit` bytes when given; False once the stream has
        ended (end of stream or an error)."""
        got = 0
        while limit is None or got < limit:
            try:
                chunk = self.ws.sock.recv(65536 if limit is None else min(65536, limit - got))
            except RETRY:
                return True
            except (OSError, ssl.SSLError):
                return False
            if not chunk:
                return False
            self.received += chunk
            got += len(chunk)
        return True

    def read_to_the_end(self, rate=None, ping_every=None, timeout=60):
        """Reads the stream to its end, at most `rate` bytes per second when given, sending a
        WebSocket Ping every `ping_every` seconds when given; True once it has ended."""
        deadline = time.monotonic() + timeout
        last = next_ping = time.monotonic()
        allowance = 0.0
        while time.monotonic() < deadline:
            now = time.monotonic()
            if ping_every is not None and now >= next_ping:
                next_ping = now + ping_every
                self.ping()
            if self.out:
                self.send_some()
            if rate is None:
                limit = None
            else:
                allowance = min(allowance + (now - last) * rate, rate * 0.02)
                limit = int(allowance)
            last = now
            before = len(self.received)
            if not self.receive(limit):
                return True
            allowance -= len(self.received) - before
            select.select([self.ws.sock], [], [], 0.02 if rate is not None else 0.5)
        return False


def answers(frames):
    """(acknowledged ids, number of error answers) among a sender's frames."""
    acked, errors = [], 0
    for opcode, payload in frames:
        if opcode == WS.OP_BINARY and payload[:1] == b"\x03":
            variant, fields = mc.parse_control(payload)
            if variant == mc.MESSAGE_ACK:
                acked.append(fields["id"])
            elif variant == mc.ERROR:
                errors += 1
    return acked, errors


def answer_count(frames):
    acked, errors = answers(frames)
    return len(acked) + errors


def relayed(frames):
    return [mc.parse_relay(payload)["payload"] for opcode, payload in frames
            if opcode == WS.OP_BINARY and payload[:1] == b"\x02"]


def open_sockets(pid):
    """The socket descriptors the process holds (its event loops make their own descriptors
    as they start, so only sockets are compared)."""
    count = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            count += os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return count


class LingeringClose(mc.TransportScenario):
    """The tests; the subclass says which transport."""

    relay_toml = NO_THROTTLING

    def flood_until_cut(self, a, fa, pinging, payloads, metrics_port, cuts):
        """A sends `payloads` and reads its answers; the members in `pinging` read nothing and
        send a WebSocket Ping every PING_EVERY seconds. Returns A's frames once every packet is
        answered and `cuts` slow consumers have been counted."""
        before = mc.rejections(mc.scrape(metrics_port), "slow_consumer")
        ea = Endpoint(a.client.ws, b"".join(WS.frame_bytes(WS.OP_BINARY, mc.relay_frame(fa["circuit"], fa["key"], p))
                                            for p in payloads))
        frames = []
        next_ping = time.monotonic()
        next_scrape = time.monotonic() + FORWARD_WAIT
        deadline = time.monotonic() + 60
        while True:
            if answer_count(frames) >= len(payloads) and time.monotonic() >= next_scrape:
                next_scrape = time.monotonic() + 0.2
                if mc.rejections(mc.scrape(metrics_port), "slow_consumer") - before >= cuts:
                    return frames
            self.assertLess(time.monotonic(), deadline, "answers so far: %d" % answer_count(frames))
            now = time.monotonic()
            if now >= next_ping:
                next_ping = now + PING_EVERY
                for e in pinging:
                    e.ping()
            writers = [e.ws.sock for e in [ea] + pinging if e.out and not e.ended]
            readable, writable, _ = select.select([ea.ws.sock], writers, [], PING_EVERY / 2)
            for e in [ea] + pinging:
                if e.out and e.ws.sock in writable:
                    e.send_some()
            if readable:
                self.assertTrue(ea.receive(), "the sender was disconnected")
                frames += h.take_server_frames(ea.received)

    def test_a_cut_member_that_reads_gets_every_acknowledged_packet_once(self):
        for name, rate, ping_every in (("reading at once", None, None),
                                       ("reading at 300 KB/s with a Ping every second", SLOW_READ_RATE,
                                        SLOW_PING_EVERY)):
            with self.subTest(name):
                self.cut_member_reads(rate, ping_every)

    def cut_member_reads(self, rate, ping_every):
        relay, binding, metrics_port = self.start_relay()
        a = self.member(relay, binding)
        b = self.member(relay, binding)
        fa, _ = a.pair_with(b)
        before = mc.scrape(metrics_port)
        sent = packet_payloads(PACKETS)
        eb = Endpoint(b.client.ws)
        frames = self.flood_until_cut(a, fa, [eb], sent, metrics_port, 1)
        acked, errors = answers(frames)

        # The member reads its old socket to the end. The relay ends the stream only after it
        # has filed the unsent packets for the member's identity.
        self.assertTrue(eb.read_to_the_end(rate, ping_every), "the relay did not end the cut member's stream")
        old = relayed(h.take_server_frames(eb.received))
        b2 = self.member(relay, binding, b.identity)
        after = mc.scrape(metrics_port)

        self.assertGreaterEqual(mc.rejections(after, "slow_consumer") - mc.rejections(before, "slow_consumer"), 1)
        self.assertEqual(len(acked) + errors, len(sent))
        self.assertEqual(len(set(acked)), len(acked), "a packet was acknowledged twice")
        self.assertGreater(len(old), 0)
        self.assertTrue(old == sent[:len(old)], "the old socket did not bring an unbroken run from the first packet")
        got = old + b2.delivered
        self.assertEqual(len(set(ids(got))), len(got), "a packet arrived twice")
        by_id = dict(zip(ids(sent), sent))
        self.assertTrue(all(by_id.get(i) == p for i, p in zip(ids(got), got)), "a payload differs from the one sent")
        self.assertTrue(set(ids(got)) <= set(acked), "a packet arrived that was not acknowledged")
        dropped = mc.rejections(after, "queue_overflow") - mc.rejections(before, "queue_overflow") - errors
        missing = set(acked) - set(ids(got))
        self.assertEqual(len(missing), dropped,
                         "%d acknowledged packets neither arrived nor were counted as dropped (%d on the old "
                         "socket, %d at the next connection, %d dropped)" %
                         (len(missing) - dropped, len(old), len(b2.delivered), dropped))

    def test_a_member_that_stalls_past_the_linger_then_reads_and_pings_gets_every_acknowledged_packet_once(self):
        relay, binding, metrics_port = self.start_relay()
        a = self.member(relay, binding)
        b = self.member(mc.NarrowWindow(relay, STALL_RECEIVE_BUFFER), binding)
        fa, _ = a.pair_with(b)
        before = mc.scrape(metrics_port)
        sent = [b"\x02" + os.urandom(STALL_PACKET_BYTES - 1) for _ in range(STALL_PACKETS)]
        ea = Endpoint(a.client.ws, b"".join(WS.frame_bytes(WS.OP_BINARY, mc.relay_frame(fa["circuit"], fa["key"], p))
                                            for p in sent))
        eb = Endpoint(b.client.ws)
        frames = []

        def serve_sender():
            readable, writable, _ = select.select([ea.ws.sock], [ea.ws.sock] if ea.out else [], [], 0.02)
            if writable:
                ea.send_some()
            if readable:
                self.assertTrue(ea.receive(), "the sender was disconnected")
                frames.extend(h.take_server_frames(ea.received))

        # B reads at 100 KB/s while A floods it, then stalls: it reads and sends nothing, so its
        # queue fills and A's next packet finds no place in time. B stays away until the relay's
        # linger has given up on it (no byte taken for 5 s), as a phone in a tunnel would.
        start = time.monotonic()
        last, allowance = start, 0.0
        while time.monotonic() < start + READ_BEFORE_STALL:
            serve_sender()
            now = time.monotonic()
            allowance = min(allowance + (now - last) * STALL_READ_RATE, STALL_READ_RATE * 0.02)
            last = now
            got = len(eb.received)
            self.assertTrue(eb.receive(int(allowance)), "the member was cut while it read")
            allowance -= len(eb.received) - got
        deadline = time.monotonic() + 60
        while mc.rejections(mc.scrape(metrics_port), "slow_consumer") == mc.rejections(before, "slow_consumer"):
            self.assertLess(time.monotonic(), deadline, "the stalled member was not cut")
            for _ in range(10):
                serve_sender()
        cut_at = time.monotonic()
        # The linger looks at its socket five times per bound.
        while time.monotonic() < cut_at + LINGER_BOUND * 1.2 + STALL_PAST_LINGER or answer_count(frames) < len(sent):
            self.assertLess(time.monotonic(), deadline, "answers so far: %d" % answer_count(frames))
            serve_sender()

        # Back, B reads its old socket at 100 KB/s, pinging every 2 s, to the end of the stream,
        # then connects again and takes its offline queue.
        self.assertTrue(eb.read_to_the_end(STALL_READ_RATE, STALL_PING_EVERY),
                        "the relay did not end the stalled member's stream")
        old = relayed(h.take_server_frames(eb.received))
        b2 = self.member(relay, binding, b.identity)
        after = mc.scrape(metrics_port)

        acked, errors = answers(frames)
        self.assertEqual(len(acked) + errors, len(sent))
        self.assertGreater(errors, 0, "the offline caps never refused a packet")
        self.assertTrue(old == sent[:len(old)], "the old socket did not bring an unbroken run from the first packet")
        got = old + b2.delivered
        by_id = dict(zip(ids(sent), sent))
        self.assertTrue(all(by_id.get(i) == p for i, p in zip(ids(got), got)), "a payload differs from the one sent")
        dropped = mc.rejections(after, "queue_overflow") - mc.rejections(before, "queue_overflow") - errors
        missing = set(acked) - set(ids(got))
        # Every acknowledged packet arrives once, in the order sent: the relay refuses (with an
        # error, never an acknowledgement) what comes after the caps are full, never a packet
        # acknowledged before them.
        self.assertEqual(ids(got), acked,
                         "%d acknowledged packets lost (%d of them counted as dropped), %d arrived twice (%d on "
                         "the old socket, %d at the next connection)" %
                         (len(missing), dropped, len(got) - len(set(ids(got))), len(old), len(b2.delivered)))
        self.assertEqual(dropped, 0)

    def test_a_member_cut_during_its_delivery_that_reads_slowly_gets_every_stored_item_once(self):
        relay, binding, metrics_port = self.start_relay()
        a, b = self.member(relay, binding), self.member(relay, binding)
        fa, fb = a.pair_with(b)
        b.leave()
        stored = [b"\x02" + os.urandom(STORED_BYTES - 1) for _ in range(STORED)]
        self.assertEqual(a.send_in_batches(fa, stored), ids(stored))
        before = mc.scrape(metrics_port)

        # B comes back and publishes, then reads nothing but sends Pings until the delivery
        # gives it up as a slow consumer.
        client = mc.published_client(relay, binding, b.identity)
        self.addCleanup(client.close)
        eb = Endpoint(client.ws)
        deadline = time.monotonic() + 30
        while mc.rejections(mc.scrape(metrics_port), "slow_consumer") == mc.rejections(before, "slow_consumer"):
            self.assertLess(time.monotonic(), deadline, "the stalled delivery did not cut the member")
            eb.ping()
            eb.send_some()
            time.sleep(PING_EVERY)

        self.assertTrue(eb.read_to_the_end(SLOW_READ_RATE, SLOW_PING_EVERY),
                        "the relay did not end the cut member's stream")
        old = [f["bytes"] for v, f in (mc.parse_control(payload) for opcode, payload in
                                       h.take_server_frames(eb.received) if opcode == WS.OP_BINARY and
                                       payload[:1] == b"\x03") if v == mc.SEALED_DELIVERY]
        # B's next connection gets the rest at its publish or, if the salvage filed some after
        # that, at its first ask.
        b3 = self.member(relay, binding, b.identity)
        b3.send(mc.circuit_ask(a.ik, mc.Ephemeral(), mc.knock_bytes(), resume=fb["circuit"]))
        kept = b3.delivered + b3.deliveries_before_resumed(2 * STORED)
        after = mc.scrape(metrics_port)

        self.assertGreater(len(old), 0)
        self.assertTrue(old == stored[:len(old)], "the old socket did not bring the first items in store order")
        got = ids(old + kept)
        self.assertEqual(len(set(got)), len(got), "an item arrived twice")
        self.assertTrue(set(got) <= set(ids(stored)))
        dropped = mc.rejections(after, "queue_overflow") - mc.rejections(before, "queue_overflow")
        self.assertEqual(len(stored) - len(got), dropped,
                         "%d stored items neither arrived nor were counted as dropped (%d on the old socket, "
                         "%d at the next connection)" % (len(stored) - len(got) - dropped, len(old), len(kept)))

    def test_members_that_never_read_again_free_their_descriptors_within_the_bound(self):
        pairs = 6
        relay, binding, metrics_port = self.start_relay("max_connections = %d\nmax_connections_per_ip = 0\n"
                                                        "max_connections_per_ipv6_48 = 0\n" % (2 * pairs))
        pid = relay.server.proc.pid
        start_gauges = mc.scrape(metrics_port)
        start_sockets = open_sockets(pid)

        # The members that stop reading have a small receive buffer: the relay's writes to them
        # stop soon, and their queues fill with a few hundred packets.
        members = [(self.member(relay, binding), self.member(mc.NarrowWindow(relay), binding)) for _ in range(pairs)]
        circuits = [a.pair_with(b)[0] for a, b in members]
        # The first half goes on sending without reading, the rest falls silent.
        ends = [Endpoint(b.client.ws) for _, b in members]
        pinging = ends[:pairs // 2]
        from_a = [packet_payloads(1000) for _ in range(pairs)]
        floods = [Endpoint(a.client.ws, b"".join(WS.frame_bytes(WS.OP_BINARY, mc.relay_frame(f["circuit"], f["key"], p))
                                                 for p in sent))
                  for (a, _), f, sent in zip(members, circuits, from_a)]
        before = mc.rejections(mc.scrape(metrics_port), "slow_consumer")
        answered = [[] for _ in floods]
        # A member is cut once its partner has an answer for every packet: it could not take
        # them all.
        deadline = time.monotonic() + 60
        next_ping = 0.0
        cut_at = None
        while cut_at is None:
            self.assertLess(time.monotonic(), deadline,
                            "answers so far: %s" % [answer_count(a) for a in answered])
            now = time.monotonic()
            if now >= next_ping:
                next_ping = now + PING_EVERY
                for e in pinging:
                    e.ping()
                if all(answer_count(a) >= len(sent) for a, sent in zip(answered, from_a)):
                    self.assertGreaterEqual(mc.rejections(mc.scrape(metrics_port), "slow_consumer") - before, pairs)
                    cut_at = time.monotonic()
            socks = floods + pinging
            readable, writable, _ = select.select([e.ws.sock for e in floods],
                                                  [e.ws.sock for e in socks if e.out and not e.ended], [],
                                                  PING_EVERY / 2)
            for e in socks:
                if e.out and e.ws.sock in writable:
                    e.send_some()
            for e, got in zip(floods, answered):
                if e.ws.sock in readable:
                    self.assertTrue(e.receive(), "a sender was disconnected")
                    got += h.take_server_frames(e.received)

        # The partners leave; the cut members keep their sockets open and never read again,
        # the first half still sending.
        for (a, _), f, e in zip(members, circuits, floods):
            a.client.ws.buffer = bytes(e.received)
            a.client.ws.sock.setblocking(True)
            a.send(mc.close_pair(f["circuit"]))
            a.leave()
        while time.monotonic() < cut_at + LINGER_BOUND + SLACK:
            for e in pinging:
                e.ping()
                e.send_some()
            if open_sockets(pid) <= start_sockets:
                break
            time.sleep(PING_EVERY)
        self.assertLessEqual(open_sockets(pid), start_sockets, "descriptors still open after the linger bound")
        end_gauges = mc.scrape(metrics_port)
        for gauge in ("morvi_connections_total", "morvi_circuits_total"):
            self.assertEqual(end_gauges.get(gauge), start_gauges.get(gauge), gauge)
        # Every admission is given back: the relay takes as many connections as it allows.
        fresh = [relay.websocket() for _ in range(2 * pairs)]
        for ws in fresh:
            self.addCleanup(ws.close)
            ws.send_frame(WS.OP_PING, b"admitted")
            self.assertEqual(ws.recv_frame(), (WS.OP_PONG, b"admitted", True))
        for e in ends:
            e.ws.close()


class PlaintextLingeringClose(LingeringClose, h.RelayTestCase):
    tls = False


class TlsLingeringClose(LingeringClose, h.RelayTestCase):
    tls = True
    log_level = "info"


if __name__ == "__main__":
    unittest.main()

"""The scenario of the slow-link tests (test_slow_link_*.py, one per transport, so that they may
run side by side).

A client on a slow link reads its socket at a steady 100 KB/s while the relay has far more for
it than that: in one test the relay delivers 1,000 stored items of 16 KB when it publishes (16 MB,
160 s at that rate), in another a partner floods it with 8 KiB relay packets. The client reads
at that rate for WINDOW seconds, longer than the relay's 5 s wait for room in a queue and than
the 15 s after which a kernel send buffer grown to megabytes first reports room again at this
rate: the relay must not cut it, and what it has read must be the items in store order (the
packets in the order they were sent). It then reads as fast as it can until it has everything:
every stored item (every packet acknowledged to the partner) exactly once, in order.

Two more floods meet the reader's pace: a partner's packets of 1 MiB, each of which takes the
reader 10 s, longer than that wait; and a burst of 250 notices (pairs made at once on the
reader's waiting blinded asks) arriving while a partner's 8 KiB packets fill its queue, which
take it 10 s to read before the partner's next packet can have a place. Neither may cut it.

Each test takes about WINDOW + 10 seconds."""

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
READ_RATE = 100_000          # bytes per second the client takes from its socket
TICK = 0.02                  # the reader's step: 2 KB at a time
WINDOW = 25.0                # seconds of slow reading
STORED = 1000
STORED_BYTES = 16 * 1024     # 1000 of them fit the default 16 MiB per recipient
FLOOD_PACKETS = 1000
FLOOD_BYTES = 8192
FINISH = 60.0                # for the fast reading at the end
NO_THROTTLING = "rate_limit_bps = 1073741824\n"
BIG_PACKETS = 24             # of 1 MiB: more than the reader's 16 MiB of queue take
BIG_BYTES = 1 << 20
BIG_WINDOW = 15.0            # the first packet alone takes the reader 10 s
NOTICES = 250                # blinded asks of the reader that a third member completes at once
NOTICES_AT = 3.0             # seconds into the flood: the reader's queue is full by then
NOTICE_WINDOW = 15.0         # slow reading after the burst
RETRY = (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError)
KEEPALIVE_PING = b"\x04" + struct.pack("<I", 0)


def payload_id(p):
    return p[1:17].hex()


class PacedReader:
    """The slow client's end: reads at most `rate` bytes per second (unbounded when None),
    answers the relay's keepalive pings, and fails the test when the relay ends the stream."""

    def __init__(self, ws):
        self.sock = ws.sock
        self.buffer = bytearray(ws.buffer)
        ws.buffer = b""
        self.sock.setblocking(False)
        self.out = b""
        self.allowance = 0.0
        self.last = time.monotonic()

    def step(self, rate):
        """Waits a tick, then reads what the pace allows; returns the whole frames read."""
        # At a pace the socket always has bytes waiting: only the tick says when to read.
        select.select([self.sock] if rate is None else [], [self.sock] if self.out else [], [], TICK)
        now = time.monotonic()
        if rate is None:
            limit = 1 << 30
        else:
            self.allowance = min(self.allowance + (now - self.last) * rate, rate * TICK)
            limit = int(self.allowance)
        self.last = now
        got = 0
        while got < limit:
            try:
                chunk = self.sock.recv(min(65536, limit - got))
            except RETRY:
                break
            except (ConnectionError, ssl.SSLError) as e:
                raise AssertionError("the relay ended the slow client's connection: %s" % e)
            if not chunk:
                raise AssertionError("the relay ended the slow client's connection")
            self.buffer += chunk
            got += len(chunk)
        if rate is not None:
            self.allowance -= got
        frames = []
        for opcode, payload in h.take_server_frames(self.buffer):
            if opcode == WS.OP_CLOSE:
                raise AssertionError("the relay closed the slow client: %r" % payload)
            if opcode == WS.OP_BINARY and payload[:5] == KEEPALIVE_PING:
                self.out += WS.frame_bytes(WS.OP_BINARY, b"\x04" + struct.pack("<IQQ", 1, struct.unpack(
                    "<Q", payload[5:13])[0], int(time.time())))
                continue
            frames.append((opcode, payload))
        if self.out:
            try:
                self.out = self.out[self.sock.send(self.out):]
            except RETRY:
                pass
        return frames


class Sender:
    """The partner: writes a prepared run of frames as its socket takes them and collects the
    answers to them (acknowledgements, errors, and the other control messages)."""

    def __init__(self, ws, frames):
        self.sock = ws.sock
        self.buffer = bytearray(ws.buffer)
        ws.buffer = b""
        self.sock.setblocking(False)
        self.out = memoryview(frames)
        self.pending = b""  # the slice being written: a TLS write is retried with the same bytes
        self.acked = []
        self.errors = []
        self.controls = []

    def step(self):
        if self.pending or self.out:
            if not self.pending:
                self.pending, self.out = bytes(self.out[:65536]), self.out[65536:]
            try:
                self.pending = self.pending[self.sock.send(self.pending):]
            except RETRY:
                pass
        while True:
            try:
                chunk = self.sock.recv(65536)
            except RETRY:
                break
            if not chunk:
                raise AssertionError("the relay ended the partner's connection")
            self.buffer += chunk
        for opcode, payload in h.take_server_frames(self.buffer):
            if opcode == WS.OP_BINARY and payload[:1] == b"\x03":
                variant, fields = mc.parse_control(payload)
                if variant == mc.MESSAGE_ACK:
                    self.acked.append(fields["id"])
                elif variant == mc.ERROR:
                    self.errors.append(fields)
                else:
                    self.controls.append((variant, fields))


def stored_backlog(test, relay, binding, count):
    """`count` items of STORED_BYTES that a member A sent its partner B while B was away, each
    acknowledged to A: returns B (gone, its identity kept) and the items in store order. A has
    left too."""
    a, b = test.member(relay, binding), test.member(relay, binding)
    fa, _ = a.pair_with(b)
    b.leave()
    stored = [b"\x02" + os.urandom(STORED_BYTES - 1) for _ in range(count)]
    test.assertEqual(a.send_in_batches(fa, stored), [payload_id(p) for p in stored])
    a.leave()
    return b, stored


class Delivery:
    """A member back for its stored items, reading them at a pace: the items in the order they
    came, and whether the end of the publish's delivery has come."""

    def __init__(self, client):
        self.reader = PacedReader(client.ws)
        self.items = []
        self.done = False

    def step(self, rate):
        for opcode, payload in self.reader.step(rate):
            if payload[:1] == b"\x04":
                continue  # the relay's Pong to a Ping of the member's own
            variant, fields = mc.parse_control(payload)
            if variant == mc.PUBLISH_DONE:
                self.done = True
            else:
                assert variant == mc.SEALED_DELIVERY, (variant, fields)
                self.items.append(fields["bytes"])

    def finish(self, test, stored):
        """Reads as fast as it can until the delivery's end: every item of `stored` once, in order."""
        until = time.monotonic() + FINISH
        while not self.done and time.monotonic() < until:
            self.step(None)
        test.assertTrue(self.done, "%d of %d items delivered" % (len(self.items), len(stored)))
        test.assertEqual(len(self.items), len(stored))
        test.assertTrue(self.items == stored, "the items did not arrive once each, in store order")


def relay_frames(circuit, payloads):
    return b"".join(WS.frame_bytes(WS.OP_BINARY, mc.relay_frame(circuit["circuit"], circuit["key"], p))
                    for p in payloads)


class SlowLink(mc.TransportScenario):
    """The tests; the test file's class says which transport."""

    # The reader's 250 blinded asks go out at once.
    relay_toml = NO_THROTTLING + "blind_ask_burst = %d\n" % NOTICES

    def test_stored_items_reach_a_slow_reader_in_order_without_a_cut(self):
        relay, binding, metrics_port = self.shared_relay()
        b, stored = stored_backlog(self, relay, binding, STORED)
        before = mc.rejections(mc.scrape(metrics_port), "slow_consumer")

        # B comes back; the delivery runs while it reads at the slow pace.
        client = mc.published_client(relay, binding, b.identity)
        self.addCleanup(client.close)
        delivery = Delivery(client)
        until = time.monotonic() + WINDOW
        while time.monotonic() < until:
            delivery.step(READ_RATE)
        slow = len(delivery.items)
        self.assertEqual(mc.rejections(mc.scrape(metrics_port), "slow_consumer"), before)
        self.assertGreater(slow, 0)
        self.assertFalse(delivery.done)
        self.assertTrue(delivery.items == stored[:slow], "the slow reader's items are not the first ones in store order")
        delivery.finish(self, stored)

    def partner_floods_a_slow_reader(self, size, count, window):
        """A partner sends `count` packets of `size` bytes as fast as its socket takes them; B
        reads at the slow pace for `window` seconds without being cut, getting the first packets
        in the order sent, then fast until it has every packet acknowledged to the partner, each
        once, in order. Returns how many packets B read at the slow pace."""
        relay, binding, metrics_port = self.shared_relay()
        a, b = self.member(relay, binding), self.member(relay, binding)
        fa, _ = a.pair_with(b)
        before = mc.rejections(mc.scrape(metrics_port), "slow_consumer")
        sent = [b"\x02" + os.urandom(size - 1) for _ in range(count)]
        partner = Sender(a.client.ws, relay_frames(fa, sent))
        reader = PacedReader(b.client.ws)
        got = []

        def run(rate, until, finished=lambda: False):
            while time.monotonic() < until and not finished():
                partner.step()
                got.extend(mc.parse_relay(payload)["payload"] for opcode, payload in reader.step(rate)
                           if opcode == WS.OP_BINARY and payload[:1] == b"\x02")

        run(READ_RATE, time.monotonic() + window)
        slow = len(got)
        self.assertEqual(mc.rejections(mc.scrape(metrics_port), "slow_consumer"), before)
        self.assertLess(slow, count)
        self.assertTrue(got == sent[:slow], "the slow reader's packets are not the first ones in the order sent")

        run(None, time.monotonic() + FINISH, lambda: len(got) >= count and len(partner.acked) >= count)
        self.assertEqual(partner.errors, [])
        self.assertEqual(partner.acked, [payload_id(p) for p in sent])
        self.assertTrue(got == sent, "%d packets arrived, not each once in the order sent" % len(got))
        return slow

    def test_a_partners_flood_reaches_a_slow_reader_in_order_without_a_cut(self):
        self.assertGreater(self.partner_floods_a_slow_reader(FLOOD_BYTES, FLOOD_PACKETS, WINDOW), 0)

    def test_a_partners_packets_larger_than_the_wait_reach_a_slow_reader_without_a_cut(self):
        # Each packet takes the slow reader 10 s: the wait for room lasts that long each time.
        self.assertLess(self.partner_floods_a_slow_reader(BIG_BYTES, BIG_PACKETS, BIG_WINDOW), 3)

    def test_a_burst_of_notices_reaches_a_slow_reader_under_a_flood_without_a_cut(self):
        relay, binding, metrics_port = self.shared_relay()
        a, b, c = self.member(relay, binding), self.member(relay, binding), self.member(relay, binding)
        fa, _ = a.pair_with(b)
        # B's blinded asks wait for C, who completes them all at once: each pair made is a
        # notice the relay owes B.
        tokens = [os.urandom(32) for _ in range(NOTICES)]
        for token in tokens:
            b.send(mc.blind_ask(token, mc.Ephemeral()))
        b.client.send("ping", None)  # answered once every ask before it is handled
        self.assertEqual(b.client.recv_json()["type"], "pong")
        before = mc.rejections(mc.scrape(metrics_port), "slow_consumer")

        sent = [b"\x02" + os.urandom(FLOOD_BYTES - 1) for _ in range(FLOOD_PACKETS)]
        partner = Sender(a.client.ws, relay_frames(fa, sent))
        reader = PacedReader(b.client.ws)
        asks = b"".join(WS.frame_bytes(WS.OP_BINARY, mc.blind_ask(t, mc.Ephemeral())) for t in tokens)
        completer = None
        got, notices, unexpected = [], [], []

        def run(rate, until, finished=lambda: False):
            while time.monotonic() < until and not finished():
                partner.step()
                if completer is not None:
                    completer.step()
                for opcode, payload in reader.step(rate):
                    if opcode == WS.OP_BINARY and payload[:1] == b"\x02":
                        got.append(mc.parse_relay(payload)["payload"])
                        continue
                    variant, fields = mc.parse_control(payload)
                    (notices if variant == mc.CIRCUIT_CREATED_V3 else unexpected).append(fields)

        start = time.monotonic()
        run(READ_RATE, start + NOTICES_AT)
        completer = Sender(c.client.ws, asks)
        run(READ_RATE, start + NOTICES_AT + NOTICE_WINDOW)
        self.assertEqual(mc.rejections(mc.scrape(metrics_port), "slow_consumer"), before)
        self.assertLess(len(notices), NOTICES, "the burst did not meet a queue full of the partner's packets")
        self.assertTrue(got == sent[:len(got)], "the slow reader's packets are not the first ones in the order sent")

        run(None, time.monotonic() + FINISH,
            lambda: (len(notices) >= NOTICES and len(got) >= FLOOD_PACKETS and len(partner.acked) >= FLOOD_PACKETS and
                     len(completer.controls) >= NOTICES))
        self.assertEqual(unexpected, [])
        self.assertEqual(partner.errors, [])
        self.assertEqual(partner.acked, [payload_id(p) for p in sent])
        self.assertTrue(got == sent, "%d packets arrived, not each once in the order sent" % len(got))
        # Each pair made reached B once: its side 0 of each of C's circuits.
        self.assertEqual(completer.errors, [])
        self.assertEqual([v for v, _ in completer.controls], [mc.CIRCUIT_CREATED_V3] * NOTICES)
        theirs = {f["circuit"]: f["peer"] for _, f in completer.controls}
        self.assertEqual(len(notices), NOTICES)
        self.assertEqual(sorted((f["peer"], f["circuit"]) for f in notices), sorted(theirs.items()))
        self.assertEqual({f["side"] for f in notices}, {0})

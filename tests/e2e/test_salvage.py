"""End to end: relay packets that the relay had already queued for a live member, but not yet
written to it, are kept when that member's connection ends and delivered to its identity's next
connection, each once and in the order they were sent; so are those written to its socket that
it never acknowledged, once the relay has given up on that socket.

One member of a pair stops reading with a small receive buffer, so the relay's writes to it stall
and the packets sent to it pile up in the relay's queue for it. Every one of them was forwarded
to that live connection (the relay's forwarded-packet count rises by their number and each is
acknowledged), so none was stored by the routing for an absent member; whatever the next
connection gets can only come from the closed connection's queue.

The member's connection ends in one of four ways: it resets the connection, it sends a Close
frame, or it simply goes on reading nothing, so that the relay's writer gives up once the socket
has taken no byte for its 30 s budget ("Peer stopped reading; closing the connection", counted
as "writer_stall"), either quietly or while it keeps sending packets of its own. The relay reads
those while its own answers fit: the connection's queue never holds more than 256 frames of
others and 32 of its own, so of the 1,000 packets it sends only as many reach its partner as
their acknowledgements, stuck in that queue with the unsent packets for it, leave room for."""

import os
import re
import select
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402
import slow_link as sl  # noqa: E402

PACKETS = 128               # below the 256 items of a connection's queue
PAYLOAD_BYTES = 64 * 1024   # 8 MiB in all: below a connection's 16 MiB, above what the kernel buffers
RECEIVE_BUFFER = 4096
QUEUED = re.compile(r"Re-queueing (\d+) unsent messages of a closed connection$", re.M)
WRITTEN = re.compile(r"Re-queueing (\d+) unsent messages of a closed connection that its client did not receive")
LINGER_BOUND = 5.0          # the relay gives up on a cut socket that takes nothing for this long
FORWARD_FAILED = "failed to forward to target"
WRITER_BUDGET = 30.0        # seconds without progress; noticed at the next quarter-budget slice
STALLED = "Peer stopped reading; closing the connection"
QUEUE_BOUND = 256 + 32      # frames of others and the connection's own frames
OWN_PACKETS = 1000
BIG_PACKETS = 40
BIG_PAYLOAD_BYTES = 512 * 1024  # 31 of them fill a connection's 16 MiB, and its offline queue
PHONE_RATE = 50_000         # bytes per second a partner on a slow link reads
PHOTO_PACKETS = 12          # of 2 MiB: more than that partner's 16 MiB of queue take
PHOTO_BYTES = 2 << 20       # each takes that partner 40 s to read
LATE_PACKETS = 4
HANDED_OVER = 40            # packets of PAYLOAD_BYTES for a member whose newer connection reads slowly


def reset(member, circuit):
    """Ends the connection abruptly: a reset, with the unread data still in its buffer."""
    member.client.ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    member.close()


def send_close(member, circuit):
    """Says goodbye with a Close frame but keeps the socket, and still reads nothing."""
    member.client.ws.send_frame(h.WebSocketClient.OP_CLOSE, struct.pack(">H", 1000))


def read_nothing(member, circuit):
    """Keeps the connection open and goes on reading nothing: only the relay's writer ends it."""


def send_without_reading(member, circuit):
    """Reads nothing but sends 1,000 packets to its partner, each with a message id."""
    member.client.ws.sock.sendall(b"".join(
        h.WebSocketClient.frame_bytes(h.WebSocketClient.OP_BINARY,
                                      mc.relay_frame(circuit["circuit"], circuit["key"], own_payload(i)))
        for i in range(OWN_PACKETS)))


def own_payload(i):
    return b"\x02" + b"own!" + struct.pack(">I", i) + os.urandom(157)


def own_payload_prefix(i):
    return b"\x02" + b"own!" + struct.pack(">I", i)


def relayed_until_silence(test, member):
    """The first nine bytes of every relay packet that reaches `member` until it gets nothing
    for a second; anything else fails the test."""
    got = []
    while True:
        try:
            kind, value = member.client.recv(1.0)
        except (TimeoutError, OSError) as e:
            if "timed out" in str(e):
                return got
            raise
        test.assertEqual(kind, "relay")
        got.append(mc.parse_relay(value)["payload"][:9])


def keep_stepping(test, step):
    """Calls step() over and over on a thread of its own, until the stop function returned
    with the failures list is called (after the test at the latest); that function returns
    the assertion failures the steps met, which the list shows as they come."""
    halt, failures = threading.Event(), []

    def run():
        try:
            while not halt.is_set():
                step()
        except AssertionError as e:
            failures.append(e)

    thread = threading.Thread(target=run)
    thread.start()

    def stop():
        halt.set()
        thread.join()
        return failures

    test.addCleanup(stop)
    return stop, failures


class SalvageTest(h.RelayTestCase):
    def start_relay(self):
        metrics_port = h.free_port()
        relay = h.DevRelay(extra_server_toml="rate_limit_bps = 67108864\n",  # no throttling of the sender
                           metrics_toml=mc.metrics_toml(metrics_port),
                           args=("--log-level", "info,morvi_server::signaling=debug"))
        self.addCleanup(relay.close)
        return relay, metrics_port, mc.plaintext_binding(relay.dev_origin)

    def log(self, relay):
        relay.server.wait_for_output("\0never", 0.2)  # collects what the server wrote so far
        return relay.server.text()

    def member(self, endpoint, binding, identity=None):
        m = mc.Member(endpoint, binding, identity)
        self.addCleanup(m.close)
        return m

    def test_unsent_packets_reach_the_next_connection_once_in_order(self):
        for name, end, stalls in (("reset", reset, 0), ("close frame", send_close, 0),
                                  ("writer stall", read_nothing, 1), ("sends but never reads", send_without_reading, 1)):
            with self.subTest(ending=name):
                relay, metrics_port, binding = self.start_relay()
                a = self.member(relay, binding)
                b = self.member(mc.NarrowWindow(relay, RECEIVE_BUFFER), binding)
                a.send(mc.circuit_ask(b.ik, mc.Ephemeral(), mc.knock_bytes()))
                b.expect(mc.SEALED_DELIVERY)
                b.send(mc.circuit_ask(a.ik, mc.Ephemeral(), mc.knock_bytes()))
                fa, fb = a.expect(mc.CIRCUIT_CREATED_V3), b.expect(mc.CIRCUIT_CREATED_V3)

                # B reads nothing from here on. Each payload carries a message id (type byte 2
                # and 16 id bytes), so each acknowledgement names its packet.
                before = mc.scrape(metrics_port)
                payloads = [b"\x02" + os.urandom(PAYLOAD_BYTES - 1) for _ in range(PACKETS)]
                for p in payloads:
                    a.send(mc.relay_frame(fa["circuit"], fa["key"], p))
                acks = [a.expect(mc.MESSAGE_ACK, timeout=10)["id"] for _ in payloads]
                sent = time.monotonic()
                self.assertEqual(acks, [p[1:17].hex() for p in payloads])
                forwarded = mc.scrape(metrics_port)
                self.assertEqual(forwarded["morvi_relay_packets_total"] - before.get("morvi_relay_packets_total", 0),
                                 PACKETS)
                self.assertEqual(forwarded["morvi_relay_bytes_total"] - before.get("morvi_relay_bytes_total", 0),
                                 PACKETS * PAYLOAD_BYTES)
                text = self.log(relay)
                self.assertNotIn(FORWARD_FAILED, text)
                self.assertIsNone(QUEUED.search(text))

                end(b, fb)
                self.assertTrue(relay.server.wait_for_output("unsent messages of a closed connection",
                                                             15 + stalls * WRITER_BUDGET),
                                relay.server.text()[-4000:])
                if stalls:
                    # The writer blocked while the packets were still arriving, so its last
                    # progress lies a little before `sent`; the stall is noticed at most one
                    # slice (7.5 s) after the budget has run out.
                    waited = time.monotonic() - sent
                    self.assertGreater(waited, WRITER_BUDGET - 5)
                    self.assertLess(waited, WRITER_BUDGET + 7.5 + 3)
                self.assertEqual(self.log(relay).count(STALLED), stalls)
                # The packets written to B's socket come back too once the relay has given up
                # on that socket (at once after a reset, otherwise when it has taken nothing
                # for the linger's bound): B never acknowledged a whole one.
                self.assertTrue(relay.server.wait_for_output("that its client did not receive", LINGER_BOUND + 3),
                                relay.server.text()[-4000:])
                text = self.log(relay)
                queued, written = [int(n) for n in QUEUED.findall(text)], [int(n) for n in WRITTEN.findall(text)]
                self.assertEqual(len(queued), 1, queued)
                self.assertEqual(len(written), 1, written)
                self.assertGreaterEqual(queued[0], 1)
                self.assertGreaterEqual(written[0], 1)
                salvaged = queued[0] + written[0]
                if end is send_without_reading:
                    # Its packets were read while its queue held A's, until their answers no
                    # longer fitted beside them: each one that reached A left an
                    # acknowledgement in that queue.
                    reached = relayed_until_silence(self, a)
                    self.assertEqual(reached, [own_payload_prefix(i) for i in range(len(reached))])
                    self.assertGreaterEqual(len(reached), 1)
                    self.assertLessEqual(len(reached) + queued[0], QUEUE_BOUND)

                # The next connection of B's identity gets them at its publish, or, if it
                # published before they were filed, at its first ask; either way each once.
                b2 = self.member(relay, binding, b.identity)
                b2.send(mc.circuit_ask(a.ik, mc.Ephemeral(), mc.knock_bytes(), resume=fb["circuit"]))
                flushed = b2.deliveries_before_resumed(PACKETS)
                a.expect(mc.CIRCUIT_RESUMED)
                b2.expect_silence()
                # Every packet comes back, none twice and none out of order.
                self.assertEqual(salvaged, PACKETS)
                got, wanted = b2.delivered + flushed, payloads
                self.assertEqual([p[1:17].hex() for p in got], [p[1:17].hex() for p in wanted])
                self.assertTrue(got == wanted, "a delivered payload differs from the one sent")

                after = mc.scrape(metrics_port)
                for reason in ("queue_overflow", "slow_consumer", "global_outbound", "outbound_shed"):
                    self.assertEqual(mc.rejections(after, reason) - mc.rejections(before, reason), 0, reason)
                self.assertEqual(mc.rejections(after, "writer_stall") - mc.rejections(before, "writer_stall"), stalls)
                self.assertNotIn("salvaged messages over the offline caps", self.log(relay))

    def test_a_full_queue_is_filed_before_the_packets_that_arrive_after_its_cut(self):
        """A member that stops reading while its partner sends 512 KiB packets is cut with its
        16 MiB queue full, which its offline queue only just takes. The packets that arrive
        after the cut find that queue full and are refused (an error, not an acknowledgement):
        none of the packets acknowledged before the cut is dropped in their favour."""
        relay, metrics_port, binding = self.start_relay()
        a = self.member(relay, binding)
        b = self.member(mc.NarrowWindow(relay, RECEIVE_BUFFER), binding)
        fa, fb = a.pair_with(b)
        before = mc.scrape(metrics_port)
        payloads = [b"\x02" + os.urandom(BIG_PAYLOAD_BYTES - 1) for _ in range(BIG_PACKETS)]
        ws = a.client.ws
        out = b"".join(h.WebSocketClient.frame_bytes(h.WebSocketClient.OP_BINARY,
                                                     mc.relay_frame(fa["circuit"], fa["key"], p)) for p in payloads)
        received, frames = bytearray(ws.buffer), []
        ws.sock.setblocking(False)
        deadline = time.monotonic() + 60
        while len(frames) < BIG_PACKETS:
            self.assertLess(time.monotonic(), deadline, "answers so far: %d" % len(frames))
            readable, writable, _ = select.select([ws.sock], [ws.sock] if out else [], [], 0.1)
            if writable:
                try:
                    out = out[ws.sock.send(out[:65536]):]
                except BlockingIOError:
                    pass
            if readable:
                chunk = ws.sock.recv(65536)
                self.assertTrue(chunk, "the sender was disconnected")
                received += chunk
                frames += [mc.parse_control(payload) for opcode, payload in h.take_server_frames(received)]
        ws.sock.setblocking(True)
        acked = [f["id"] for v, f in frames if v == mc.MESSAGE_ACK]
        errors = [f for v, f in frames if v == mc.ERROR]
        self.assertEqual(len(acked) + len(errors), BIG_PACKETS, frames)
        self.assertTrue(all(e["message"].startswith("Offline queue full") for e in errors), errors)

        # B's next connection gets them at its publish, or those filed after it at its first ask.
        b2 = self.member(relay, binding, b.identity)
        b2.send(mc.circuit_ask(a.ik, mc.Ephemeral(), mc.knock_bytes(), resume=fb["circuit"]))
        delivered = b2.delivered + b2.deliveries_before_resumed(BIG_PACKETS)
        after = mc.scrape(metrics_port)
        self.assertGreaterEqual(mc.rejections(after, "slow_consumer") - mc.rejections(before, "slow_consumer"), 1)
        got = [p[1:17].hex() for p in delivered]
        self.assertEqual(got, acked, "%d acknowledged packets missing (%d acknowledged, %d delivered)" %
                         (len(set(acked) - set(got)), len(acked), len(got)))
        self.assertTrue(delivered == payloads[:len(acked)], "a delivered payload differs from the one sent")
        self.assertGreater(len(errors), 0, "the offline queue took every packet")
        self.assertEqual(mc.rejections(after, "queue_overflow") - mc.rejections(before, "queue_overflow"),
                         len(errors))

    def test_a_member_cut_while_its_packet_waits_for_a_slow_partner_is_salvaged_at_once(self):
        """T sends 2 MiB packets to a partner P that reads at 50 KB/s, until one of them waits
        for room in P's queue (which P takes some 40 s to make); then T's connection is reset.
        The packets a third member Q sends T right after are filed for T at once, each behind
        what T's queue held, not 3 s apart while T's close waits for that packet: T's next
        connection gets every one once, in order. T's waiting packet was never acknowledged."""
        relay, metrics_port, binding = self.start_relay()
        t, p, q = self.member(relay, binding), self.member(relay, binding), self.member(relay, binding)
        ft, _ = t.pair_with(p)
        fq, tq = q.pair_with(t)
        reader = sl.PacedReader(p.client.ws)
        stop_reading, _ = keep_stepping(self, lambda: reader.step(PHONE_RATE))
        photos = [b"\x02" + os.urandom(PHOTO_BYTES - 1) for _ in range(PHOTO_PACKETS)]
        sender = sl.Sender(t.client.ws, sl.relay_frames(ft, photos))
        until = time.monotonic() + 3
        while time.monotonic() < until:
            sender.step()
            time.sleep(0.01)
        self.assertLess(len(sender.acked), PHOTO_PACKETS, "no packet of T waits for room")

        reset(t, ft)
        late = [b"\x02" + os.urandom(199) for _ in range(LATE_PACKETS)]
        for payload in late:
            q.send(mc.relay_frame(fq["circuit"], fq["key"], payload))
        self.assertEqual([q.expect(mc.MESSAGE_ACK, timeout=30)["id"] for _ in late], [sl.payload_id(x) for x in late])
        self.assertTrue(relay.server.wait_for_output("unsent messages of a closed connection", 5),
                        "T's queue was not salvaged: " + self.log(relay)[-2000:])

        t2 = self.member(relay, binding, t.identity)
        t2.send(mc.circuit_ask(q.ik, mc.Ephemeral(), mc.knock_bytes(), resume=tq["circuit"]))
        got = t2.delivered + t2.deliveries_before_resumed(LATE_PACKETS)
        self.assertEqual([sl.payload_id(x) for x in got], [sl.payload_id(x) for x in late])
        self.assertTrue(got == late, "a delivered payload differs from the one sent")
        self.assertEqual(stop_reading(), [])

    def test_frames_on_the_way_go_ahead_of_the_queue_to_a_newer_connection(self):
        """A member's old connection A reads nothing while its partner's packets pile up for it;
        its identity's newer connection B has asked (so the salvage hands stored items to it)
        and reads at a phone's pace behind a flood. When A is reset, the frames written to A's
        socket that it never acknowledged are filed at once, not after B has read the rest, and
        B gets every packet once, those first: they were sent first."""
        relay, metrics_port, binding = self.start_relay()
        p = self.member(relay, binding)
        a = self.member(mc.NarrowWindow(relay, RECEIVE_BUFFER), binding)
        f = self.member(relay, binding)
        fp, fa = p.pair_with(a)
        b = self.member(relay, binding, a.identity)
        ff, _ = f.pair_with(b)
        reader = sl.PacedReader(b.client.ws)
        flood = sl.Sender(f.client.ws, sl.relay_frames(ff, [b"\x02" + os.urandom(8191) for _ in range(3000)]))
        handed, fast = [], threading.Event()

        def read_behind_the_flood():
            if fast.is_set():
                flood.out = flood.out[:0]
            flood.step()
            for opcode, payload in reader.step(None if fast.is_set() else PHONE_RATE):
                if payload[:1] == b"\x03":
                    handed.append(mc.parse_control(payload))

        stop_reading, failures = keep_stepping(self, read_behind_the_flood)
        time.sleep(1)  # B's queue is full of the flood by now
        payloads = [b"\x02" + os.urandom(PAYLOAD_BYTES - 1) for _ in range(HANDED_OVER)]
        for x in payloads:
            p.send(mc.relay_frame(fp["circuit"], fp["key"], x))
        self.assertEqual([p.expect(mc.MESSAGE_ACK, timeout=10)["id"] for _ in payloads],
                         [sl.payload_id(x) for x in payloads])

        reset(a, fa)
        self.assertTrue(relay.server.wait_for_output("that its client did not receive", LINGER_BOUND),
                        "the frames on A's socket wait for B's delivery: " + self.log(relay)[-2000:])
        fast.set()
        until = time.monotonic() + 60
        while len(handed) < HANDED_OVER and not failures and time.monotonic() < until:
            time.sleep(0.05)
        self.assertEqual(stop_reading(), [])
        self.assertTrue(all(v == mc.SEALED_DELIVERY for v, _ in handed), handed)
        got = [fields["bytes"] for _, fields in handed]
        self.assertEqual([sl.payload_id(x) for x in got], [sl.payload_id(x) for x in payloads])
        self.assertTrue(got == payloads, "a delivered payload differs from the one sent")

if __name__ == "__main__":
    unittest.main()

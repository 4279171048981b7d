"""The scenario of the notice tests (test_reading_through_notices_*.py, one per transport, so that
the two runs are separate CTest tests that may run side by side).

Two partners flood a client with 8 KiB relay packets while the client reads its socket at a
steady 1 MB/s, so the relay's queue for it stays full of their packets. Meanwhile other members
act on the client's circuits, each action a notice the relay owes the client: a member it asked
for asks back (the pair is made on the client's waiting ask: CircuitCreatedV3), that member then
closes the pair (CircuitClosed), and a third member resumes its pair with the client from a new
connection (CircuitResumed). The client holds its reading for a moment before each action, so
the notice finds its queue full. It sends a small relay packet every 200 ms. The relay must serve
it throughout: each notice arrives, every packet is acknowledged, and it stays connected."""

import os
import select
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402
import reading_under_flood as flood  # noqa: E402

WS = h.WebSocketClient
FLOOD_SECONDS = 10.0
PACKET_EVERY = 0.2
HOLD_BEFORE = 0.3            # the client's pause in reading around each action
HOLD_AFTER = 0.05
ACTIONS_AT = ((2.5, "ask back"), (5.0, "close pair"), (7.5, "resume"))  # seconds into the flood
DRAIN_SECONDS = 30.0
QUIET = 0.5


class NoticesUnderFlood(mc.TransportScenario):
    """The test; the test file's class says which transport."""

    relay_toml = flood.NO_THROTTLING

    def test_notices_reach_a_client_reading_under_a_flood(self):
        relay, binding, metrics_port = self.start_relay()
        client = self.member(relay, binding)
        partners = [self.member(relay, binding) for _ in range(2)]
        asked, resumer = self.member(relay, binding), self.member(relay, binding)
        to_partners = [client.pair_with(p) for p in partners]
        mine_with_resumer, resumers = client.pair_with(resumer)
        # The client's ask waits for `asked`, who sees the knock; the resumer's identity comes
        # back on a second connection that will resume its pair.
        client.send(mc.circuit_ask(asked.ik, mc.Ephemeral(), mc.knock_bytes()))
        asked.expect(mc.SEALED_DELIVERY)
        resumer_again = self.member(relay, binding, resumer.identity)
        before = mc.scrape(metrics_port)

        floods = [[WS.frame_bytes(WS.OP_BINARY, mc.relay_frame(theirs["circuit"], theirs["key"],
                                                               os.urandom(flood.FLOOD_PAYLOAD)))
                   for _ in range(16)] for _, theirs in to_partners]
        c = flood.Side(client.client.ws)
        ps = [flood.Side(p.client.ws) for p in partners]
        mine = to_partners[0][0]

        sent = set()
        acked = set()
        notices = []
        unexpected = []
        flood_read = [0]
        answers = {}  # what the acting members got back

        def client_frames(frames):
            for opcode, payload in frames:
                if opcode == WS.OP_BINARY and payload[:1] == b"\x02":
                    flood_read[0] += 1
                elif opcode == WS.OP_BINARY and payload[:5] == flood.keepalive(0)[:5]:
                    c.queue(flood.pong_to(payload))
                elif opcode == WS.OP_BINARY and payload[:1] == b"\x03":
                    variant, fields = mc.parse_control(payload)
                    if variant == mc.MESSAGE_ACK:
                        acked.add(int(fields["id"][:8], 16))
                    elif variant in (mc.CIRCUIT_CREATED_V3, mc.CIRCUIT_CLOSED, mc.CIRCUIT_RESUMED):
                        notices.append((variant, fields))
                    else:
                        unexpected.append(("control", variant, fields))
                elif opcode == WS.OP_CLOSE:
                    raise AssertionError("the relay closed the client: %r" % payload)
                else:
                    unexpected.append((opcode, payload[:32]))

        def partner_frames(side, frames):
            for opcode, payload in frames:
                if opcode == WS.OP_BINARY and payload[:5] == flood.keepalive(0)[:5]:
                    side.queue(flood.pong_to(payload))
                elif opcode == WS.OP_CLOSE:
                    raise AssertionError("the relay closed a partner: %r" % payload)

        def act(kind):
            if kind == "ask back":
                asked.send(mc.circuit_ask(client.ik, mc.Ephemeral(), mc.knock_bytes()))
                answers[kind] = asked.expect(mc.CIRCUIT_CREATED_V3)
            elif kind == "close pair":
                asked.send(mc.close_pair(answers["ask back"]["circuit"]))
            else:
                resumer_again.send(mc.circuit_ask(client.ik, mc.Ephemeral(), mc.knock_bytes(), resumers["circuit"]))
                answers[kind] = resumer_again.expect(mc.CIRCUIT_RESUMED)

        start = time.monotonic()
        pace = flood.Pace(c, start)
        end = start + FLOOD_SECONDS
        next_packet, last_frame = start, start
        actions = list(ACTIONS_AT)
        flooding = True
        while True:
            now = time.monotonic()
            if flooding and now >= end:
                flooding = False
                for p in ps:
                    p.out.clear()
            if not flooding and ((len(acked) == len(sent) and len(notices) == len(ACTIONS_AT) and
                                  now - last_frame > QUIET) or now >= end + DRAIN_SECONDS):
                break
            if flooding:
                while now >= next_packet:
                    n = len(sent)
                    c.queue(mc.relay_frame(mine["circuit"], mine["key"], flood.packet_payload(n)))
                    sent.add(n)
                    next_packet += PACKET_EVERY
                # The client takes nothing from its socket for a moment before each action, so
                # that the notice finds its queue full, not in the moment after a write.
                if actions and now - start >= actions[0][0] - HOLD_BEFORE:
                    pace.hold_until = start + actions[0][0] + HOLD_AFTER
                if actions and now - start >= actions[0][0]:
                    act(actions.pop(0)[1])
                for p, frames in zip(ps, floods):
                    if not p.wants_write():
                        for frame in frames:
                            p.out += frame
            c.flush()
            for p in ps:
                p.flush()
            frames = pace.read(now, flooding)
            client_frames(frames)
            if frames:
                last_frame = now
            for p in ps:
                partner_frames(p, p.read(1 << 20)[1])
            select.select([p.sock for p in ps], [s.sock for s in [c] + ps if s.wants_write()], [],
                          0.01 if flooding else 0.001)

        created = answers["ask back"]
        made_key = notices[0][1].get("key", b"") if notices else b""
        self.assertEqual(len(made_key), 32)
        self.assertEqual(notices, [
            # The pair made on the client's waiting ask: the client is side 0, its circuit the
            # one the asking member was told is its peer's.
            (mc.CIRCUIT_CREATED_V3, {"circuit": created["peer"], "key": made_key,
                                     "peer": created["circuit"], "side": 0}),
            (mc.CIRCUIT_CLOSED, {"circuit": created["peer"], "reason": 0}),
            # The client asked first (member A): the resuming member B's flag is 0, the client's
            # the inverse, and the circuits and key are those of the pair's creation.
            (mc.CIRCUIT_RESUMED, {"circuit": mine_with_resumer["circuit"], "key": mine_with_resumer["key"],
                                  "peer": resumers["circuit"], "side": 1}),
        ])
        self.assertEqual(answers["resume"], {"circuit": resumers["circuit"], "key": resumers["key"],
                                             "peer": mine_with_resumer["circuit"], "side": 0})
        self.assertEqual(sorted(acked), sorted(sent))
        self.assertEqual(unexpected, [])
        # The flood did keep the client busy: about a megabyte a second of 8 KiB packets.
        self.assertGreater(flood_read[0] * flood.FLOOD_PAYLOAD, flood.READ_RATE * FLOOD_SECONDS * 0.7)

        # Still connected, and never taken for a slow or dead peer.
        c.sock.setblocking(True)
        c.sock.settimeout(5.0)
        client.client.ws.buffer = bytes(c.buffer)
        last_packet = b"\x02" + bytes(16) + b"after the flood".ljust(flood.PACKET_PAYLOAD - 17)
        client.send(mc.relay_frame(mine["circuit"], mine["key"], last_packet))
        self.assertEqual(client.expect(mc.MESSAGE_ACK)["id"], bytes(16).hex())
        after = mc.scrape(metrics_port)
        for reason in ("slow_consumer", "writer_stall"):
            self.assertEqual(mc.rejections(after, reason) - mc.rejections(before, reason), 0, reason)

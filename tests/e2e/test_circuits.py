"""End to end: circuit asks, pairing, resume, re-ask, ClosePair and the control refusals of a
plaintext development relay, driven by clients that sign with real Ed25519 keys. Every
CircuitCreatedV3 is compared byte for byte with a layout built here."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402


def created_layout(fields, side, peer_identity, eph_a, eph_b):
    """The CircuitCreatedV3 frame a member must receive, with its ids and key as received."""
    body = fields["circuit"] + mc.bstr(fields["key"]) + fields["peer"] + bytes([side])
    body += peer_identity.peer_bundle_bytes()
    body += mc.bstr(eph_a.key) + mc.bstr(eph_b.key) + mc.bstr(eph_a.kem) + mc.bstr(eph_b.kem)
    body += mc.bstr(eph_a.sig) + mc.bstr(eph_b.sig)
    return mc.control(mc.CIRCUIT_CREATED_V3, body)


class CircuitTestBase(mc.DevRelayTestCase):
    def pair(self, a, b):
        """Mutual asks: a first (member A, side 0), then b. Returns (fields_a, frame_a,
        fields_b, frame_b, eph_a, eph_b)."""
        eph_a, eph_b = mc.Ephemeral(), mc.Ephemeral()
        knock = mc.knock_bytes(b"for-b")
        a.send(mc.circuit_ask(b.ik, eph_a, knock))
        self.assertEqual(b.expect(mc.SEALED_DELIVERY)["bytes"], knock)  # delivered live
        b.send(mc.circuit_ask(a.ik, eph_b, mc.knock_bytes()))
        frame_a = a.client.recv_control()
        frame_b = b.client.recv_control()
        _, fa = mc.parse_control(frame_a)
        _, fb = mc.parse_control(frame_b)
        return fa, frame_a, fb, frame_b, eph_a, eph_b


class CircuitAskTest(CircuitTestBase):
    def test_mutual_asks_create_one_pair(self):
        a, b = self.member(), self.member()
        fa, frame_a, fb, frame_b, eph_a, eph_b = self.pair(a, b)
        self.assertEqual(frame_a, created_layout(fa, 0, b.identity, eph_a, eph_b))
        self.assertEqual(frame_b, created_layout(fb, 1, a.identity, eph_a, eph_b))
        self.assertEqual(fa["peer"], fb["circuit"])
        self.assertEqual(fb["peer"], fa["circuit"])
        self.assertNotEqual(fa["key"], fb["key"])
        self.assertEqual(len(fa["key"]), 32)
        # Fields 6 to 11 are the same bytes in both messages.
        tail = 2 * (8 + 32) + 2 * (8 + 1184) + 2 * (8 + 64)
        self.assertEqual(frame_a[-tail:], frame_b[-tail:])
        a.expect_silence()
        b.expect_silence()

    def test_knock_waits_for_an_offline_target_and_arrives_at_its_publish(self):
        a = self.member()
        target = mc.Identity()
        knock = mc.knock_bytes(b"stored")
        a.send(mc.circuit_ask(target.ik, mc.Ephemeral(), knock))
        a.expect_silence(0.3)
        t = self.member(target)
        self.assertEqual(t.delivered, [knock])
        t.expect_silence()

    def test_resume_on_a_new_connection(self):
        a, b = self.member(), self.member()
        fa, _, fb, _, _, _ = self.pair(a, b)
        a.close()
        a2 = self.member(a.identity)
        a2.send(mc.circuit_ask(b.ik, mc.Ephemeral(), mc.knock_bytes(), resume=fa["circuit"]))
        mine = a2.expect(mc.CIRCUIT_RESUMED)
        self.assertEqual(mine, {"circuit": fa["circuit"], "key": fa["key"], "peer": fb["circuit"], "side": 1})
        theirs = b.expect(mc.CIRCUIT_RESUMED)
        self.assertEqual(theirs, {"circuit": fb["circuit"], "key": fb["key"], "peer": fa["circuit"], "side": 0})
        # The resumed side routes: a packet from the new connection reaches b.
        a2.send(mc.relay_frame(fa["circuit"], fa["key"], b"after resume"))
        got = mc.parse_relay(b.client.recv_relay())
        self.assertEqual(got["payload"], b"after resume")
        self.assertEqual(got["tag"], mc.relay_tag(fb["key"], fb["circuit"], b"after resume"))

    def test_reask_without_resume_ends_the_pair(self):
        a, b = self.member(), self.member()
        fa, _, fb, _, _, _ = self.pair(a, b)
        knock = mc.knock_bytes(b"again")
        a.send(mc.circuit_ask(b.ik, mc.Ephemeral(), knock))
        self.assertEqual(b.expect(mc.CIRCUIT_CLOSED), {"circuit": fb["circuit"], "reason": 0})
        self.assertEqual(b.expect(mc.SEALED_DELIVERY)["bytes"], knock)
        a.expect_silence()
        # The old side is gone.
        a.send(mc.relay_frame(fa["circuit"], fa["key"], b"x"))
        self.assertEqual(a.expect(mc.ERROR), {"code": 3, "message": "Circuit not found: " + fa["circuit"].hex()})

    def test_close_pair_naming_either_side(self):
        for name_peer_side in (False, True):
            a, b = self.member(), self.member()
            fa, _, fb, _, _, _ = self.pair(a, b)
            a.send(mc.close_pair(fb["circuit"] if name_peer_side else fa["circuit"]))
            self.assertEqual(b.expect(mc.CIRCUIT_CLOSED), {"circuit": fb["circuit"], "reason": 0})
            a.expect_silence(0.3)
            a.send(mc.close_pair(fa["circuit"]))  # already closed: ignored
            a.expect_silence(0.3)
            b.expect_silence(0.3)

    def test_refusal_texts(self):
        m = self.member()
        eph = mc.Ephemeral()
        ok_ask = dict(target=os.urandom(32), key=eph.key, kem=eph.kem, sig=eph.sig, knock=mc.knock_bytes())

        def ask(resume=bytes(16), **over):
            f = dict(ok_ask, **over)
            body = mc.bstr(f["target"]) + mc.bstr(f["key"]) + mc.bstr(f["kem"]) + mc.bstr(f["sig"]) + mc.bstr(f["knock"])
            return mc.control(mc.CIRCUIT_ASK, body + ((b"\x01" + resume) if resume is not None else b"\x00"))

        def bask(**over):
            f = dict(token=os.urandom(32), key=eph.key, kem=eph.kem, sig=eph.sig, padding=bytes(5137))
            f.update(over)
            return mc.control(mc.BLIND_ASK, mc.bstr(f["token"]) + mc.bstr(f["key"]) + mc.bstr(f["kem"]) +
                              mc.bstr(f["sig"]) + mc.bstr(f["padding"]))

        caps = lambda n, size: mc.control(0, b"\x00" + struct.pack("<Q", 0) + struct.pack("<Q", n) +
                                          b"".join(mc.bstr(b"c" * size) for _ in range(n)))
        cases = [
            (caps(33, 1), "too many or too long capabilities"),
            (caps(1, 65), "too many or too long capabilities"),
            (mc.control(2, mc.bstr(b"t") + b"\x00"), "CreateCircuit is not supported in protocol v2; use CircuitAsk"),
            (mc.control(11, mc.bstr(b"id") + struct.pack("<Q", 1) + bytes(16)),
             "receipts travel end-to-end; control receipts are not accepted"),
            (mc.control(12, mc.bstr(b"id") + struct.pack("<Q", 1) + bytes(16)),
             "receipts travel end-to-end; control receipts are not accepted"),
            (ask(resume=None, target=b"short"), "resume_circuit must be present (all-zero for none)"),
            (ask(target=b"x" * 31), "target_identity must be 32 bytes"),
            (ask(key=b"x" * 33), "ephemeral_key must be 32 bytes"),
            (ask(kem=b"x" * 1183), "kem_ephemeral_pk must be 1184 bytes"),
            (ask(sig=b"x" * 63), "ephemeral_sig must be 64 bytes"),
            (ask(knock=b"\x02" + bytes(5119)), "knock must be a fixed-size sealed payload"),
            (ask(knock=b"\x03" + bytes(5118)), "knock must be a fixed-size sealed payload"),
            (bask(token=b"t" * 31), "pair_token must be 32 bytes"),
            (bask(key=b"k"), "ephemeral_key must be 32 bytes"),
            (bask(kem=b"k" * 1185), "kem_ephemeral_pk must be 1184 bytes"),
            (bask(sig=b"s" * 65), "ephemeral_sig must be 64 bytes"),
            (bask(padding=bytes(5136)), "blinded ask has the wrong padding"),
            (bask(padding=bytes(5136) + b"\x01"), "blinded ask padding must be zero"),
        ]
        for frame, text in cases:
            with self.subTest(text=text, size=len(frame)):
                m.send(frame)
                self.assertEqual(m.expect(mc.ERROR), {"code": 0, "message": text})
        # 32 capabilities of 64 bytes pass and, like replies and acks from a client, get no answer.
        m.send(caps(32, 64))
        m.send(mc.control(mc.MESSAGE_ACK, mc.bstr(b"a") + mc.bstr(b"") + mc.bstr(b"") + struct.pack("<Q", 0)))
        m.send(mc.control(mc.BLIND_ASK_BUSY, mc.bstr(bytes(32))))
        m.expect_silence()

    def test_self_ask_and_unpublished_asks(self):
        m = self.member()
        m.send(mc.circuit_ask(m.ik, mc.Ephemeral(), mc.knock_bytes()))
        self.assertEqual(m.expect(mc.ERROR), {"code": 0, "message": "cannot ask for a circuit with yourself"})
        c = mc.Client(self.relay)
        self.addCleanup(c.close)
        before = mc.scrape(self.metrics_port).get("morvi_blind_asks_refused_unproven_total", 0.0)
        c.send_binary(mc.circuit_ask(os.urandom(32), mc.Ephemeral(), mc.knock_bytes()))
        self.assertEqual(mc.parse_control(c.recv_control()), (mc.ERROR, {"code": 5, "message": "publish a key bundle first"}))
        # A blinded ask without identity gets code 5 even with a wrong size.
        c.send_binary(mc.blind_ask(b"short", mc.Ephemeral()))
        self.assertEqual(mc.parse_control(c.recv_control()), (mc.ERROR, {"code": 5, "message": "publish a key bundle first"}))
        after = mc.scrape(self.metrics_port)["morvi_blind_asks_refused_unproven_total"]
        self.assertEqual(after - before, 1)


class AskLimitsTest(CircuitTestBase):
    # One pending circuit ask per connection; loopback clients share one keyed source, whose
    # pair cap with max_circuits = 100 is 2 memberships: one pair between two of its clients.
    extra_server_toml = "max_pending_per_connection = 1\nmax_circuits = 100\n"

    def test_ask_window_refuses_a_second_target(self):
        m = self.member()
        before = mc.rejections(mc.scrape(self.metrics_port), "pending_targets")
        first = os.urandom(32)
        m.send(mc.circuit_ask(first, mc.Ephemeral(), mc.knock_bytes()))
        m.send(mc.circuit_ask(os.urandom(32), mc.Ephemeral(), mc.knock_bytes()))
        self.assertEqual(m.expect(mc.ERROR),
                         {"code": 2, "message": "Too many pending circuit requests; try again later"})
        m.send(mc.circuit_ask(first, mc.Ephemeral(), mc.knock_bytes()))  # the same target: not refused
        m.expect_silence()
        self.assertEqual(mc.rejections(mc.scrape(self.metrics_port), "pending_targets") - before, 1)

    def test_circuit_cap_per_source(self):
        a, b, c, d = self.member(), self.member(), self.member(), self.member()
        self.pair(a, b)
        before = mc.rejections(mc.scrape(self.metrics_port), "circuit_cap")
        c.send(mc.circuit_ask(d.ik, mc.Ephemeral(), mc.knock_bytes()))
        d.expect(mc.SEALED_DELIVERY)
        d.send(mc.circuit_ask(c.ik, mc.Ephemeral(), mc.knock_bytes()))
        self.assertEqual(d.expect(mc.ERROR), {"code": 2, "message": "Too many circuits; try again later"})
        c.expect_silence(0.3)
        self.assertEqual(mc.rejections(mc.scrape(self.metrics_port), "circuit_cap") - before, 1)


class KnockQuotaTest(CircuitTestBase):
    # Default limits, and a relay of its own so that no other test's knocks share the loopback
    # source's knock share. An identity may knock 100 times per day; a connection holds at most
    # 32 new targets in its ask window, so the identity spends its quota over four connections,
    # one after the other.
    KNOCK_QUOTA = 100
    ASK_WINDOW = 32

    def answered_barrier(self, m):
        """A connection's frames are handled in order and a self-ask is always answered, so
        this answer, arriving first, shows every earlier ask was handled without a reply."""
        m.send(mc.circuit_ask(m.ik, mc.Ephemeral(), mc.knock_bytes()))
        self.assertEqual(m.expect(mc.ERROR), {"code": 0, "message": "cannot ask for a circuit with yourself"})

    def quota_refusals(self):
        return mc.rejections(mc.scrape(self.metrics_port), "knock_quota")

    def test_the_101st_knock_of_an_identity_is_dropped_silently_and_counted(self):
        asker = mc.Identity()
        targets = [mc.Identity() for _ in range(self.KNOCK_QUOTA + 2)]  # all offline for now
        knocks = [mc.knock_bytes(b"quota-%03d" % i) for i in range(len(targets))]
        before = self.quota_refusals()

        m = None
        for i in range(self.KNOCK_QUOTA):
            if i % self.ASK_WINDOW == 0:
                if m is not None:
                    self.answered_barrier(m)
                    m.leave()
                m = self.member(asker)
            m.send(mc.circuit_ask(targets[i].ik, mc.Ephemeral(), knocks[i]))
        self.answered_barrier(m)
        self.assertEqual(self.quota_refusals(), before)

        # Past the quota: no reply to the asker, one "knock_quota" per new target asked.
        for n, i in enumerate(range(self.KNOCK_QUOTA, len(targets)), 1):
            m.send(mc.circuit_ask(targets[i].ik, mc.Ephemeral(), knocks[i]))
            self.answered_barrier(m)
            self.assertEqual(self.quota_refusals() - before, n)
        # Asking a refused target again sends its knock neither now nor later, and is not
        # weighed against the quota again.
        m.send(mc.circuit_ask(targets[self.KNOCK_QUOTA].ik, mc.Ephemeral(), mc.knock_bytes(b"re-ask")))
        self.answered_barrier(m)
        self.assertEqual(self.quota_refusals() - before, 2)
        m.leave()

        # Each target publishes: the first 100 find their knock waiting, the last two nothing.
        for i, target in enumerate(targets):
            with self.subTest(knock=i + 1):
                t = mc.Member(self.relay, self.binding, target)
                try:
                    self.assertEqual(t.delivered, [knocks[i]] if i < self.KNOCK_QUOTA else [])
                finally:
                    t.leave()
        self.assertEqual(self.quota_refusals() - before, 2)


if __name__ == "__main__":
    unittest.main()

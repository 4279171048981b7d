"""End to end: blinded pairing on a plaintext development relay: two holders of one pair
token form a pair without naming each other, a third asker is told the token is busy, a slot
that re-asks its spent token ends the pair, a member back on a new connection ends its old
blinded pairs at its first ask, the ask window's token bucket refuses bursts, and a pair whose
members leave one after the other ends with the second."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402
from test_circuits import created_layout  # noqa: E402


class BlindAskTest(mc.DevRelayTestCase):
    extra_server_toml = "blind_ask_burst = 2\nblind_ask_refill_per_sec = 1\n"

    def metric(self, name):
        return mc.scrape(self.metrics_port).get(name, 0.0)

    def blind_pair(self, token=None):
        token = token or os.urandom(32)
        a, b = self.member(), self.member()
        eph_a, eph_b = mc.Ephemeral(), mc.Ephemeral()
        a.send(mc.blind_ask(token, eph_a))
        a.expect_silence(0.2)  # a stored ask gets no answer
        b.send(mc.blind_ask(token, eph_b))
        frame_a, frame_b = a.client.recv_control(), b.client.recv_control()
        return token, a, b, frame_a, frame_b, eph_a, eph_b

    def test_two_holders_of_a_token_pair_up(self):
        accepted, matched = self.metric("morvi_blind_asks_accepted_total"), self.metric("morvi_blind_asks_matched_total")
        token, a, b, frame_a, frame_b, eph_a, eph_b = self.blind_pair()
        _, fa = mc.parse_control(frame_a)
        _, fb = mc.parse_control(frame_b)
        self.assertEqual(frame_a, created_layout(fa, 0, b.identity, eph_a, eph_b))
        self.assertEqual(frame_b, created_layout(fb, 1, a.identity, eph_a, eph_b))
        self.assertEqual((fa["peer"], fb["peer"]), (fb["circuit"], fa["circuit"]))
        self.assertEqual(self.metric("morvi_blind_asks_accepted_total") - accepted, 1)
        self.assertEqual(self.metric("morvi_blind_asks_matched_total") - matched, 1)
        b.send(mc.relay_frame(fb["circuit"], fb["key"], b"blind hello"))
        got = mc.parse_relay(a.client.recv_relay())
        self.assertEqual((got["payload"], got["tag"]),
                         (b"blind hello", mc.relay_tag(fa["key"], fa["circuit"], b"blind hello")))
        b.expect(mc.MESSAGE_ACK)

    def test_a_spent_token_is_busy_and_a_slot_reask_ends_the_pair(self):
        token, a, b, frame_a, frame_b, _, _ = self.blind_pair()
        _, fa = mc.parse_control(frame_a)
        _, fb = mc.parse_control(frame_b)
        busy = self.metric("morvi_blind_asks_busy_total")
        third = self.member()
        eph = mc.Ephemeral()
        third.send(mc.blind_ask(token, eph))
        self.assertEqual(third.expect(mc.BLIND_ASK_BUSY)["bytes"], eph.key)
        a.expect_silence(0.2)
        b.expect_silence(0.2)
        # One of the pair's own connections asks again: busy, and the pair ends for both.
        eph2 = mc.Ephemeral()
        a.send(mc.blind_ask(token, eph2))
        self.assertEqual(a.expect(mc.CIRCUIT_CLOSED), {"circuit": fa["circuit"], "reason": 0})
        self.assertEqual(a.expect(mc.BLIND_ASK_BUSY)["bytes"], eph2.key)
        self.assertEqual(b.expect(mc.CIRCUIT_CLOSED), {"circuit": fb["circuit"], "reason": 0})
        self.assertEqual(self.metric("morvi_blind_asks_busy_total") - busy, 2)

    def test_member_back_on_a_new_connection_ends_its_old_blinded_pair(self):
        _, a, b, frame_a, _, _, _ = self.blind_pair()
        _, fa = mc.parse_control(frame_a)
        ended = self.metric("morvi_blind_rows_ended_at_publish_total")
        b.leave()
        b2 = self.member(b.identity)
        # Until b2 has asked again, a's packets for b are stored, not handed to b2.
        a.send(mc.relay_frame(fa["circuit"], fa["key"], b"kept for b"))
        a.expect(mc.MESSAGE_ACK)
        b2.expect_silence(0.3)
        b2.send(mc.blind_ask(os.urandom(32), mc.Ephemeral()))  # its first ask after publishing
        self.assertEqual(b2.expect(mc.SEALED_DELIVERY)["bytes"], b"kept for b")
        self.assertEqual(a.expect(mc.CIRCUIT_CLOSED), {"circuit": fa["circuit"], "reason": 0})
        b2.expect_silence(0.3)
        self.assertEqual(self.metric("morvi_blind_rows_ended_at_publish_total") - ended, 1)
        a.send(mc.relay_frame(fa["circuit"], fa["key"], b"x"))
        self.assertEqual(a.expect(mc.ERROR)["code"], 3)

    def test_token_bucket(self):
        m = self.member()
        rate, pending = (mc.rejections(mc.scrape(self.metrics_port), r) for r in ("blind_ask_rate", "pending_targets"))
        m.send(mc.blind_ask(os.urandom(32), mc.Ephemeral()))
        m.send(mc.blind_ask(os.urandom(32), mc.Ephemeral()))
        m.send(mc.blind_ask(os.urandom(32), mc.Ephemeral()))
        self.assertEqual(m.expect(mc.ERROR), {"code": 2, "message": "Too many pending circuit requests; try again later"})
        sample = mc.scrape(self.metrics_port)
        self.assertEqual(mc.rejections(sample, "blind_ask_rate") - rate, 1)
        self.assertEqual(mc.rejections(sample, "pending_targets") - pending, 1)
        time.sleep(1.1)
        m.send(mc.blind_ask(os.urandom(32), mc.Ephemeral()))
        m.expect_silence(0.4)


class BlindPairTeardownTest(mc.DevRelayTestCase):
    # A relay of its own, so that its state sweep (at start, then every 60 s) cannot end the
    # pair during the test. Loopback clients share one keyed source, whose pair cap with
    # max_circuits = 100 is 2 memberships: one pair between two of its clients.
    extra_server_toml = "max_circuits = 100\n"

    def metric(self, name):
        return mc.scrape(self.metrics_port).get(name, 0.0)

    def blind_pair(self, a, b):
        token = os.urandom(32)
        a.send(mc.blind_ask(token, mc.Ephemeral()))
        a.expect_silence(0.2)
        b.send(mc.blind_ask(token, mc.Ephemeral()))
        return a.expect(mc.CIRCUIT_CREATED_V3), b.expect(mc.CIRCUIT_CREATED_V3)

    def test_members_leaving_one_after_the_other_end_the_pair(self):
        x, y = self.member(), self.member()
        self.blind_pair(x, y)
        self.assertEqual(self.metric("morvi_circuits_total"), 2)
        ended, cap = self.metric("morvi_blind_rows_ended_at_publish_total"), \
            mc.rejections(mc.scrape(self.metrics_port), "circuit_cap")
        x.leave()
        y.leave()
        for _ in range(40):
            circuits = self.metric("morvi_circuits_total")
            if circuits == 0:
                break
            time.sleep(0.05)
        self.assertEqual(circuits, 0)

        # The pair's shares went with it: a fresh pair from the same source is admitted at once.
        p, q = self.member(), self.member()
        self.blind_pair(p, q)
        self.assertEqual(mc.rejections(mc.scrape(self.metrics_port), "circuit_cap"), cap)

        # A member back on a new connection finds no row left to end at its first ask.
        x2 = self.member(x.identity)
        x2.send(mc.blind_ask(os.urandom(32), mc.Ephemeral()))
        x2.expect_silence(0.3)
        self.assertEqual(self.metric("morvi_blind_rows_ended_at_publish_total"), ended)


if __name__ == "__main__":
    unittest.main()

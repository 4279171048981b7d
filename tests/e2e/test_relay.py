"""End to end: relay packets between the two members of a pair on a plaintext development
relay: the re-tag under the receiver's key (checked with Python's hmac), the acknowledgement
and its id rule, silent drops, the unknown-circuit answer, offline storage with its caps and
delivery at publish, and the hand-over to a member's newer connection."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_client as mc  # noqa: E402

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class RelayTest(mc.DevRelayTestCase):
    def paired(self):
        a, b = self.member(), self.member()
        fa, fb = a.pair_with(b)
        return a, fa, b, fb

    def test_forward_retags_for_the_receiver_and_acks(self):
        a, fa, b, fb = self.paired()
        before = mc.scrape(self.metrics_port)
        payload = b"\x02" + bytes(range(1, 17)) + os.urandom(145)  # 162 bytes, first byte 2
        a.send(mc.relay_frame(fa["circuit"], fa["key"], payload, kind=7, flags=0x81))
        got = mc.parse_relay(b.client.recv_relay())
        self.assertEqual(got, {"circuit": fb["circuit"], "kind": 7, "flags": 0x81,
                               "tag": mc.relay_tag(fb["key"], fb["circuit"], payload), "payload": payload})
        ack = a.expect(mc.MESSAGE_ACK)
        self.assertEqual(ack["id"], bytes(range(1, 17)).hex())
        self.assertEqual((ack["r0"], ack["r1"]), ("", ""))
        # The other way, with a 161-byte payload: the id is a fresh random UUID.
        b.send(mc.relay_frame(fb["circuit"], fb["key"], payload[:161]))
        got = mc.parse_relay(a.client.recv_relay())
        self.assertEqual(got["circuit"], fa["circuit"])
        self.assertEqual(got["tag"], mc.relay_tag(fa["key"], fa["circuit"], payload[:161]))
        self.assertRegex(b.expect(mc.MESSAGE_ACK)["id"], UUID4)
        after = mc.scrape(self.metrics_port)
        self.assertEqual(after["morvi_relay_packets_total"] - before.get("morvi_relay_packets_total", 0), 2)
        self.assertEqual(after["morvi_relay_bytes_total"] - before.get("morvi_relay_bytes_total", 0), 162 + 161)

    def test_bad_tag_and_strangers_are_dropped_silently(self):
        a, fa, b, fb = self.paired()
        payload = b"hello there"
        frame = bytearray(mc.relay_frame(fa["circuit"], fa["key"], payload))
        frame[-1] ^= 0x01  # one bit of the payload
        a.send(bytes(frame))
        a.send(mc.relay_frame(fa["circuit"], fb["key"], payload))  # the peer's key
        stranger = self.member()
        stranger.send(mc.relay_frame(fa["circuit"], fa["key"], payload))
        for m in (a, b, stranger):
            m.expect_silence(0.4)
        # The circuit still works.
        a.send(mc.relay_frame(fa["circuit"], fa["key"], payload))
        self.assertEqual(mc.parse_relay(b.client.recv_relay())["payload"], payload)

    def test_unknown_circuit(self):
        m = self.member()
        circuit = os.urandom(16)
        m.send(mc.relay_frame(circuit, os.urandom(32), b"x"))
        self.assertEqual(m.expect(mc.ERROR), {"code": 3, "message": "Circuit not found: " + circuit.hex()})

    def test_stored_while_away_and_delivered_in_order_once(self):
        a, fa, b, fb = self.paired()
        b.leave()
        payloads = [b"first", b"second " * 20, b"third"]
        for p in payloads:
            a.send(mc.relay_frame(fa["circuit"], fa["key"], p))
            self.assertRegex(a.expect(mc.MESSAGE_ACK)["id"], UUID4)
        b2 = self.member(b.identity)
        self.assertEqual(b2.delivered, payloads)
        # Its first ask (a resume) delivers nothing again.
        b2.send(mc.circuit_ask(a.ik, mc.Ephemeral(), mc.knock_bytes(), resume=fb["circuit"]))
        b2.expect(mc.CIRCUIT_RESUMED)
        a.expect(mc.CIRCUIT_RESUMED)
        b2.expect_silence()

    def test_handed_to_a_newer_connection(self):
        a, fa, b, fb = self.paired()
        b.leave()
        b2 = self.member(b.identity)
        self.assertEqual(b2.delivered, [])
        a.send(mc.relay_frame(fa["circuit"], fa["key"], b"handed over"))
        self.assertEqual(b2.expect(mc.SEALED_DELIVERY)["bytes"], b"handed over")
        self.assertEqual(a.expect(mc.MESSAGE_ACK)["id"].count("-"), 4)


class OfflineCapsTest(mc.DevRelayTestCase):
    def test_the_1001st_stored_packet_is_refused(self):
        a = mc.Member(self.relay, self.binding)
        b = mc.Member(self.relay, self.binding)
        self.addCleanup(a.close)
        fa, _ = a.pair_with(b)
        b.leave()
        before = mc.rejections(mc.scrape(self.metrics_port), "queue_overflow")
        for batch in range(10):  # a connection's queue holds 256 items: read the acks as they come
            for i in range(batch * 100, batch * 100 + 100):
                a.send(mc.relay_frame(fa["circuit"], fa["key"], b"m%04d" % i))
            for i in range(100):
                a.expect(mc.MESSAGE_ACK)
        payload = b"\x02" + bytes.fromhex("abcdef0123456789" * 2) + bytes(145)
        a.send(mc.relay_frame(fa["circuit"], fa["key"], payload))
        self.assertEqual(a.expect(mc.ERROR), {"code": 2, "message": "Offline queue full; message abcdef01 not stored"})
        self.assertEqual(mc.rejections(mc.scrape(self.metrics_port), "queue_overflow") - before, 1)
        b2 = mc.Member(self.relay, self.binding, b.identity)
        self.addCleanup(b2.close)
        self.assertEqual(b2.delivered, [b"m%04d" % i for i in range(1000)])


if __name__ == "__main__":
    unittest.main()

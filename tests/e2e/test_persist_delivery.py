"""The encrypted offline-queue file across a real restart: relay packets and knocks stored for
identities that went offline (or never came), the server stopped with SIGTERM (the final
save) and started again with the same config, and every item delivered exactly once, byte for
byte, when its identity publishes. Also: more restored knocks than one source's share of the
knock budget all survive the restore.

The key lives on /dev/shm (tmpfs), the queue file under the system's temporary folder."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402
from test_persist import SHM, PersistDir  # noqa: E402

KNOCK_BYTES = 5120  # the fixed size of a sealed knock (type byte 3 and 5119 bytes)


class Endpoint:
    """What morvi_client.Member needs of a relay, connecting from a chosen loopback address
    (each IPv4 address is a traffic source of its own)."""

    def __init__(self, relay, source_ip="127.0.0.1"):
        self.port = relay.port
        self.dev_origin = "ws://127.0.0.1:%d" % relay.port
        self.source_ip = source_ip

    def websocket(self, timeout=5.0):
        return h.WebSocketClient.connect("127.0.0.1", self.port, "/ws", timeout, source_address=(self.source_ip, 0))


@unittest.skipUnless(os.path.isdir(SHM), "needs /dev/shm")
class DeliveryAcrossRestart(h.RelayTestCase):
    def relay(self, extra_queue_toml=""):
        r = PersistDir(extra_queue_toml=extra_queue_toml)
        self.addCleanup(r.close)
        self.start(r)
        return r

    def start(self, r):
        server = r.start()
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        return server

    def member(self, r, identity=None, source_ip="127.0.0.1"):
        m = mc.Member(Endpoint(r, source_ip), mc.plaintext_binding("ws://127.0.0.1:%d" % r.port), identity)
        self.addCleanup(m.close)
        return m

    def sigterm(self, r):
        self.assertEqual(r.stop(), 0, r.server.text())
        self.assertIn("SIGTERM: offline queue saved", r.server.text())

    def restart(self, r, restored):
        server = self.start(r)
        self.assertIn("Restored %d queued items from the encrypted queue file" % restored, server.text())

    def test_packets_and_knocks_come_back_once_after_sigterm(self):
        r = self.relay()
        a, b = self.member(r), self.member(r)
        fa, _ = a.pair_with(b)
        b.leave()
        # Three packets for b while it is away, then a knock for it from another identity.
        payloads = [b"first", os.urandom(1200), b"\x02" + bytes(range(1, 17)) + os.urandom(145)]
        for p in payloads:
            a.send(mc.relay_frame(fa["circuit"], fa["key"], p))
            a.expect(mc.MESSAGE_ACK)
        e = self.member(r)
        knock_b = mc.knock_bytes(b"for b")
        e.send(mc.circuit_ask(b.ik, mc.Ephemeral(), knock_b))
        # Two knocks for an identity that has never connected.
        target = mc.Identity()
        knocks_t = [mc.knock_bytes(b"from a"), mc.knock_bytes(b"from e")]
        # Asks on two connections: each is given time to be stored, so the order is known.
        a.send(mc.circuit_ask(target.ik, mc.Ephemeral(), knocks_t[0]))
        a.expect_silence(0.3)
        e.send(mc.circuit_ask(target.ik, mc.Ephemeral(), knocks_t[1]))
        e.expect_silence(0.3)

        self.sigterm(r)
        saved = sorted(sorted((knock, data) for _, knock, data in records) for _, records in r.read_saved()[2])
        expected = sorted([sorted([(False, p) for p in payloads] + [(True, knock_b)]),
                           sorted((True, k) for k in knocks_t)])
        self.assertEqual(saved, expected, "the final save holds every stored item")

        self.restart(r, 6)
        b2 = self.member(r, b.identity)
        self.assertEqual(b2.delivered, payloads + [knock_b])
        t = self.member(r, target)
        self.assertEqual(t.delivered, knocks_t)
        b2.expect_silence(0.3)
        t.expect_silence(0.3)
        # Delivered once: a later connection of each gets nothing, and neither does the next start.
        b2.close()
        t.close()
        self.assertEqual(self.member(r, b.identity).delivered, [])
        self.assertEqual(self.member(r, target).delivered, [])
        self.sigterm(r)
        self.assertEqual(r.read_saved()[2], [])
        self.restart(r, 0)

    def test_restored_knocks_beyond_one_source_share_all_arrive(self):
        # Budget of 32 knocks: a share of budget / 16 = 10240 bytes, two knocks per source.
        budget = 32 * KNOCK_BYTES
        share = max(budget // 16, 5120)
        per_share = share // KNOCK_BYTES
        self.assertEqual(per_share, 2)
        r = self.relay("knock_budget_bytes = %d\n" % budget)
        target = mc.Identity()
        sources = ["127.0.0.%d" % i for i in (2, 3, 4)]
        knocks = []
        for ip in sources:  # each address fills its own share with knocks of two asking identities
            for i in range(per_share):
                asker = self.member(r, source_ip=ip)
                knock = mc.knock_bytes(("%s/%d" % (ip, i)).encode())
                asker.send(mc.circuit_ask(target.ik, mc.Ephemeral(), knock))
                asker.expect_silence(0.1)
                knocks.append(knock)
        total = len(knocks)
        self.assertGreater(total * KNOCK_BYTES, share)
        # The share holds live: a third knock from one address evicts that address's oldest.
        other = mc.Identity()
        crowded = []
        for i in range(per_share + 1):
            asker = self.member(r, source_ip="127.0.0.5")
            crowded.append(mc.knock_bytes(b"crowded %d" % i))
            asker.send(mc.circuit_ask(other.ik, mc.Ephemeral(), crowded[-1]))
            asker.expect_silence(0.3)  # stored before the next one: the oldest is known

        self.sigterm(r)
        saved = {recipient: sorted(data for _, _, data in records) for recipient, records in r.read_saved()[2]}
        self.assertEqual(sorted(saved.values()), sorted([sorted(knocks), sorted(crowded[1:])]),
                         "all but the evicted one stored before the restart")

        self.restart(r, total + per_share)
        self.assertNotIn("over the offline caps", r.server.text())
        t = self.member(r, target)
        self.assertEqual(sorted(t.delivered), sorted(knocks))
        self.assertEqual(len(t.delivered), total)
        t.expect_silence(0.3)
        t.close()
        self.assertEqual(self.member(r, target).delivered, [])


if __name__ == "__main__":
    unittest.main()

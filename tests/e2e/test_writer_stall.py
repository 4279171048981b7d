"""End to end: a member that stops reading is closed by the relay's writer once the socket has
taken no byte for the writer's 30 s budget ("Peer stopped reading; closing the connection",
counted as "writer_stall"), and what was still queued for it is kept for its identity.

One member of a pair reads nothing from a small receive buffer while its partner sends it more
relay packets than the kernel buffers hold, but fewer than its queue's 256 items and 16 MiB, so
neither the slow-consumer refusal nor any other limit ends the connection first: only the stall
check can."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402

PACKETS = 128               # below the 256 items of a connection's queue
PAYLOAD_BYTES = 64 * 1024   # 8 MiB in all: below a connection's 16 MiB, above what the kernel buffers
RECEIVE_BUFFER = 4096
WRITER_BUDGET = 30.0        # seconds without progress; noticed at the next quarter-budget slice
STALLED = "Peer stopped reading; closing the connection"
SALVAGED = re.compile(r"Re-queueing (\d+) unsent messages of a closed connection")


class WriterStallTest(h.RelayTestCase):
    def test_a_member_that_stops_reading_is_closed_after_the_writer_budget(self):
        metrics_port = h.free_port()
        relay = h.DevRelay(extra_server_toml="rate_limit_bps = 67108864\n",  # no throttling of the sender
                           metrics_toml=mc.metrics_toml(metrics_port),
                           args=("--log-level", "info,morvi_server::signaling=debug"))
        self.addCleanup(relay.close)
        binding = mc.plaintext_binding(relay.dev_origin)
        a = mc.Member(relay, binding)
        self.addCleanup(a.close)
        b = mc.Member(mc.NarrowWindow(relay, RECEIVE_BUFFER), binding)
        self.addCleanup(b.close)
        a.send(mc.circuit_ask(b.ik, mc.Ephemeral(), mc.knock_bytes()))
        b.expect(mc.SEALED_DELIVERY)
        b.send(mc.circuit_ask(a.ik, mc.Ephemeral(), mc.knock_bytes()))
        fa, _ = a.expect(mc.CIRCUIT_CREATED_V3), b.expect(mc.CIRCUIT_CREATED_V3)

        # B reads nothing from here on; every packet is forwarded to its live connection.
        before = mc.scrape(metrics_port)
        for _ in range(PACKETS):
            a.send(mc.relay_frame(fa["circuit"], fa["key"], b"\x02" + os.urandom(PAYLOAD_BYTES - 1)))
        for _ in range(PACKETS):
            a.expect(mc.MESSAGE_ACK, timeout=10)
        sent = time.monotonic()

        # The writer blocked while the packets were still arriving: its last progress lies a
        # little before `sent`, and the stall is noticed at most a slice (7.5 s) after the budget.
        self.assertTrue(relay.server.wait_for_output(STALLED, WRITER_BUDGET + 15), relay.server.text()[-3000:])
        waited = time.monotonic() - sent
        self.assertGreater(waited, WRITER_BUDGET - 5)
        self.assertLess(waited, WRITER_BUDGET + 7.5 + 2)
        self.assertTrue(relay.server.wait_for_output("unsent messages of a closed connection", 10))

        after = mc.scrape(metrics_port)
        self.assertEqual(mc.rejections(after, "writer_stall") - mc.rejections(before, "writer_stall"), 1)
        for reason in ("slow_consumer", "global_outbound", "outbound_shed", "buffer_shed", "idle_timeout"):
            self.assertEqual(mc.rejections(after, reason) - mc.rejections(before, reason), 0, reason)
        self.assertEqual(after["morvi_connections_total"], 1)  # A stays
        salvaged = [int(n) for n in SALVAGED.findall(relay.server.text())]
        self.assertEqual(len(salvaged), 1, salvaged)
        self.assertGreaterEqual(salvaged[0], 1)


if __name__ == "__main__":
    unittest.main()

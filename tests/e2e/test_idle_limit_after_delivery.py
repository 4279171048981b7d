"""End to end over plaintext: with the shortest idle limit (connection_timeout_secs = 60), a client
that reads a long offline backlog at 80 KB/s and sends a keepalive Ping every 10 s is never
closed as idle. The relay delivers the backlog inside the handler of the client's publish and
reads nothing of the client until that handler ends (about 100 s here): the client's Pings wait
in its socket meanwhile, and what they say must count once read, not the time of the publish.
The client reads slowly until the delivery's handler has surely ended, then as fast as it can:
every stored item arrives once, in store order.

The test takes about two minutes: the idle limit cannot be set below 60 s."""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402
import slow_link  # noqa: E402

STORED = 800
READ_RATE = 80_000
PING_EVERY = 10.0
# The delivery's handler ends once the last item has a place in the client's queue: with 256
# places and what the sockets hold, when the client has read about 270 fewer than all. It reads
# slowly until this many are left (some 8 s later), then fast.
SLOW_UNTIL_LEFT = 230
SLOW_FOR_AT_MOST = 180.0


class IdleLimitAfterDelivery(mc.TransportScenario, h.RelayTestCase):
    relay_toml = slow_link.NO_THROTTLING + "connection_timeout_secs = 60\n"

    def test_a_client_reading_a_long_delivery_and_pinging_is_not_idle(self):
        relay, binding, metrics_port = self.start_relay()
        b, stored = slow_link.stored_backlog(self, relay, binding, STORED)
        before = mc.scrape(metrics_port)

        client = mc.published_client(relay, binding, b.identity)
        self.addCleanup(client.close)
        delivery = slow_link.Delivery(client)
        next_ping = time.monotonic()
        until = time.monotonic() + SLOW_FOR_AT_MOST
        while len(delivery.items) < STORED - SLOW_UNTIL_LEFT and time.monotonic() < until:
            if time.monotonic() >= next_ping:
                delivery.reader.out += h.WebSocketClient.frame_bytes(
                    h.WebSocketClient.OP_BINARY, b"\x04" + struct.pack("<IQ", 0, int(time.time())))
                next_ping += PING_EVERY
            delivery.step(READ_RATE)
        self.assertGreaterEqual(len(delivery.items), STORED - SLOW_UNTIL_LEFT, "the slow reading did not get that far")
        self.assertTrue(delivery.items == stored[:len(delivery.items)],
                        "the items read slowly are not the first ones in order")
        delivery.finish(self, stored)
        after = mc.scrape(metrics_port)
        self.assertEqual(mc.rejections(after, "idle_timeout") - mc.rejections(before, "idle_timeout"), 0)


if __name__ == "__main__":
    unittest.main()

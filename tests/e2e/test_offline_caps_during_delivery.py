"""End to end: while a delivery of an identity's stored packets stalls, those packets still
count against the identity's offline caps, so the relay refuses new packets for it instead of
acknowledging them and later dropping what it had stored.

B is away with a full queue (1000 packets). B's next connection publishes and then reads
nothing, with a small receive buffer: the delivery fills the relay's queue for it and stalls
until the relay gives that connection up. Meanwhile A sends 1000 more packets to B. Every
packet A got an acknowledgement for must reach B exactly once, on the stalled connection (what
the relay had written to its socket) or on B's connection after it, and B's queue never holds
more than its 1000 packets."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402

CAP = 1000                  # messages one identity's offline queue holds
PAYLOAD_BYTES = 16 * 1024   # 1000 of them fit the default 16 MiB per recipient
BATCH = 100                 # below the 256 items of the sender's own queue
RECEIVE_BUFFER = 4096
REFUSED = re.compile(r"^Offline queue full; message ([0-9a-f]{8}) not stored$")


def payload_id(p):
    return p[1:17].hex()


class OfflineCapsDuringDeliveryTest(h.RelayTestCase):
    def setUp(self):
        # The salvage's DEBUG lines, but not one line per refused packet: the log is read only
        # now and then, and a full pipe would stall the server.
        log_level = "info,morvi_server::signaling=debug,morvi_server::signaling::circuits=info"
        self.relay = h.DevRelay(extra_server_toml="rate_limit_bps = 67108864\n",  # no throttling of A
                                args=("--log-level", log_level))
        self.addCleanup(self.relay.close)
        self.binding = mc.plaintext_binding(self.relay.dev_origin)

    def member(self, endpoint, identity=None):
        m = mc.Member(endpoint, self.binding, identity)
        self.addCleanup(m.close)
        return m

    def send_batches(self, a, circuit, payloads):
        """Sends in batches, reading each answer; returns the payloads A got a MessageAck for."""
        acked, by_id = [], {payload_id(p): p for p in payloads}
        for start in range(0, len(payloads), BATCH):
            batch = payloads[start:start + BATCH]
            for p in batch:
                a.send(mc.relay_frame(circuit["circuit"], circuit["key"], p))
            for _ in batch:
                v, f = a.next(timeout=20)
                if v == mc.MESSAGE_ACK:
                    acked.append(by_id[f["id"]])
                else:
                    self.assertEqual(v, mc.ERROR, f)
                    self.assertEqual(f["code"], 2, f)
                    self.assertRegex(f["message"], REFUSED)
        return acked

    def test_stalled_delivery_keeps_its_packets_under_the_caps(self):
        a = self.member(self.relay)
        b = self.member(self.relay)
        fa, fb = a.pair_with(b)
        b.leave()

        stored = [b"\x02" + os.urandom(PAYLOAD_BYTES - 1) for _ in range(CAP)]
        self.assertEqual(self.send_batches(a, fa, stored), stored)

        # B comes back, publishes, and reads nothing more.
        stalled = mc.published_client(mc.NarrowWindow(self.relay, RECEIVE_BUFFER), self.binding, b.identity)
        self.addCleanup(stalled.close)

        later = [b"\x02" + os.urandom(PAYLOAD_BYTES - 1) for _ in range(CAP)]
        acked = stored + self.send_batches(a, fa, later)

        # The relay gives the stalled connection up and files what it had not written; what it
        # had written is still in that socket's buffers.
        self.assertTrue(self.relay.server.wait_for_output("unsent messages of a closed connection", 30),
                        self.relay.server.text()[-4000:])
        received = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                kind, value = stalled.recv(max(0.01, deadline - time.monotonic()))
            except (h.WebSocketClosed, ConnectionError):
                break
            if kind == "close":
                continue
            v, f = mc.parse_control(value)
            if v == mc.SEALED_DELIVERY:
                received.append(f["bytes"])

        # B's next connection gets the rest at its publish or, if the salvage filed some after
        # that, at its first ask.
        b3 = self.member(self.relay, b.identity)
        b3.send(mc.circuit_ask(a.ik, mc.Ephemeral(), mc.knock_bytes(), resume=fb["circuit"]))
        flushed = b3.deliveries_before_resumed(2 * CAP)
        kept = b3.delivered + flushed

        self.assertLessEqual(len(kept), CAP)
        self.assertEqual(sorted(payload_id(p) for p in received + kept), sorted(payload_id(p) for p in acked))
        self.assertNotIn("salvaged messages over the offline caps", self.relay.server.text())


if __name__ == "__main__":
    unittest.main()

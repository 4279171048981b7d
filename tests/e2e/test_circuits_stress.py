"""End to end: many clients pairing, relaying, dropping their connections, resuming on new
ones and closing their pairs at the same time. At the end every circuit, connection and
pending table is empty again, read from the metrics endpoint: morvi_circuits_total and
morvi_connections_total back at 0, no slow consumer, no task panic.

Mutual pairs left without a ClosePair are ended by the state sweep only after 540 s without
members, which the configuration cannot shorten; every pair here is closed by a member, so
the gauges must be at 0 without waiting for the sweep."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_client as mc  # noqa: E402

PAIRS = 24
PACKETS = 20


class StressTest(mc.DevRelayTestCase):
    extra_server_toml = "max_connections_per_ip = 0\n"

    def exchange(self, a, fa, b, fb, n):
        for i in range(n):
            payload = os.urandom(64) + b"%d" % i
            a.send(mc.relay_frame(fa["circuit"], fa["key"], payload))
            got = mc.parse_relay(b.client.recv_relay(10))
            assert got["payload"] == payload and got["tag"] == mc.relay_tag(fb["key"], fb["circuit"], payload)
            a.expect(mc.MESSAGE_ACK, 10)

    def one_pair(self, index, errors):
        try:
            a = mc.Member(self.relay, self.binding)
            b = mc.Member(self.relay, self.binding)
            if index % 2:
                # Blinded pairs for half of them.
                token = os.urandom(32)
                a.send(mc.blind_ask(token, mc.Ephemeral()))
                time.sleep(0.05)
                b.send(mc.blind_ask(token, mc.Ephemeral()))
            else:
                a.send(mc.circuit_ask(b.ik, mc.Ephemeral(), mc.knock_bytes()))
                b.expect(mc.SEALED_DELIVERY, 10)
                b.send(mc.circuit_ask(a.ik, mc.Ephemeral(), mc.knock_bytes()))
            fa = a.expect(mc.CIRCUIT_CREATED_V3, 10)
            fb = b.expect(mc.CIRCUIT_CREATED_V3, 10)
            self.exchange(a, fa, b, fb, PACKETS)
            self.exchange(b, fb, a, fa, PACKETS)
            if index % 2 == 0:
                # b leaves, a stores three packets, b comes back, takes them and resumes.
                b.leave()
                for i in range(3):
                    a.send(mc.relay_frame(fa["circuit"], fa["key"], b"away %d" % i))
                    a.expect(mc.MESSAGE_ACK, 10)
                b = mc.Member(self.relay, self.binding, b.identity)
                assert b.delivered == [b"away 0", b"away 1", b"away 2"], b.delivered
                b.send(mc.circuit_ask(a.ik, mc.Ephemeral(), mc.knock_bytes(), resume=fb["circuit"]))
                b.expect(mc.CIRCUIT_RESUMED, 10)
                a.expect(mc.CIRCUIT_RESUMED, 10)
                self.exchange(b, fb, a, fa, 5)
            a.send(mc.close_pair(fa["circuit"]))
            b.expect(mc.CIRCUIT_CLOSED, 10)
            a.close()
            b.close()
        except Exception as e:  # reported by the main thread
            errors.append("pair %d: %r" % (index, e))

    def test_everything_returns_to_zero(self):
        errors = []
        threads = [threading.Thread(target=self.one_pair, args=(i, errors)) for i in range(PAIRS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            sample = mc.scrape(self.metrics_port)
            if sample.get("morvi_circuits_total", -1) == 0 and sample.get("morvi_connections_total", -1) == 0:
                break
            time.sleep(0.2)
        self.assertEqual(sample.get("morvi_circuits_total"), 0)
        self.assertEqual(sample.get("morvi_connections_total"), 0)
        self.assertEqual(mc.rejections(sample, "slow_consumer"), 0)
        self.assertEqual(mc.rejections(sample, "task_panic"), 0)
        self.assertGreaterEqual(sample["morvi_relay_packets_total"], PAIRS * 2 * PACKETS)
        self.assertNotIn("panicked", self.relay.server.text())


if __name__ == "__main__":
    unittest.main()

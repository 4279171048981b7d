"""End to end, TLS: notices caused by other members reach a client reading slowly under a flood,
which stays connected (the scenario is in reading_through_notices.py)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402
import reading_through_notices as notices  # noqa: E402
import reading_under_flood as flood  # noqa: E402


class TlsNoticesUnderFlood(notices.NoticesUnderFlood, h.RelayTestCase):
    def start_relay(self):
        metrics_port = h.free_port()
        relay = h.TlsRelay(extra_server_toml=flood.NO_THROTTLING, metrics_toml=mc.metrics_toml(metrics_port))
        self.addCleanup(relay.close)
        return relay, None, metrics_port  # each TLS connection has its own binding


if __name__ == "__main__":
    unittest.main()

"""End to end over TLS: a client reading at 100 KB/s is not cut while the relay delivers its
stored items or a partner floods it (the scenario is in slow_link.py)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import morvi_client as mc  # noqa: E402
import slow_link  # noqa: E402


class TlsSlowLink(slow_link.SlowLink, h.RelayTestCase):
    def start_relay(self):
        metrics_port = h.free_port()
        relay = h.TlsRelay(extra_server_toml=slow_link.NO_THROTTLING, metrics_toml=mc.metrics_toml(metrics_port),
                           log_level="info")
        self.addCleanup(relay.close)
        return relay, None, metrics_port  # each connection's own binding


if __name__ == "__main__":
    unittest.main()

"""End to end over plaintext: a client reading at 100 KB/s is not cut while the relay delivers
its stored items or a partner floods it (the scenario is in slow_link.py)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import slow_link  # noqa: E402


class PlaintextSlowLink(slow_link.SlowLink, h.RelayTestCase):
    tls = False


if __name__ == "__main__":
    unittest.main()

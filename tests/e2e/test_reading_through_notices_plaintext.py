"""End to end, plaintext: notices caused by other members reach a client reading slowly under a
flood, which stays connected (the scenario is in reading_through_notices.py)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import reading_through_notices as notices  # noqa: E402


class PlaintextNoticesUnderFlood(notices.NoticesUnderFlood, h.RelayTestCase):
    tls = False


if __name__ == "__main__":
    unittest.main()

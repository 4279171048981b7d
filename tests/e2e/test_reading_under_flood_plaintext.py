"""End to end, plaintext: a client that reads slowly while its partner floods it is still read
(the scenario is in reading_under_flood.py)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import reading_under_flood as flood  # noqa: E402


class PlaintextFloodedReader(flood.FloodedReader, h.RelayTestCase):
    tls = False


if __name__ == "__main__":
    unittest.main()

"""The start-up removal of the plaintext queue file of earlier versions, with the real binary:
a file whose wipe was cut short (its tail zeroed, its head intact) is finished by the next
start, and a message_queue_persist_path holding a NUL touches no file."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402


class LegacyQueueWipe(h.RelayTestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="morvi-e2e-legacy-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".morvi"))
        self.port = h.free_port()

    def write_config(self, extra_server=""):
        self.config = h.write_dev_config(self.dir, self.port, extra_server)
        h.init_relay_identity(self.config)

    def start(self):
        server = h.ServerProcess(["--config", self.config, "--no-tls"], env={"HOME": self.home})
        self.addCleanup(server.stop)
        return server

    def test_a_wipe_cut_short_is_finished_by_the_next_start(self):
        path = os.path.join(self.home, ".morvi", "message_queues.json")
        head = b'{"queues": {"' + b"m" * 199987
        with open(path, "wb") as f:
            f.write(head + bytes(100000))  # the last pieces were zeroed before the cut
        self.write_config()
        held = open(path, "rb")
        self.addCleanup(held.close)
        server = self.start()
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        self.assertIn("Removed the legacy plaintext offline-queue file %s; messages queued before this version are "
                      "discarded" % path, server.text())
        self.assertFalse(os.path.exists(path))
        self.assertEqual(held.read(), bytes(300000))

    def test_a_nul_in_message_queue_persist_path_touches_nothing(self):
        # Cut at the NUL, the path names legacy.json: it must stay as it is.
        legacy = os.path.join(self.dir, "legacy.json")
        with open(legacy, "wb") as f:
            f.write(b'{"queues": {}}')
        self.write_config('message_queue_persist_path = "%s\\u0000.old"\n' % legacy)
        server = self.start()
        self.assertEqual(server.wait(15), 1, server.text())
        self.assertIn("Could not remove the legacy plaintext offline-queue file %s\\0.old: path contains NUL; left "
                      "in place" % legacy, server.text())
        self.assertNotIn(b"\0", server.out + server.err)
        with open(legacy, "rb") as f:
            self.assertEqual(f.read(), b'{"queues": {}}')


if __name__ == "__main__":
    unittest.main()

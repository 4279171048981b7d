"""The encrypted offline-queue file with the real binary: the save at start and at SIGTERM,
the restore of a file written by an independent codec (queue_file_codec.py), files that must
not restore, what the relay did not write at the queue path (left as it was), failed saves that
name the file, the refusals of a badly deployed key, and saves cut short.

The key lives on /dev/shm (tmpfs on Linux), the queue file under the system's temporary
folder (another file system)."""

import os
import shutil
import signal
import stat
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
import queue_file_codec as codec  # noqa: E402

SHM = "/dev/shm"


def wait_for_file(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.02)
    return False


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class PersistDir:
    """A relay folder with a queue key on tmpfs and a config with persistence on."""

    def __init__(self, key_bytes=None, key_mode=0o600, key_dir=None, data_dir=None, extra_queue_toml="",
                 data_file=None, persist_path_suffix="", key_path_suffix="", tls=False):
        """`data_file`: the queue file's path relative to the relay folder instead of
        data/queue.bin; the suffixes are appended as written to the paths in the TOML (escapes
        such as \\u0000 included). With `tls` the relay serves a self-signed certificate,
        cert.pem in its folder, instead of plaintext."""
        self.dir = tempfile.mkdtemp(prefix="morvi-e2e-persist-")
        self.tls = tls
        if tls:
            self.cert_path, self.cert_key_path = h.make_certificate(self.dir)
        self.key_dir = key_dir or tempfile.mkdtemp(prefix="morvi-e2e-key-", dir=SHM)
        self.data_dir = data_dir or os.path.join(self.dir, "data")
        os.makedirs(self.data_dir, exist_ok=True)
        self.key = key_bytes if key_bytes is not None else os.urandom(32)
        self.key_path = os.path.join(self.key_dir, "queue.key")
        with open(self.key_path, "wb") as f:
            f.write(self.key)
        os.chmod(self.key_path, key_mode)
        self.data_path = os.path.join(self.dir, data_file) if data_file else os.path.join(self.data_dir, "queue.bin")
        self.port = h.free_port()
        queue_toml = ("\n[server.offline_queue]\npersist = true\n" +
                      'persist_path = "%s%s"\n' % (self.data_path, persist_path_suffix) +
                      'persist_key_path = "%s%s"\n' % (self.key_path, key_path_suffix) + extra_queue_toml)
        if tls:
            queue_toml += '\n[server.tls]\ncert_path = "%s"\nkey_path = "%s"\n' % (self.cert_path, self.cert_key_path)
        self.config = h.write_dev_config(self.dir, self.port, extra_toml=queue_toml)
        h.init_relay_identity(self.config)
        self.server = None

    def args(self):
        return ["--config", self.config] + ([] if self.tls else ["--no-tls"])

    def start(self, env=None):
        self.server = h.ServerProcess(self.args(), env=env)
        return self.server

    def run_to_end(self):
        return h.run_cli(self.args(), timeout=20)

    def stop(self, signum=signal.SIGTERM):
        self.server.signal(signum)
        return self.server.wait(15)

    def read_saved(self):
        with open(self.data_path, "rb") as f:
            return codec.decode_plaintext(codec.open_file(self.key, f.read()))

    def close(self):
        if self.server:
            self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.key_dir.startswith(SHM):
            shutil.rmtree(self.key_dir, ignore_errors=True)


@unittest.skipUnless(os.path.isdir(SHM), "needs /dev/shm")
class SaveAndRestore(h.RelayTestCase):
    def setUp(self):
        self.relay = PersistDir()
        self.addCleanup(self.relay.close)

    def test_empty_save_at_start_and_at_sigterm_then_restart(self):
        r = self.relay
        server = r.start()
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        self.assertTrue(wait_for_file(r.data_path), "the first save runs at once")
        self.assertEqual(stat.S_IMODE(os.stat(r.data_path).st_mode), 0o600)
        tag_key, _, queues = r.read_saved()
        self.assertEqual((len(tag_key), queues), (32, []))
        self.assertNotIn("Restored", server.text(), "no file, no restore line")

        self.assertEqual(r.stop(), 0, server.text())
        text = server.text()
        self.assertIn("SIGTERM: offline queue saved", text)
        self.assertLess(text.index("SIGTERM: offline queue saved"), text.index("SIGTERM: exiting"))
        self.assertFalse(os.path.exists(os.path.join(r.data_dir, "queue.moq2.tmp")))

        server = r.start()
        self.assertTrue(server.wait_for_output("Restored 0 queued items from the encrypted queue file"), server.text())
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        self.assertTrue(wait_for_file(r.data_path))
        self.assertEqual(r.stop(signal.SIGINT), 0)
        self.assertIn("SIGINT: offline queue saved", server.text())
        # The restore fixed the identity-tag key to the file's: stored tags stay valid.
        self.assertEqual(r.read_saved()[0], tag_key)

    def test_items_of_a_file_come_back_byte_for_byte(self):
        r = self.relay
        now = int(time.time())
        tag_key = os.urandom(32)
        alice, bob = os.urandom(32), os.urandom(32)
        knock = b"\x03" + os.urandom(5119)
        alice_records = [(now - 120, False, os.urandom(300)), (now - 60, False, b""), (now - 30, True, knock)]
        bob_records = [(now - 10, False, os.urandom(1226))]
        expired = (now - 80 * 3600, True, b"\x03" + os.urandom(5119))  # older than 72 h
        plaintext = codec.encode_plaintext(tag_key, now - 5, [(alice, alice_records + [expired]), (bob, bob_records)])
        with open(r.data_path, "wb") as f:
            f.write(codec.seal_file(r.key, plaintext))

        server = r.start()
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        text = server.text()
        self.assertIn("Restored 4 queued items from the encrypted queue file", text)
        self.assertIn("Dropped 1 queued items of the encrypted queue file (1 expired, 0 over the offline caps)", text)
        self.assertEqual(r.stop(), 0, server.text())

        saved_tag_key, _, queues = r.read_saved()
        self.assertEqual(saved_tag_key, tag_key)
        saved = dict(queues)
        self.assertEqual(set(saved), {alice, bob})
        # Messages keep their order ahead of the knocks of the same identity.
        self.assertEqual(saved[alice], alice_records)
        self.assertEqual(saved[bob], bob_records)

    def test_files_that_do_not_restore_start_empty(self):
        r = self.relay
        now = int(time.time())
        good = codec.seal_file(r.key, codec.encode_plaintext(os.urandom(32), now,
                                                             [(os.urandom(32), [(now, False, b"hello")])]))
        other_key = codec.seal_file(os.urandom(32), codec.encode_plaintext(os.urandom(32), now, []))
        # The warning names the file and tells a key that does not open it from a damaged file.
        another_key = ("it does not decrypt with this queue key: the key is not the one the file was saved with, "
                       "or the file is damaged")
        damaged = "the file is damaged: not an MOQ2 file (too short, or another header)"
        # Each begins with the magic, so each is the relay's own file, only damaged; an empty
        # file (a save whose data never reached the disk) counts as no file at all.
        cases = {
            "another key": (other_key, another_key),
            "truncated": (good[:-3], another_key),
            "another version": (good[:4] + b"\x02" + good[5:], damaged),
            "44 bytes": (good[:44], damaged),
            "empty": (b"", None),
        }
        for name, (data, reason) in cases.items():
            with self.subTest(name):
                with open(r.data_path, "wb") as f:
                    f.write(data)
                server = r.start()
                self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
                text = server.text()
                if reason:
                    self.assertIn("Encrypted queue file %s could not be read: %s; starting empty"
                                  % (os.path.realpath(r.data_path), reason), text)
                else:
                    self.assertNotIn("Encrypted queue file", text)
                self.assertNotIn("Restored", text)
                self.assertTrue(wait_for_file(r.data_path))
                self.assertEqual(r.stop(), 0)
                self.assertEqual(r.read_saved()[2], [], "the next save holds the (empty) queues")

    def test_a_save_cut_short_leaves_the_previous_file_valid(self):
        r = self.relay
        temp = os.path.join(r.data_dir, "queue.moq2.tmp")
        with open(temp, "wb") as f:
            f.write(b"half a file of a save that was killed")
        server = r.start()
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        self.assertTrue(wait_for_file(r.data_path))
        deadline = time.monotonic() + 10
        while os.path.exists(temp) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(os.path.exists(temp), "the leftover temporary file is replaced")
        first = read_bytes(r.data_path)
        # Killed without a final save: the file of the first save stays and restores.
        self.assertEqual(r.stop(signal.SIGKILL), -signal.SIGKILL)
        self.assertEqual(read_bytes(r.data_path), first)
        r.read_saved()
        server = r.start()
        self.assertTrue(server.wait_for_output("Restored 0 queued items from the encrypted queue file"), server.text())


@unittest.skipUnless(os.path.isdir(SHM), "needs /dev/shm")
class WhatTheRelayDidNotWrite(h.RelayTestCase):
    """Only the relay's own file at persist_path is read, deleted or replaced."""

    def setUp(self):
        self.relay = PersistDir()
        self.addCleanup(self.relay.close)

    @staticmethod
    def snapshot(path):
        """Kind, identity and bytes of what is at `path`, not following a symbolic link."""
        st = os.lstat(path)
        content = None
        if stat.S_ISREG(st.st_mode):
            content = read_bytes(path)
        elif stat.S_ISLNK(st.st_mode):
            content = os.readlink(path)
        return (stat.S_IFMT(st.st_mode), st.st_ino, st.st_rdev, content)

    def test_another_programs_file_a_fifo_or_a_device_stays_as_it_was(self):
        r = self.relay
        elsewhere = os.path.join(r.dir, "elsewhere")
        os.makedirs(elsewhere)

        def make_text(path):
            with open(path, "wb") as f:
                f.write(b"another program's log\n")

        def make_device(path):
            try:
                os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # the null device's numbers
            except PermissionError:
                self.skipTest("making a device node needs root")

        kinds = (
            ("another program's file", make_text, "a file of 22 bytes that does not begin with MOQ2"),
            ("FIFO", os.mkfifo, "a FIFO"),
            ("device", make_device, "a character device"),
        )
        tail = (", not a queue file the relay wrote; the relay leaves it as it is and does not start: move it "
                "away or set persist_path to another file")
        for name, make, found in kinds:
            for through_link in (False, True):
                with self.subTest(name, through_link=through_link):
                    for path in (r.data_path, os.path.join(elsewhere, "target")):
                        if os.path.lexists(path):
                            os.unlink(path)
                    target = os.path.join(elsewhere, "target") if through_link else r.data_path
                    make(target)
                    if through_link:
                        os.symlink(target, r.data_path)
                    resolved = os.path.realpath(target)
                    where = "offline_queue.persist_path " + r.data_path
                    if resolved != r.data_path:
                        where += " leads to %s, which" % resolved
                    before = [self.snapshot(p) for p in (r.data_path, target)]
                    server = r.start()
                    self.addCleanup(server.stop)
                    server.wait_for_output("Server initialized, starting main loop", 15)
                    if server.proc.poll() is None:
                        server.signal(signal.SIGTERM)
                    status = server.wait(15)
                    self.assertEqual([self.snapshot(p) for p in (r.data_path, target)], before,
                                     "unchanged, byte for byte and type for type:\n" + server.text())
                    self.assertEqual(status, 1, server.text())
                    self.assertIn("Error: %s is %s%s\n" % (where, found, tail), server.err.decode("utf-8", "replace"))
                    self.assertEqual(os.listdir(r.data_dir), ["queue.bin"], "no temporary file either")

    def test_a_failed_save_names_the_file(self):
        # The save at start cannot clear the way for its temporary file; the one at SIGTERM finds
        # a FIFO put at the queue path meanwhile, and leaves it there.
        r = self.relay
        temp = os.path.join(r.data_dir, "queue.moq2.tmp")
        os.makedirs(os.path.join(temp, "inside"))
        server = r.start()
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        cost = ("The encrypted offline queue cannot be saved to %s: queued items will not survive a restart until "
                "this is fixed" % os.path.realpath(r.data_path))
        self.assertTrue(server.wait_for_output(cost), server.text())
        self.assertIn("Saving the encrypted offline queue failed: %s: cannot remove this leftover temporary file: "
                      "Is a directory (os error 21)" % os.path.realpath(temp), server.text())
        shutil.rmtree(temp)
        os.mkfifo(r.data_path)
        self.assertEqual(r.stop(), 0, server.text())
        text = server.text()
        self.assertIn("SIGTERM: saving the offline queue failed: %s: it is a FIFO, not a queue file the relay wrote, "
                      "so the save leaves it as it is" % os.path.realpath(r.data_path), text)
        self.assertEqual(text.count(cost), 1)
        self.assertTrue(stat.S_ISFIFO(os.lstat(r.data_path).st_mode))
        self.assertFalse(os.path.exists(temp))


@unittest.skipUnless(os.path.isdir(SHM), "needs /dev/shm")
class SignalDuringStartup(h.RelayTestCase):
    def test_a_signal_after_the_restore_still_ends_with_the_final_save(self):
        # The restore has deleted the file; a signal before the main loop must not lose what it
        # restored. The test-only pause holds that window open.
        for signum, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(name):
                r = PersistDir()
                self.addCleanup(r.close)
                now = int(time.time())
                tag_key, alice = os.urandom(32), os.urandom(32)
                records = [(now - 60, False, os.urandom(200)), (now - 30, True, b"\x03" + os.urandom(5119))]
                with open(r.data_path, "wb") as f:
                    f.write(codec.seal_file(r.key, codec.encode_plaintext(tag_key, now, [(alice, records)])))
                server = r.start(env={"MORVI_TEST_PAUSE_AFTER_RESTORE_MS": "2000"})
                self.assertTrue(server.wait_for_output("(test only): pausing 2000 ms after the restore"),
                                server.text())
                self.assertIn("Restored 2 queued items from the encrypted queue file", server.text())
                self.assertFalse(os.path.exists(r.data_path), "the restore deleted the file")
                server.signal(signum)
                self.assertEqual(server.wait(20), 0, server.text())
                text = server.text()
                self.assertIn("%s: offline queue saved" % name, text)
                self.assertLess(text.index("%s: offline queue saved" % name), text.index("%s: exiting" % name))
                saved_tag_key, _, queues = r.read_saved()
                self.assertEqual((saved_tag_key, queues), (tag_key, [(alice, records)]))


@unittest.skipUnless(os.path.isdir(SHM), "needs /dev/shm")
class QueuePathRefusals(h.RelayTestCase):
    def refused_at_start(self, relay, lines):
        """Start-up ends with status 1 and exactly these error lines; a relay that starts anyway
        is stopped after a bounded wait."""
        self.addCleanup(relay.close)
        server = relay.start()
        status = server.wait(15)
        self.assertEqual(status, 1, server.text())
        self.assertIn("Error: " + "\n".join(lines) + "\n", server.err.decode("utf-8", "replace"))

    def test_persist_path_naming_the_relays_own_files(self):
        # A slip that names the identity key or the configuration file: refused before the
        # restore reads or deletes it, and the file stays as it was.
        for name in ("relay_identity.key", "server.toml"):
            with self.subTest(name):
                relay = PersistDir(data_file=name)
                before = read_bytes(relay.data_path)
                self.refused_at_start(relay, [
                    "offline_queue.persist_path %s names the relay's own %s: the queue file is deleted when read "
                    "and replaced when saved, so it needs a path of its own"
                    % (relay.data_path, os.path.realpath(relay.data_path))])
                self.assertEqual(read_bytes(relay.data_path), before)
                self.assertFalse(os.path.exists(os.path.join(relay.dir, "relay_identity.moq2.tmp")))
                self.assertFalse(os.path.exists(os.path.join(relay.dir, "server.moq2.tmp")))
                status, out, err = h.run_cli(["--config", relay.config, "--print-relay-pin"])
                self.assertEqual(status, 0, err)

    def test_persist_path_naming_the_tls_certificate(self):
        # Restored, the certificate would be deleted and a queue file saved in its place: the
        # next start could not load the chain. Refused, and the certificate stays as it was.
        relay = PersistDir(data_file="cert.pem", tls=True)
        before = read_bytes(relay.cert_path)
        self.refused_at_start(relay, [
            "offline_queue.persist_path %s names the relay's own %s: the queue file is deleted when read and "
            "replaced when saved, so it needs a path of its own" % (relay.cert_path, os.path.realpath(relay.cert_path))])
        self.assertEqual(read_bytes(relay.cert_path), before)
        self.assertFalse(os.path.exists(os.path.join(relay.dir, "cert.moq2.tmp")))

    def test_a_nul_in_either_queue_path(self):
        # Cut at the NUL, the key path is the good key and the queue path a file beside the
        # configured one: each is refused by its own check instead.
        cases = (
            ({"key_path_suffix": "\\u0000.old"}, "offline_queue.persist_key_path: the key file is missing"),
            ({"persist_path_suffix": "\\u0000.old"}, "offline_queue.persist_path cannot be resolved"),
        )
        for kwargs, message in cases:
            with self.subTest(message):
                relay = PersistDir(**kwargs)
                self.refused_at_start(relay, [message, "", "Caused by:", "    path contains NUL"])
                self.assertFalse(os.path.exists(relay.data_path))


@unittest.skipUnless(os.path.isdir(SHM), "needs /dev/shm")
class KeyRefusals(h.RelayTestCase):
    def refused(self, relay, message):
        self.addCleanup(relay.close)
        status, out, err = relay.run_to_end()
        self.assertEqual(status, 1, out + err)
        self.assertIn("Error: " + message, err)
        self.assertFalse(os.path.exists(relay.data_path))

    # Each refusal names the file it is about and what was found there.
    def test_wrong_size(self):
        for size in (31, 33):
            relay = PersistDir(key_bytes=os.urandom(size))
            self.refused(relay, "the queue key must be exactly 32 bytes: %s holds %d bytes\n"
                         % (os.path.realpath(relay.key_path), size))

    def test_broad_mode(self):
        relay = PersistDir(key_mode=0o640)
        self.refused(relay, "the queue key's mode is broader than 0600: %s has mode 0640 (chmod 600 it)\n"
                     % os.path.realpath(relay.key_path))

    def test_other_owner(self):
        if os.geteuid() != 0:
            self.skipTest("chown needs root; the unit tests cover this through a fake probe")
        relay = PersistDir()
        os.chown(relay.key_path, os.geteuid() + 1, -1)
        self.refused(relay, "the queue key is not owned by the service user (effective uid): %s is owned by uid %d, "
                     "the relay runs as uid %d\n" % (os.path.realpath(relay.key_path), os.geteuid() + 1, os.geteuid()))

    def test_same_directory(self):
        key_dir = tempfile.mkdtemp(prefix="morvi-e2e-key-", dir=SHM)
        self.refused(PersistDir(key_dir=key_dir, data_dir=key_dir),
                     "the queue key and the queue data are in the same directory (%s)\n" % os.path.realpath(key_dir))

    def test_same_filesystem(self):
        key_dir = tempfile.mkdtemp(prefix="morvi-e2e-key-", dir=SHM)
        data_dir = tempfile.mkdtemp(prefix="morvi-e2e-data-", dir=SHM)
        self.addCleanup(shutil.rmtree, data_dir, True)
        device = os.stat(key_dir).st_dev
        self.refused(PersistDir(key_dir=key_dir, data_dir=data_dir),
                     "the queue key and the queue data are on the same filesystem (%s and %s are both on device "
                     "%d:%d); keep the key on another one, such as a tmpfs under /run\n"
                     % (os.path.realpath(key_dir), os.path.realpath(data_dir), os.major(device), os.minor(device)))

    def test_key_not_on_a_memory_filesystem(self):
        key_dir = tempfile.mkdtemp(prefix="morvi-e2e-diskkey-")
        self.addCleanup(shutil.rmtree, key_dir, True)
        data_dir = tempfile.mkdtemp(prefix="morvi-e2e-data-", dir=SHM)
        self.addCleanup(shutil.rmtree, data_dir, True)
        relay = PersistDir(key_dir=key_dir, data_dir=data_dir)
        if os.stat(key_dir).st_dev == os.stat(SHM).st_dev:
            self.skipTest("the temporary folder is itself on tmpfs")
        self.refused(relay, "the queue key is not on a memory filesystem (tmpfs, ramfs or mfs): %s; set "
                            "allow_persistent_key = true only for development\n" % os.path.realpath(relay.key_path))
        # Allowed for development: it starts, with the warning.
        relay = PersistDir(key_dir=tempfile.mkdtemp(prefix="morvi-e2e-diskkey-"), data_dir=data_dir,
                           extra_queue_toml="allow_persistent_key = true\n")
        self.addCleanup(relay.close)
        self.addCleanup(shutil.rmtree, relay.key_dir, True)
        server = relay.start()
        self.assertTrue(server.wait_for_output("Server initialized, starting main loop"), server.text())
        self.assertEqual(server.text().count(
            "offline_queue.allow_persistent_key = true: the queue key %s is not checked for a memory filesystem; kept "
            "on disk, it lets queued items survive a reboot, so this relay must not promise users that a reboot "
            "erases what it queued for them" % os.path.realpath(relay.key_path)), 1)


if __name__ == "__main__":
    unittest.main()

"""End to end: the JSON signaling handlers of a plaintext development relay, driven by a
client that signs with real Ed25519 keys over the plaintext-mode connection binding.

The binding is unkeyed BLAKE3 of "morvi/conn-binding/no-tls/v1", 0x00 and the normalised
dev_origin, computed with the b3sum tool (an implementation independent of the server's);
signatures are made and checked with the `cryptography` package.
"""

import json
import os
import struct
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
import morvi_harness as h  # noqa: E402
from morvi_client import Client, Identity, data_of, plaintext_binding  # noqa: E402

from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519  # noqa: E402

KEY_AUTH_FAILED = "key authentication failed"
BAD_PROOF = "connection proof does not match this TLS session (TLS must terminate at the relay)"


class SignalingTest(h.RelayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = h.DevRelay()
        cls.binding = plaintext_binding(cls.relay.dev_origin)

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def client(self):
        c = Client(self.relay)
        self.addCleanup(c.close)
        return c

    def hello(self, c):
        c.hello()
        data = data_of(c.recv_json(), "hello_response")
        return bytes.fromhex(data["auth_challenge"]), data

    # ---- hello --------------------------------------------------------------------------------

    def test_hello_response_and_relay_signature(self):
        c = self.client()
        challenge, data = self.hello(c)
        self.assertEqual(data["selected_version"], 3)
        self.assertEqual(data["server_info"], {"version": "2.0.0", "capabilities": [
            "websocket-relay", "tls1.3", "unified-protocol", "circuit-relay", "key-auth-v1", "sealed-relay-v1",
            "mutual-circuits-v1"]})
        self.assertEqual(len(challenge), 32)
        self.assertEqual(data["knock_ttl_hours"], 72)
        rid = data["relay_identity"]
        self.assertEqual(list(rid.keys()), ["key", "version", "signature", "chain"])
        self.assertRegex(rid["key"], r"^[0-9a-f]{64}$")
        self.assertRegex(rid["signature"], r"^[0-9a-f]{128}$")
        key = ed25519.Ed25519PublicKey.from_public_bytes(bytes.fromhex(rid["key"]))
        message = (b"morvi/relay-auth/v1\x00" + self.binding + challenge + bytes.fromhex(rid["key"]) +
                   struct.pack(">I", rid["version"]))
        key.verify(bytes.fromhex(rid["signature"]), message)
        with self.assertRaises(InvalidSignature):
            key.verify(bytes.fromhex(rid["signature"]), message.replace(self.binding, bytes(32)))
        # A second hello hands out a new challenge and a new signature.
        challenge2, data2 = self.hello(c)
        self.assertNotEqual(challenge, challenge2)
        self.assertNotEqual(rid["signature"], data2["relay_identity"]["signature"])

    def test_hello_without_version_3_closes(self):
        for versions in ([1, 2], None):
            c = self.client()
            if versions is None:
                c.send("hello", "not a hello")  # undecodable data counts as no versions
            else:
                c.hello(versions)
            data = data_of(c.recv_json(), "error")
            self.assertEqual(data, {"code": "VersionMismatch", "message": "client too old; update Morvi"})
            c.expect_closed()

    # ---- publish --------------------------------------------------------------------------------

    def test_valid_publish_then_republish(self):
        c = self.client()
        me = Identity()
        challenge, _ = self.hello(c)
        c.send("publish_key_bundle", me.publish_data(challenge, self.binding))
        data = data_of(c.recv_json(), "publish_key_bundle_response")
        self.assertEqual(data["status"], "ok")
        self.assertEqual(uuid.UUID(data["bundle_id"]).version, 4)
        self.assertEqual(data["bundle_id"], str(uuid.UUID(data["bundle_id"])))
        self.assertRegex(data["next_challenge"], r"^[0-9a-f]{64}$")
        kind, frame = c.recv()
        self.assertEqual(kind, "control")
        self.assertEqual(frame, b"\x03" + struct.pack("<IQ", 18, 32) + bytes(32))
        # The same identity may publish again over the next challenge.
        c.send("publish_key_bundle", me.publish_data(bytes.fromhex(data["next_challenge"]), self.binding))
        data2 = data_of(c.recv_json(), "publish_key_bundle_response")
        self.assertNotEqual(data2["bundle_id"], data["bundle_id"])
        self.assertEqual(c.recv()[0], "control")
        c.send("ping", None)
        self.assertIn("server_time", data_of(c.recv_json(), "pong"))

    def assert_key_auth_refused(self, c, text):
        data = data_of(c.recv_json(), "error")
        self.assertEqual(data, {"code": "AuthenticationFailed", "message": text})
        c.expect_closed()

    def test_publish_without_hello(self):
        c = self.client()
        c.send("publish_key_bundle", Identity().publish_data(bytes(32), self.binding))
        self.assert_key_auth_refused(c, KEY_AUTH_FAILED)

    def test_publish_over_another_binding(self):
        c = self.client()
        challenge, _ = self.hello(c)
        c.send("publish_key_bundle", Identity().publish_data(challenge, bytes(32)))
        self.assert_key_auth_refused(c, BAD_PROOF)

    def test_publish_over_the_first_of_two_challenges(self):
        c = self.client()
        first, _ = self.hello(c)
        self.hello(c)
        c.send("publish_key_bundle", Identity().publish_data(first, self.binding))
        self.assert_key_auth_refused(c, BAD_PROOF)

    def test_publish_with_one_time_pre_keys(self):
        c = self.client()
        challenge, _ = self.hello(c)
        c.send("publish_key_bundle", Identity().publish_data(challenge, self.binding, ["AAAA"]))
        self.assert_key_auth_refused(c, KEY_AUTH_FAILED)

    def test_publish_with_a_broken_bundle_signature(self):
        c = self.client()
        challenge, _ = self.hello(c)
        data = Identity().publish_data(challenge, self.binding)
        sig = bytearray(bytes.fromhex(data["key_bundle"]["bundle_signature"]))
        sig[0] ^= 1
        data["key_bundle"]["bundle_signature"] = sig.hex()
        c.send("publish_key_bundle", data)
        self.assert_key_auth_refused(c, KEY_AUTH_FAILED)

    def test_identity_switch(self):
        c = self.client()
        challenge, _ = self.hello(c)
        c.send("publish_key_bundle", Identity().publish_data(challenge, self.binding))
        nxt = bytes.fromhex(data_of(c.recv_json(), "publish_key_bundle_response")["next_challenge"])
        self.assertEqual(c.recv()[0], "control")
        c.send("publish_key_bundle", Identity().publish_data(nxt, self.binding))
        self.assert_key_auth_refused(c, KEY_AUTH_FAILED)

    # ---- limits -----------------------------------------------------------------------------------

    def test_seventh_hello_is_rate_limited(self):
        c = self.client()
        for _ in range(6):
            self.hello(c)
        c.hello()
        data = data_of(c.recv_json(), "error")
        self.assertEqual(data, {"code": "RateLimited", "message": "too many hello or publish messages"})
        c.expect_closed()

    def test_pings_are_not_rate_limited(self):
        c = self.client()
        for _ in range(10):
            c.send("ping", None)
            data_of(c.recv_json(), "pong")

    def test_timestamp_window(self):
        c = self.client()
        c.send("ping", None, ts_offset=-310)
        c.send("ping", None, ts_offset=+310)
        c.expect_silence()
        c.send("ping", None, ts_offset=-290)
        server_time = data_of(c.recv_json(), "pong")["server_time"]
        self.assertLessEqual(abs(server_time - time.time()), 5)
        c.send("ping", None, ts_offset=+290)
        data_of(c.recv_json(), "pong")

    # ---- fixed answers ------------------------------------------------------------------------------

    def test_fixed_answers(self):
        c = self.client()
        k32 = "k" * 32
        c.send("lookup_key_bundle", {"identity_key": k32})
        self.assertEqual(data_of(c.recv_json(), "lookup_key_bundle_response"), {"status": "error"})
        c.send("lookup_key_bundle", {"identity_key": "ab" * 32}, id_="look-2")
        self.assertEqual(data_of(c.recv_json(), "error"), {
            "code": "InvalidMessage", "message": "identity_key must be 32 bytes", "request_id": "look-2"})
        c.send("relay_request", {"target_identity": k32, "preferred_transport": "websocket"})
        self.assertEqual(data_of(c.recv_json(), "relay_response"), {
            "status": "ok", "circuit_id": "websocket", "relay_endpoint": "wss://same-host/relay"})
        c.send("relay_request", {"target_identity": k32, "preferred_transport": "quic"}, id_="rr")
        self.assertEqual(data_of(c.recv_json(), "error"), {
            "code": "InvalidMessage", "message": "malformed relay_request payload", "request_id": "rr"})
        c.send("connection_request", {"target_identity": k32, "webrtc_offer": {"sdp_type": "offer", "sdp": ""},
                                      "ice_candidates": []}, id_="cr")
        self.assertEqual(data_of(c.recv_json(), "error"), {
            "code": "TargetOffline", "message": "Target is offline", "request_id": "cr"})
        c.send("encrypted_message", {"anything": 1}, id_="with space")
        self.assertEqual(data_of(c.recv_json(), "error"), {
            "code": "InvalidMessage", "message": "encrypted_message is not supported; send via circuit relay"})
        c.send("ice_candidate", {"target_identity": k32, "candidate": {"candidate": "c"}})
        c.send("debug_log", None)
        c.send("no_such_type", None)
        c.expect_silence()
        # The connection is still served.
        c.send("ping", None)
        data_of(c.recv_json(), "pong")

    def test_lookup_reply_leaves_the_bundle_key_out(self):
        c = self.client()
        c.ws.send_text(json.dumps({"id": "x", "type": "lookup_key_bundle",
                                   "payload": {"type": "lookup_key_bundle", "data": {"identity_key": "k" * 32}},
                                   "timestamp": int(time.time())}))
        op, raw = c.ws.recv_message()
        self.assertEqual(op, h.WebSocketClient.OP_TEXT)
        self.assertIn(b'"data":{"status":"error"}', raw)
        self.assertNotIn(b"bundle\":", raw.replace(b"lookup_key_bundle", b""))


if __name__ == "__main__":
    unittest.main()

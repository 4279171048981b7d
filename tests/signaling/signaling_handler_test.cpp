/*
 * Runs signaling messages, teardown and salvage against in-memory tables and checks the frames and
 * table entries they leave behind. A test registers a connection, runs a message to its end on a
 * local io_context, then empties the connection's receiver and decodes what it finds. The tables,
 * the byte count and the context are members of the fixture: fresh for a test, shared by the
 * connections inside it. Loops that index an identity therefore take their entries out before the
 * next case. Key material comes from named vectors, and a proof is accepted only for the binding
 * and challenge it was made over.
 */
#include "signaling/signaling_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../support/rejection_counts.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "circuits/pair_locks.hpp"
#include "core/unix_time.hpp"
#include "key_auth_vectors.hpp"
#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/outbound_queue.hpp"
#include "signaling/offline_delivery.hpp"
#include "signaling/replies.hpp"
#include "signaling/teardown.hpp"
#include "signaling_tables.hpp"

namespace morvi::signaling {
namespace {

namespace asio = boost::asio;
using morvi::testing::RejectionDelta;
using protocol::SignalingMessage;
using protocol::WsMessage;
using testing::vec;
using testing::vec_array;

// Both ends of one outbound channel. Tests read rx where a socket writer would, and push into tx
// to play other senders. Salvage moves rx away, so a connection handed to it cannot be drained
// afterwards.
struct Connection {
  ClientId id{};
  sessions::OutboundReceiver rx;
  sessions::OutboundSender tx;
};

// The tables are a base class, so they exist before ctx is built over them and outlive it.
struct HandlerFixture : ::testing::Test, testing::SignalingTables {
  // Arguments of the calls to ctx's signing callback, binding first. The callback signs nothing
  // and returns filler strings, so tests compare what was to be signed, not a signature.
  std::vector<std::pair<ByteArray<32>, ByteArray<32>>> signed_hellos;
  SignalingContext ctx{clients,
                       identities,
                       offline_tables(),
                       259'200,
                       [this](const ByteArray<32>& binding, const ByteArray<32>& challenge) {
                         signed_hellos.emplace_back(binding, challenge);
                         return protocol::RelayIdentityInfo{std::string(64, 'a'), 1, std::string(128, 'b'), {}};
                       },
                       {}};

  // Registers a record directly in clients, with no hello yet. The sender is copied into the
  // returned Connection, so handler replies and frames pushed through tx arrive in the same
  // receiver.
  Connection connect(const ByteArray<32>& binding) {
    auto channel = sessions::new_outbound_channel(budget, sessions::SourceKey{});
    const ClientId id = sessions::draw_client_id();
    clients.insert(id, sessions::ClientHandle(id, TcpEndpoint{}, sessions::SourceKey{}, binding, channel.sender,
                                              std::chrono::steady_clock::now()));
    return Connection{id, std::move(channel.receiver), channel.sender};
  }

  // A connection that said hello and holds challenge.a over binding.x.
  Connection hello_done() {
    Connection c = connect(vec_array<32>("binding.x"));
    // Set by hand, not through a hello: the handler would open a challenge of its own, and the
    // proofs in the vectors would not match it.
    clients.with(c.id, [](sessions::ClientHandle& h) {
      h.protocol_version = 3;
      h.challenge = vec_array<32>("challenge.a");
    });
    return c;
  }

  // The type goes into both the envelope and the payload. The skew is added in signed arithmetic
  // before the cast back, so -301 gives a timestamp 301 seconds in the past.
  static SignalingMessage message(std::string type, std::optional<std::string> data, std::int64_t skew = 0) {
    return SignalingMessage{"req-1", type, protocol::SignalingPayload{type, std::move(data)},
                            static_cast<std::uint64_t>(static_cast<std::int64_t>(core::unix_now()) + skew)};
  }

  // The first argument picks the keys and the second the proof: "alice", "ax" reads
  // alice.proof.ax, which is accepted on a hello_done() connection, while "ay" is refused there
  // because it belongs to another binding.
  static std::string publish_json(const std::string& who, const std::string& proof) {
    return R"({"key_bundle":{"identity_key":")" + vec(who + ".identity_key") + R"(","identity_agreement_key":")" +
           vec(who + ".agreement_key") + R"(","kem_pk":")" + vec(who + ".kem_pk_b64") + R"(","bundle_signature":")" +
           vec(who + ".bundle_signature") + R"(","one_time_pre_keys":[]},"conn_signature":")" +
           vec(who + ".proof." + proof) + R"("})";
  }

  // The result is read without a check, so the handler must be able to finish inside io.run(). A
  // test in which it has to wait for something the test itself releases drives its own io_context
  // instead.
  Result<void, Error> run(const ClientId& id, SignalingMessage m) {
    asio::io_context io;
    std::optional<Result<void, Error>> result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await handle_signaling_text(ctx, id, m); },
                   asio::detached);
    io.run();
    return std::move(*result);
  }

  // Takes the messages out of the queue, so a second call shows what arrived since the first. The
  // other fields of an item, such as its offline hold, are dropped.
  static std::vector<WsMessage> drain(Connection& c) {
    std::vector<WsMessage> out;
    for (auto item = c.rx.try_pop(); item; item = c.rx.try_pop()) out.push_back(std::move(item->message));
    return out;
  }

  // Text that does not parse yields a marker, so a wrong frame shows up as a failed comparison of
  // types.
  static std::string reply_type(const WsMessage& m) {
    auto parsed = SignalingMessage::from_json(m.text_view());
    return parsed ? parsed->type : "<not json>";
  }
  // The message must parse, since the result is dereferenced at once; a reply without data reads
  // as an empty string.
  static std::string reply_data(const WsMessage& m) { return SignalingMessage::from_json(m.text_view())->payload.data.value_or(""); }

  // The key under which both the identity index and the offline queues file alice, derived from
  // her identity key as publishing does.
  IdentityTag alice_tag() const { return sessions::id_tag(vec_array<32>("alice.identity_key")); }
};

TEST_F(HandlerFixture, HelloOpensAChallengeSignedOverTheConnectionsBinding) {
  Connection c = connect(vec_array<32>("binding.y"));
  // Version 2 offered beside 3 does no harm; a hello that offers 2 alone is answered with an error
  // and a close in a later test.
  ASSERT_TRUE(run(c.id, message("hello", R"({"supported_versions":[2,3],"client_info":{"name":"n","version":"v","platform":"p"}})")));
  const auto out = drain(c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(reply_type(out[0]), "hello_response");
  // with_shared wraps the lambda's result in an optional that is empty for an unknown id, and the
  // challenge is itself optional, hence two checks here and two dereferences below.
  const auto challenge = clients.with_shared(c.id, [](const sessions::ClientHandle& h) { return h.challenge; });
  ASSERT_TRUE(challenge && *challenge);
  ASSERT_EQ(signed_hellos.size(), 1u);
  EXPECT_EQ(signed_hellos[0].first, vec_array<32>("binding.y"));
  EXPECT_EQ(signed_hellos[0].second, **challenge);
  // The challenge stored in the record, the one passed for signing and the one told to the client
  // must be the same bytes, or the client's later proof could not match.
  EXPECT_NE(reply_data(out[0]).find("\"auth_challenge\":\"" + to_hex(**challenge) + "\""), std::string::npos);
}

TEST_F(HandlerFixture, PublishRecordsTheIdentityDeliversStoredItemsAndEnds) {
  Connection c = hello_done();
  // Two items stored while the identity was away.
  for (std::uint8_t b : {1, 2}) {
    // A one-byte payload costs 65, that is 64 on top of its length. The cost goes into the shared
    // count and the queue's own count, because delivery takes it off again and the test expects to
    // end at 0.
    used += 65;
    queues.with_or_insert(alice_tag(), [] { return sessions::OfflineQueue{}; }, [&](sessions::OfflineQueue& q) {
      q.items.push_back(OfflineItem{Bytes{b}, 100, 0, false});
      q.bytes += 65;
    });
  }
  ASSERT_TRUE(run(c.id, message("publish_key_bundle", publish_json("alice", "ax"))));
  const auto out = drain(c);
  // The order matters: the response, then the stored items oldest first, then the frame that ends
  // the publish, so a client that sees the last one has received its backlog.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(reply_type(out[0]), "publish_key_bundle_response");
  EXPECT_EQ(protocol::UnifiedFrame::decode(out[1])->body,
            protocol::UnifiedFrame::Body(protocol::ControlMessage{protocol::control::SealedDelivery{Bytes{1}}}));
  EXPECT_EQ(protocol::UnifiedFrame::decode(out[2])->body,
            protocol::UnifiedFrame::Body(protocol::ControlMessage{protocol::control::SealedDelivery{Bytes{2}}}));
  EXPECT_EQ(protocol::UnifiedFrame::decode(out[3])->body,
            protocol::UnifiedFrame::Body(protocol::ControlMessage{protocol::control::Message18{Bytes(32, 0)}}));
  EXPECT_EQ(identities.get(alice_tag()), c.id);
  // value_or(true) accepts both outcomes: the queue was erased, or it is still there but unused.
  EXPECT_TRUE(queues.with_shared(alice_tag(), sessions::is_unused).value_or(true));  // nothing stored or held
  EXPECT_EQ(used.load(), 0u);
  clients.with_shared(c.id, [&](const sessions::ClientHandle& h) {
    EXPECT_TRUE(h.published);
    EXPECT_EQ(h.identity, vec_array<32>("alice.identity_key"));
    // The accepted bundle, as the vectors give it.
    ASSERT_TRUE(h.published_bundle);
    EXPECT_EQ(h.published_bundle->identity_key, vec_array<32>("alice.identity_key"));
    // The key travels as base64 text and is kept decoded.
    EXPECT_EQ(h.published_bundle->kem_pk, *base64_decode(vec("alice.kem_pk_b64")));
    ASSERT_TRUE(h.challenge);
    EXPECT_NE(*h.challenge, vec_array<32>("challenge.a"));  // the next challenge is open
    // The publish response carries the challenge that replaces the used one, so the client can
    // prove itself again without another hello.
    EXPECT_NE(reply_data(out[0]).find(to_hex(*h.challenge)), std::string::npos);
  });
}

// Guards a race: a publish that waited for the identity's lock has to look again whether its
// connection is still registered. Without that it would index a dead connection, and the teardown
// that could remove the entry has already run.
TEST_F(HandlerFixture, PublishOfAConnectionThatLeftMeanwhileLeavesNoIndexEntry) {
  Connection c = hello_done();
  // Another task holds the identity's lock while the publish arrives.
  auto held = circuits::init_identity_locks().try_lock(alice_tag().bytes);
  ASSERT_TRUE(held);
  asio::io_context io;
  std::optional<Result<void, Error>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        result = co_await handle_signaling_text(ctx, c.id, message("publish_key_bundle", publish_json("alice", "ax")));
      },
      asio::detached);
  // poll() runs what is ready and returns, where run() would block on the waiting publish. The
  // unfinished coroutine still counts as work, so the context is not stopped and run() below needs
  // no restart().
  io.poll();
  ASSERT_FALSE(result);  // waiting for the lock
  // The connection ends: its teardown finds no entry naming it and removes its record.
  TeardownSwitch armed;
  teardown_connection(ctx, armed, c.id);
  // Released only after the teardown. The other way round the publish could finish first and the
  // teardown would simply clear its entry, which is not the case under test.
  held.reset();
  io.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(identities.contains(alice_tag()));
}

// The same rule called directly: an id that clients does not hold writes nothing, and one it holds
// overwrites the entry that is there.
TEST_F(HandlerFixture, IndexEntryIsWrittenOnlyWhileRegistered) {
  const ClientId gone = sessions::draw_client_id();
  index_published_identity(ctx, alice_tag(), gone);
  EXPECT_FALSE(identities.contains(alice_tag()));
  Connection c = connect({});
  identities.insert(alice_tag(), gone);  // an older connection's entry is replaced
  index_published_identity(ctx, alice_tag(), c.id);
  EXPECT_EQ(identities.get(alice_tag()), c.id);
}

TEST_F(HandlerFixture, KeyAuthRefusalsCloseWithTheirText) {
  // With hello false the connection has no challenge to prove anything against; text is the
  // message the client must be told.
  struct Case {
    const char* name;
    bool hello;
    std::string data;
    std::string text;
  };
  const Case cases[] = {
      {"no hello", false, publish_json("alice", "ax"), "key authentication failed"},
      {"other binding", true, publish_json("alice", "ay"), std::string(kBadProofText)},
      {"validation failure", true, R"({"key_bundle":1,"conn_signature":""})", "key authentication failed"},
  };
  // A proof over another binding has a text of its own. A missing hello and malformed data, here a
  // number where the key bundle belongs, share the general one.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c = k.hello ? hello_done() : connect(vec_array<32>("binding.x"));
    // Counts from its construction, so it is built before the run and anew for each case.
    RejectionDelta key_auth("key_auth");
    // A refusal is a success for the caller: the handler has answered it with an error and a
    // close, and returns no error of its own.
    ASSERT_TRUE(run(c.id, message("publish_key_bundle", k.data)));
    EXPECT_EQ(key_auth.count(), 1u);
    const auto out = drain(c);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(reply_data(out[0]), R"({"code":"AuthenticationFailed","message":")" + k.text + "\"}");
    EXPECT_EQ(out[1].kind, protocol::WsMessageKind::Close);
    EXPECT_TRUE(out[1].data.empty());
    // A refused connection loses its challenge and is marked closing, so a second publish cannot
    // try another proof against the same challenge.
    clients.with_shared(c.id, [](const sessions::ClientHandle& h) {
      EXPECT_TRUE(h.closing);
      EXPECT_FALSE(h.challenge);
    });
    EXPECT_FALSE(identities.contains(alice_tag()));
  }
}

// Other senders keep the connection's queue full (256 frames, as a partner sending faster than
// the client reads does): every answer to the client's own request still goes in, behind those
// frames, and the client is not taken for a slow consumer.
TEST_F(HandlerFixture, AnswersToTheClientsOwnRequestsFitBesideAQueueOthersFilled) {
  struct Case {
    const char* name;
    bool hello;
    std::string type;
    std::string data;
    std::vector<std::string> answers;  // a Text answer's type, "close" or "publish done"
  };
  const std::string hello_v3 = R"({"supported_versions":[3],"client_info":{"name":"n","version":"v","platform":"p"}})";
  const std::string hello_v2 = R"({"supported_versions":[2],"client_info":{"name":"n","version":"v","platform":"p"}})";
  const Case cases[] = {
      {"ping", false, "ping", "null", {"pong"}},
      {"hello", false, "hello", hello_v3, {"hello_response"}},
      {"hello without v3", false, "hello", hello_v2, {"error", "close"}},
      {"legacy message", false, "encrypted_message", "null", {"error"}},
      {"publish", true, "publish_key_bundle", publish_json("alice", "ax"), {"publish_key_bundle_response", "publish done"}},
      {"publish over another binding", true, "publish_key_bundle", publish_json("alice", "ay"), {"error", "close"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c = k.hello ? hello_done() : connect(vec_array<32>("binding.x"));
    const RejectionDelta slow_consumer("slow_consumer");
    // The second byte is the frame's index, 0 to 255 for a capacity of 256, so a lost or reordered
    // frame would show in the comparison below.
    for (std::size_t i = 0; i < sessions::kOutboundQueueCapacity; ++i) {
      ASSERT_TRUE(sessions::try_send_frame(c.tx, WsMessage::binary(Bytes{0x02, static_cast<std::uint8_t>(i)})));
    }
    ASSERT_TRUE(run(c.id, message(k.type, k.data)));
    // A sender that finds the queue full would normally cancel the connection and count it as a
    // slow consumer; answers to the client's own request must do neither.
    EXPECT_FALSE(c.tx.cancel.is_cancelled());
    EXPECT_EQ(slow_consumer.count(), 0u);
    const auto out = drain(c);
    // The queue ends up above its capacity: for the publish case 256 frames plus 2 answers, 258 in
    // all.
    ASSERT_EQ(out.size(), sessions::kOutboundQueueCapacity + k.answers.size());
    for (std::size_t i = 0; i < sessions::kOutboundQueueCapacity; ++i) {
      EXPECT_EQ(out[i].data, (Bytes{0x02, static_cast<std::uint8_t>(i)}));
    }
    std::vector<std::string> answers;
    for (std::size_t i = sessions::kOutboundQueueCapacity; i < out.size(); ++i) {
      // The frames become names that can be compared with the case's list. An unexpected binary
      // frame turns into "<other>" and fails that comparison.
      if (out[i].kind == protocol::WsMessageKind::Close) {
        answers.push_back("close");
      } else if (out[i].kind == protocol::WsMessageKind::Text) {
        answers.push_back(reply_type(out[i]));
      } else if (out[i] == publish_done_frame()) {
        answers.push_back("publish done");
      } else {
        answers.push_back("<other>");
      }
    }
    EXPECT_EQ(answers, k.answers);
    // The next case uses the same identity, so the record goes, and the index entry too if it
    // names this connection. In cases that published nothing there is no entry to remove.
    clients.remove(c.id);
    identities.remove_if(alice_tag(), [&](const ClientId& named) { return named == c.id; });
  }
}

TEST_F(HandlerFixture, SeventhHelloIsRateLimited) {
  Connection c = connect({});
  const std::string hello = R"({"supported_versions":[3],"client_info":{"name":"n","version":"v","platform":"p"}})";
  // Six hellos on one connection are each answered, so repeating a hello is allowed in itself; the
  // seventh exceeds the limit, which by its text also counts publishes.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(run(c.id, message("hello", hello)));
  RejectionDelta auth_rate("auth_rate");
  ASSERT_TRUE(run(c.id, message("hello", hello)));
  EXPECT_EQ(auth_rate.count(), 1u);
  const auto out = drain(c);
  // Six responses at 0 to 5, then the error at 6 and the close at 7.
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(reply_data(out[6]), R"({"code":"RateLimited","message":"too many hello or publish messages"})");
  EXPECT_EQ(out[7].kind, protocol::WsMessageKind::Close);
  clients.with_shared(c.id, [](const sessions::ClientHandle& h) {
    EXPECT_TRUE(h.closing);
    EXPECT_FALSE(h.challenge);
  });
}

TEST_F(HandlerFixture, TimestampWindowAndUnregisteredConnections) {
  Connection c = connect({});
  // One second outside the window. A clock tick before the check only makes the message older, so
  // the result does not depend on timing.
  auto late = run(c.id, message("ping", std::nullopt, -301));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Invalid timestamp");
  // The far edge still passes. If the clock ticks first, the message is merely 299 seconds ahead.
  ASSERT_TRUE(run(c.id, message("ping", std::nullopt, 300)));
  // One frame, the pong to the second ping: a bad timestamp is returned as an error to the caller
  // and queues no reply.
  EXPECT_EQ(drain(c).size(), 1u);
  // Replies to a connection no longer registered go nowhere and are no error.
  EXPECT_TRUE(run(sessions::draw_client_id(), message("ping", std::nullopt)));
  EXPECT_TRUE(run(sessions::draw_client_id(), message("hello", "{}")));
}

// ---- teardown --------------------------------------------------------------------------------

TEST_F(HandlerFixture, TeardownRunsOnceAndKeepsANewerConnectionsEntry) {
  Connection old_conn = connect({});
  Connection new_conn = connect({});
  // Both records claim the same identity, as when a client reconnects before its old connection
  // has been torn down.
  for (const auto* c : {&old_conn, &new_conn}) {
    clients.with(c->id, [](sessions::ClientHandle& h) { h.identity = vec_array<32>("alice.identity_key"); });
  }
  identities.insert(alice_tag(), new_conn.id);
  std::vector<ClientId> asks_released;
  // Replaces the hook with a recorder, which shows how often a teardown found a record to release
  // asks for.
  ctx.teardown_hooks.release_pending_asks = [&](const ClientId& id, auto) { asks_released.push_back(id); };
  // The metrics are not part of the fixture and other tests may have moved them, so the test
  // checks differences.
  const double open_before = metrics::connections_total().value();
  const double closed_before = metrics::connections_closed_total().value();
  TeardownSwitch armed;
  teardown_connection(ctx, armed, old_conn.id);
  // The switch is spent by the first call. Without it this second call would move the gauges
  // again, although the connection ended once.
  teardown_connection(ctx, armed, old_conn.id);
  EXPECT_EQ(asks_released, std::vector<ClientId>{old_conn.id});
  EXPECT_FALSE(clients.contains(old_conn.id));
  // The entry names the newer connection, so the old one's teardown must leave it; otherwise the
  // identity could no longer be found while it is online.
  EXPECT_EQ(identities.get(alice_tag()), new_conn.id);
  EXPECT_EQ(metrics::connections_total().value(), open_before - 1);
  EXPECT_EQ(metrics::connections_closed_total().value(), closed_before + 1);

  TeardownSwitch armed_new;
  teardown_connection(ctx, armed_new, new_conn.id);
  EXPECT_FALSE(identities.contains(alice_tag()));
  // A record already gone changes only the gauges.
  TeardownSwitch armed_gone;
  teardown_connection(ctx, armed_gone, new_conn.id);
  EXPECT_EQ(asks_released.size(), 2u);  // not for a record that was already gone
  // Three switches fired, for old_conn, for new_conn and for the record already gone, so the count
  // rises by 3 while the hook ran twice.
  EXPECT_EQ(metrics::connections_closed_total().value(), closed_before + 3);
}

// ---- salvage -------------------------------------------------------------------------------------

protocol::WsMessage relay_frame(Bytes payload) {
  // The payload is what salvage files and what comes back inside a SealedDelivery, so tests give
  // each frame its own payload byte to recognise it by.
  protocol::RelayPacket packet;
  packet.payload = std::move(payload);
  return protocol::UnifiedFrame{packet}.encode();
}

TEST_F(HandlerFixture, SalvageFilesRelayPayloadsAndHandsThemToAReadyNewerConnection) {
  Connection closed = connect({});
  ASSERT_TRUE(sessions::try_send_frame(closed.tx, relay_frame(Bytes{7})));
  ASSERT_TRUE(sessions::try_send_frame(closed.tx, protocol::UnifiedFrame{message("pong", "{}")}.encode()));
  ASSERT_TRUE(sessions::try_send_frame(closed.tx, relay_frame(Bytes{8})));
  // Removed first, as a teardown does before its leftovers are salvaged.
  clients.remove(closed.id);

  // Runs one salvage to its end: unsent stands for items already taken off the queue, and the rest
  // is read from the receiver, which is moved away.
  auto salvage = [&](Connection& c, std::vector<sessions::OutboundItem> unsent) {
    asio::io_context io;
    asio::co_spawn(io, salvage_unsent_messages(ctx, alice_tag(), std::move(unsent), std::move(c.rx)), asio::detached);
    io.run();
  };
  log::CaptureForTest capture;
  salvage(closed, {});
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Re-queueing 2 unsent messages of a closed connection"));
  auto q = queues.get(alice_tag());
  ASSERT_TRUE(q);
  // Three frames were queued but two are filed: the pong answers a request on the closed
  // connection and means nothing to a later one.
  ASSERT_EQ(q->items.size(), 2u);
  EXPECT_EQ(q->items[0].payload, Bytes{7});
  // Two one-byte payloads at 65 each.
  EXPECT_EQ(q->bytes, 130u);
  EXPECT_EQ(used.load(), 130u);

  // A newer connection of the identity that has made its first ask gets them at once.
  Connection newer = connect({});
  // Being indexed is not enough for a delivery: the connection must have made its first ask, which
  // this flag stands for.
  clients.with(newer.id, [](sessions::ClientHandle& h) { h.circuits.first_ask_done = true; });
  identities.insert(alice_tag(), newer.id);
  Connection closed2 = connect({});
  ASSERT_TRUE(sessions::try_send_frame(closed2.tx, relay_frame(Bytes{9})));
  clients.remove(closed2.id);
  salvage(closed2, {});
  const auto out = drain(newer);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto frame = protocol::UnifiedFrame::decode(out[i]);
    ASSERT_TRUE(frame);
    const auto& sealed = std::get<protocol::control::SealedDelivery>(std::get<protocol::ControlMessage>(frame->body));
    // Expects 9, 7, 8: salvaged items go in front of what the queue already held, so 9 overtakes
    // the two filed earlier, which keep their order.
    EXPECT_EQ(sealed.sealed, (Bytes{static_cast<std::uint8_t>(i == 0 ? 9 : 7 + i - 1)}));
  }
  EXPECT_TRUE(queues.with_shared(alice_tag(), sessions::is_unused).value_or(true));  // nothing stored or held
  EXPECT_EQ(used.load(), 0u);
}

// A cut connection with frames on its socket that its client had not acknowledged: a newer
// connection that has asked gets the cut's frames only once the linger has settled those,
// which were sent first, whether the client got them (none filed) or not (filed in front).
TEST_F(HandlerFixture, ANewerConnectionGetsTheCutsFramesOnceThoseOnTheWayAreSettled) {
  for (const bool arrived : {false, true}) {
    SCOPED_TRACE(arrived ? "the client got the frames on the way" : "the client never got them");
    Connection newer = connect({});
    clients.with(newer.id, [](sessions::ClientHandle& h) { h.circuits.first_ask_done = true; });
    identities.insert(alice_tag(), newer.id);
    Connection closed = connect({});
    ASSERT_TRUE(sessions::try_send_frame(closed.tx, relay_frame(Bytes{9})));
    clients.remove(closed.id);
    std::vector<sessions::OutboundItem> on_the_way(1);
    on_the_way[0].message = relay_frame(Bytes{5});

    asio::io_context io;
    // Salvage does not file the items passed in; it hands them back with a hold on them. The
    // completion handler stores them for the second coroutine, which settles them.
    asio::co_spawn(io, salvage_unsent_messages(ctx, alice_tag(), std::move(on_the_way), std::move(closed.rx)),
                   [&](std::exception_ptr, std::vector<sessions::OutboundItem> held) { on_the_way = std::move(held); });
    io.run();
    ASSERT_EQ(on_the_way.size(), 1u);
    ASSERT_TRUE(on_the_way[0].offline_hold);  // its place under the caps, ahead of {9}
    // The newer connection is indexed and has asked, yet {9} is kept back: sent now, it would
    // arrive ahead of {5} if {5} turns out to be lost.
    EXPECT_TRUE(drain(newer).empty());

    // Acknowledged frames are dropped along with their hold. The coroutine still has to run on the
    // empty list, because it is what lets {9} go out.
    if (arrived) on_the_way.clear();
    // The first run() ended for lack of work and left the context stopped; without a restart the
    // next run() would return at once.
    io.restart();
    asio::co_spawn(io, file_sent_messages(ctx, alice_tag(), std::move(on_the_way)), asio::detached);
    io.run();
    std::vector<Bytes> got;
    for (const WsMessage& m : drain(newer)) {
      auto frame = protocol::UnifiedFrame::decode(m);
      ASSERT_TRUE(frame);
      got.push_back(std::get<protocol::control::SealedDelivery>(std::get<protocol::ControlMessage>(frame->body)).sealed);
    }
    EXPECT_EQ(got, arrived ? std::vector<Bytes>{Bytes{9}} : (std::vector<Bytes>{Bytes{5}, Bytes{9}}));
    EXPECT_TRUE(queues.with_shared(alice_tag(), sessions::is_unused).value_or(true));
    EXPECT_EQ(used.load(), 0u);
    clients.remove(newer.id);
    identities.remove_if(alice_tag(), [&](const ClientId& id) { return id == newer.id; });
  }
}

TEST_F(HandlerFixture, SalvageOfOnlySignalingRepliesDoesNothing) {
  Connection closed = connect({});
  ASSERT_TRUE(sessions::try_send_frame(closed.tx, protocol::UnifiedFrame{message("pong", "{}")}.encode()));
  log::CaptureForTest capture;
  asio::io_context io;
  asio::co_spawn(io, salvage_unsent_messages(ctx, alice_tag(), {}, std::move(closed.rx)), asio::detached);
  io.run();
  EXPECT_TRUE(capture.records().empty());
  // Checks for absence, not for an unused queue: with nothing to file, not even an empty queue may
  // be created.
  EXPECT_FALSE(queues.contains(alice_tag()));
}

}  // namespace
}  // namespace morvi::signaling

// The control handler, relay routing and the teardown hooks over real session tables,
// driven through handle_control_message and route_relay_packet.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "circuits/ask_refusals.hpp"
#include "circuits/circuit_ask.hpp"
#include "circuits/circuit_sweep.hpp"
#include "core/unix_time.hpp"
#include "handlers_fixture.hpp"
#include "metrics/metrics.hpp"
#include "../support/rejection_counts.hpp"
#include "signaling/pending_delivery.hpp"
#include "signaling/state_sweep_task.hpp"

namespace morvi::circuits {
namespace {

namespace asio = boost::asio;
namespace control = protocol::control;
using test::Conn;
using test::HandlersFixture;
using test::key_of;

// A member resuming on a new connection while its old connection is still registered, whose
// resume finds the peer's leg gone: the pair is torn down, and since the re-homing was put
// back, the old connection (which still listed the side) is told its circuit closed.
TEST_F(HandlersFixture, FailedResumePutsTheLegOwnerBackBeforeTearingDown) {
  Conn a = connect(key_of(1));
  Conn b = connect(key_of(2));
  const auto sides = pair(a, b);
  const control::CircuitCreatedV3& ca = sides.first;
  const control::CircuitCreatedV3& cb = sides.second;
  Conn a2 = connect(key_of(1));  // the identity's newer connection
  ASSERT_TRUE(tables.circuits.remove(cb.circuit_id));

  control_from(a2, ask_for(b.identity, ca.circuit_id));

  const auto to_old = of<control::CircuitClosed>(drain(a));
  ASSERT_EQ(to_old.size(), 1u);
  EXPECT_EQ(to_old[0].circuit_id, ca.circuit_id);
  EXPECT_TRUE(of<control::CircuitResumed>(drain(a2)).empty());
  EXPECT_TRUE(tables.pairs.empty());
  EXPECT_TRUE(tables.circuits.empty());
  EXPECT_TRUE(clients.with_shared(a.id, [](const sessions::ClientHandle& h) { return h.circuits.circuits.empty(); })
                  .value());
  EXPECT_TRUE(clients.with_shared(a2.id, [](const sessions::ClientHandle& h) { return h.circuits.circuits.empty(); })
                  .value());
  EXPECT_TRUE(tables.pair_shares.empty());
  // The failed resume went on as a fresh ask for b.
  EXPECT_EQ(tables.pending.asks().size(), 1u);
}

TEST_F(HandlersFixture, ResumeMovesTheSideAndAnnouncesItToBoth) {
  Conn a = connect(key_of(1));
  Conn b = connect(key_of(2));
  const auto sides = pair(a, b);
  const control::CircuitCreatedV3& ca = sides.first;
  const control::CircuitCreatedV3& cb = sides.second;
  Conn a2 = connect(key_of(1));
  control_from(a2, ask_for(b.identity, ca.circuit_id));
  const auto mine = of<control::CircuitResumed>(drain(a2));
  const auto theirs = of<control::CircuitResumed>(drain(b));
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(mine[0], (control::CircuitResumed{ca.circuit_id, ca.leg_key, cb.circuit_id, 1}));
  EXPECT_EQ(theirs[0], (control::CircuitResumed{cb.circuit_id, cb.leg_key, ca.circuit_id, 0}));
  EXPECT_TRUE(clients.with_shared(a.id, [](const sessions::ClientHandle& h) { return h.circuits.circuits.empty(); })
                  .value());
  EXPECT_EQ(tables.circuits.get(ca.circuit_id)->owner_client, a2.id);
  EXPECT_EQ(tables.circuits.get(cb.circuit_id)->peer_client, a2.id);
  EXPECT_TRUE(tables.pending.asks().empty());
}

// A packet stored only because the relay-wide outbound budget was short is handed to the
// target's live connection at once (once it has made its first ask), not left until its
// next publish.
TEST_F(HandlersFixture, PacketStoredForAnOverloadedLiveTargetIsDeliveredAtOnce) {
  budget = std::make_shared<sessions::OutboundBudget>(30000);
  ctx.settings.forward_budget_wait = std::chrono::milliseconds(50);
  Conn a = connect(key_of(1));
  Conn b = connect(key_of(2));
  const auto sides = pair(a, b);
  const control::CircuitCreatedV3& ca = sides.first;
  clients.with(b.id, [](sessions::ClientHandle& h) { h.circuits.first_ask_done = true; });
  // Another connection's queued bytes take the relay-wide budget.
  auto filler = sessions::new_outbound_channel(budget, sessions::SourceKey{});
  ASSERT_TRUE(sessions::try_send_frame(filler.sender, protocol::WsMessage::binary(Bytes(29900, 1))));

  const Bytes payload(100, 0x42);
  asio::io_context io;
  std::optional<sessions::HandlerResult> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await route_relay_packet(ctx, a.id, packet(ca, payload)); },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The budget comes back once the routing has given up and stored the packet.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await timer.async_wait(asio::use_awaitable);
        while (filler.receiver.try_pop()) {
        }
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(result && result->ok());
  const auto got = of<control::SealedDelivery>(drain(b));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sealed, payload);
  // Nothing is stored or on its way any more (an emptied entry waits for the sweep).
  EXPECT_TRUE(queues.with_shared(sessions::id_tag(b.identity), sessions::is_unused).value_or(true));
  EXPECT_EQ(used.load(), 0u);
  EXPECT_EQ(of<control::MessageAck>(drain(a)).size(), 1u);
}

TEST_F(HandlersFixture, ForwardRetagsForTheReceiverAndAcksWithThePayloadsId) {
  Conn a = connect(key_of(1));
  Conn b = connect(key_of(2));
  const auto sides = pair(a, b);
  const control::CircuitCreatedV3& ca = sides.first;
  const control::CircuitCreatedV3& cb = sides.second;
  Bytes payload(162, 0);
  payload[0] = 2;
  for (int i = 1; i <= 16; ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
  protocol::RelayPacket p = packet(ca, payload);
  p.kind = 9;
  p.flags = 0x0F;
  ASSERT_TRUE(relay_from(a, p).ok());
  const auto frames = drain(b);
  ASSERT_EQ(frames.size(), 1u);
  const auto& out = std::get<protocol::RelayPacket>(frames[0].body);
  EXPECT_EQ(out.circuit_id, cb.circuit_id);
  EXPECT_EQ(out.kind, 9);
  EXPECT_EQ(out.flags, 0x0F);
  EXPECT_EQ(out.payload, payload);
  protocol::RelayKey bkey{};
  std::copy(cb.leg_key.begin(), cb.leg_key.end(), bkey.begin());
  EXPECT_TRUE(protocol::relay_tag_matches(bkey, out));
  const auto acks = of<control::MessageAck>(drain(a));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].message_id, "a1a2a3a4a5a6a7a8a9aaabacadaeafb0");
}

TEST_F(HandlersFixture, RoutingFailuresNameTheirCause) {
  Conn a = connect(key_of(1));
  Conn b = connect(key_of(2));
  Conn stranger = connect(key_of(3));
  const auto sides = pair(a, b);
  const control::CircuitCreatedV3& ca = sides.first;
  protocol::RelayPacket bad = packet(ca, Bytes{1, 2, 3});
  bad.payload[0] ^= 1;
  EXPECT_EQ(relay_from(a, bad).error().message(), "Authentication failed");
  EXPECT_EQ(relay_from(stranger, packet(ca, Bytes{1})).error().message(), "Client not in circuit");
  protocol::RelayPacket unknown = packet(ca, Bytes{1});
  unknown.circuit_id.fill(0x77);
  EXPECT_EQ(relay_from(a, unknown).error().message(), "Unknown circuit");
  const auto errors = of<control::Error>(drain(a));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Circuit not found: " + std::string(32, '7'));
  EXPECT_TRUE(drain(b).empty());
  EXPECT_TRUE(drain(stranger).empty());
}

TEST_F(HandlersFixture, OfflineCapsCountMessagesAndSteadySizedRecords) {
  const IdentityTag t = sessions::id_tag(key_of(9));
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(store_offline_packet(sig.offline, t, Bytes(1226, 1), 1));
  EXPECT_EQ(store_offline_packet(sig.offline, t, Bytes(1226, 1), 1), OfflineQueueFull::RecipientFull);
  EXPECT_FALSE(store_offline_packet(sig.offline, t, Bytes(1225, 1), 1));
  for (int i = 0; i < 499; ++i) ASSERT_FALSE(store_offline_packet(sig.offline, t, Bytes(10, 1), 1));
  EXPECT_EQ(store_offline_packet(sig.offline, t, Bytes(10, 1), 1), OfflineQueueFull::RecipientFull);
  const std::uint64_t expected = 500 * (1226 + 64) + (1225 + 64) + 499 * (10 + 64);
  EXPECT_EQ(used.load(), expected);
  EXPECT_EQ(queues.get(t)->bytes, expected);

  // The relay-wide cap: TotalFull, and a refused first store leaves no empty queue.
  signaling::OfflineTables small{queues, knocks, used, expected + 100, 1u << 24};
  const IdentityTag u = sessions::id_tag(key_of(10));
  EXPECT_EQ(store_offline_packet(small, u, Bytes(37, 1), 1), OfflineQueueFull::TotalFull);
  EXPECT_FALSE(queues.contains(u));
  EXPECT_FALSE(store_offline_packet(small, u, Bytes(36, 1), 1));
}

// Messages a delivery has taken out of a full queue still fill it: the routing refuses the
// next one (for the identity, and relay-wide for anyone) instead of storing it in their place.
TEST_F(HandlersFixture, OfflineCapsCountTheMessagesOfARunningDelivery) {
  const IdentityTag t = sessions::id_tag(key_of(9));
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(store_offline_packet(sig.offline, t, Bytes(10, 1), 1));
  auto pending = signaling::find_pending_for_identity(sig.offline, t);
  ASSERT_TRUE(pending);
  EXPECT_EQ(store_offline_packet(sig.offline, t, Bytes(10, 1), 1), OfflineQueueFull::RecipientFull);
  auto send = pending->next();
  pending->sent(*send, true);  // queued to the connection, not yet written
  EXPECT_EQ(store_offline_packet(sig.offline, t, Bytes(10, 1), 1), OfflineQueueFull::RecipientFull);
  signaling::OfflineTables small{queues, knocks, used, 1000 * (10 + 64) + 73, 1u << 24};
  EXPECT_EQ(store_offline_packet(small, sessions::id_tag(key_of(10)), Bytes(10, 1), 1), OfflineQueueFull::TotalFull);
  send.reset();  // written: its place is free
  EXPECT_FALSE(store_offline_packet(sig.offline, t, Bytes(10, 1), 1));
  EXPECT_EQ(store_offline_packet(sig.offline, t, Bytes(10, 1), 1), OfflineQueueFull::RecipientFull);
}

// Other senders keep the asking connection's queue full (256 frames, as a partner sending
// faster than it reads does): every answer to what it sent still goes in, behind those frames,
// and it is not taken for a slow consumer.
TEST_F(HandlersFixture, AnswersToTheAskerFitBesideAQueueOthersFilled) {
  // Each case returns the asker and the control messages it must get, in order.
  const BehindAFullQueue cases[] = {
      {"ask for oneself",
       [&] {
         Conn a = connect(key_of(1));
         fill_queue(a);
         control_from(a, ask_for(a.identity));
         return std::pair{std::move(a), std::vector<protocol::ControlMessage>{
                                            control::Error{protocol::ControlErrorCode::Refused, kSelfAsk}}};
       }},
      {"packet for an unknown circuit",
       [&] {
         Conn a = connect(key_of(1));
         control::CircuitCreatedV3 nowhere;
         nowhere.circuit_id.fill(0x77);
         nowhere.leg_key = Bytes(32, 1);
         fill_queue(a);
         (void)relay_from(a, packet(nowhere, Bytes{1}));
         return std::pair{std::move(a), std::vector<protocol::ControlMessage>{control::Error{
                                            protocol::ControlErrorCode::CircuitNotFound,
                                            "Circuit not found: " + std::string(32, '7')}}};
       }},
      {"blinded ask without an identity",
       [&] {
         Conn a = connect(key_of(1));
         clients.with(a.id, [](sessions::ClientHandle& h) { h.identity.reset(); });
         fill_queue(a);
         control_from(a, blind_ask(9));
         return std::pair{std::move(a), std::vector<protocol::ControlMessage>{control::Error{
                                            protocol::ControlErrorCode::KeyBundleRequired, kPublishFirst}}};
       }},
      {"ask that completes a pair",
       [&] {
         Conn a = connect(key_of(1));
         Conn b = connect(key_of(2));
         const control::CircuitCreatedV3 expected = pair_on_waiting_ask(a, b, b);
         return std::pair{std::move(b), std::vector<protocol::ControlMessage>{expected}};
       }},
      {"resume on a new connection",
       [&] {
         Conn a = connect(key_of(1));
         Conn b = connect(key_of(2));
         const auto [ca, cb] = pair(a, b);
         Conn a2 = connect(key_of(1));
         fill_queue(a2);
         control_from(a2, ask_for(b.identity, ca.circuit_id));
         return std::pair{std::move(a2), std::vector<protocol::ControlMessage>{
                                             control::CircuitResumed{ca.circuit_id, ca.leg_key, cb.circuit_id, 1}}};
       }},
      {"blinded ask on its own spent token",
       [&] {
         Conn c = connect(key_of(3));
         Conn d = connect(key_of(4));
         control_from(c, blind_ask(5));
         control_from(d, blind_ask(5));
         const auto created = of<control::CircuitCreatedV3>(drain(c));
         EXPECT_EQ(created.size(), 1u);
         fill_queue(c);
         control_from(c, blind_ask(5));
         return std::pair{std::move(c),
                          std::vector<protocol::ControlMessage>{
                              control::CircuitClosed{created.empty() ? CircuitId{} : created[0].circuit_id, 0},
                              control::BlindAskBusy{Bytes(32, 0xE1)}}};
       }},
  };
  expect_behind_a_full_queue(cases);
}

// Notices that another member's action owes a member whose queue its partners keep full
// (256 frames, as a slow reader under a flood has it): none cuts the member, each waits in
// line and arrives behind what was queued before it.
TEST_F(HandlersFixture, NoticesOthersCauseWaitBehindAQueueOthersFilled) {
  // Each case returns the member whose queue was full and the notices it must get, in order.
  const BehindAFullQueue cases[] = {
      {"a pair made on its waiting ask",
       [&] {
         Conn a = connect(key_of(1));
         Conn b = connect(key_of(2));
         const control::CircuitCreatedV3 expected = pair_on_waiting_ask(a, b, a);
         return std::pair{std::move(a), std::vector<protocol::ControlMessage>{expected}};
       }},
      {"its peer's ClosePair",
       [&] {
         Conn a = connect(key_of(1));
         Conn b = connect(key_of(2));
         const auto [ca, cb] = pair(a, b);
         fill_queue(a);
         control_from(b, control::ClosePair{cb.circuit_id});
         EXPECT_TRUE(of<control::CircuitClosed>(drain(b)).empty());
         return std::pair{std::move(a),
                          std::vector<protocol::ControlMessage>{control::CircuitClosed{ca.circuit_id, 0}}};
       }},
      {"its peer asking afresh",
       [&] {
         Conn a = connect(key_of(1));
         Conn b = connect(key_of(2));
         const auto [ca, cb] = pair(a, b);
         fill_queue(a);
         control_from(b, ask_for(a.identity));
         return std::pair{std::move(a),
                          std::vector<protocol::ControlMessage>{control::CircuitClosed{ca.circuit_id, 0}}};
       }},
      {"the sweep ending a blinded pair its peer left",
       [&] {
         Conn c = connect(key_of(3));
         Conn d = connect(key_of(4));
         control_from(c, blind_ask(5));
         control_from(d, blind_ask(5));
         const auto created = of<control::CircuitCreatedV3>(drain(c));
         EXPECT_EQ(created.size(), 1u);
         const Instant left_at = std::chrono::steady_clock::now();
         disconnect(d, left_at);
         fill_queue(c);
         const LiveSet live{c.id};
         (void)sweep_circuits(left_at, live, tables, ctx.directory, ctx.row_locks);
         (void)sweep_circuits(left_at + std::chrono::seconds(541), live, tables, ctx.directory, ctx.row_locks);
         EXPECT_TRUE(tables.blind_pairs.empty());
         return std::pair{std::move(c), std::vector<protocol::ControlMessage>{control::CircuitClosed{
                                            created.empty() ? CircuitId{} : created[0].circuit_id, 0}}};
       }},
  };
  const morvi::testing::RejectionDelta slow_consumer("slow_consumer");
  expect_behind_a_full_queue(cases);
  EXPECT_EQ(slow_consumer.count(), 0u);
}

// A member may resume its pair again and again, each time owing its peer a notice: the
// resuming member's handler waits for the peer's place as its relay packets do. A peer that
// reads gets the notice once a place frees; one that takes nothing is a slow consumer at the
// deadline.
TEST_F(HandlersFixture, AResumeNoticeWaitsForThePeersPlaceUntilTheDeadline) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the peer reads" : "the peer takes nothing");
    ctx.settings.forward_budget_wait = std::chrono::milliseconds(300);
    Conn a = connect(key_of(1));
    Conn b = connect(key_of(2));
    const auto [ca, cb] = pair(a, b);
    const auto sender = outbound_of(b);
    ASSERT_TRUE(sender);
    ASSERT_NO_FATAL_FAILURE(fill_queue(b));
    Conn a2 = connect(key_of(1));
    asio::io_context io;
    bool handled = false;
    asio::co_spawn(io, handle_control_message(ctx, a2.id, ask_for(b.identity, ca.circuit_id)),
                   [&](std::exception_ptr, const sessions::HandlerResult&) { handled = true; });
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(handled);
    EXPECT_FALSE(sender->cancel.is_cancelled());
    // The asker's own answer does not wait for the peer.
    EXPECT_EQ(of<control::CircuitResumed>(drain(a2)),
              (std::vector<control::CircuitResumed>{{ca.circuit_id, ca.leg_key, cb.circuit_id, 1}}));
    if (reads) {
      ASSERT_TRUE(b.rx.try_pop());
    }
    io.run_for(std::chrono::seconds(2));
    EXPECT_TRUE(handled);
    EXPECT_EQ(sender->cancel.is_cancelled(), !reads);
    std::vector<control::CircuitResumed> expected;
    if (reads) expected.push_back(control::CircuitResumed{cb.circuit_id, cb.leg_key, ca.circuit_id, 0});
    EXPECT_EQ(of<control::CircuitResumed>(drain(b)), expected);
    disconnect(a);
    disconnect(a2);
    disconnect(b);
  }
}

TEST(RelayMessageId, PayloadRuleAndRandomFallback) {
  Bytes p(162, 0x11);
  p[0] = 2;
  EXPECT_EQ(relay_message_id(p), std::string(32, '1'));
  const std::string short_id = relay_message_id(ByteView(p).first(161));
  EXPECT_EQ(short_id.size(), 36u);
  EXPECT_EQ(short_id[14], '4');
  p[0] = 3;
  EXPECT_EQ(relay_message_id(p).size(), 36u);
  EXPECT_NE(relay_message_id(Bytes{}), relay_message_id(Bytes{}));
}

// Many connections pair, exchange, close pairs or drop away, and reconnect; once every pair
// is closed and every connection torn down, every table, share and the gauge are back to zero.
// One tick of the state sweep over the real tables. A connection registers after the tick
// took its snapshot of the registered connections and asks before the circuit tables are
// walked: its ask survives, and the target's answer pairs them. The ask of a connection that
// has left (its teardown has not released it yet) goes.
TEST_F(HandlersFixture, AnAskPlacedBetweenTheSweepsSnapshotAndItsWalkSurvives) {
  Conn left = connect(key_of(5));
  control_from(left, ask_for(key_of(6)));
  (void)clients.remove(left.id);
  std::optional<Conn> newcomer;
  signaling::CircuitSweepHooks hooks;
  hooks.trim_ask_windows = [&](signaling::SweepInstant) {  // after the snapshot, before the walk
    newcomer = connect(key_of(3));
    control_from(*newcomer, ask_for(key_of(4)));
  };
  hooks.sweep_circuits = [&](signaling::SweepInstant now, const LiveSet& live) {
    EXPECT_FALSE(live.contains(newcomer->id));
    return sweep_circuits(now, live, tables, ctx.directory, ctx.row_locks);
  };
  ASSERT_EQ(tables.pending.asks().size(), 1u);
  signaling::run_sweep_tick(sig, hooks, std::chrono::hours(1), std::chrono::steady_clock::now(), core::unix_now());
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(tables.pending.asks().size(), 1u);

  Conn target = connect(key_of(4));
  control_from(target, ask_for(key_of(3)));
  EXPECT_EQ(of<control::CircuitCreatedV3>(drain(*newcomer)).size(), 1u);
  EXPECT_EQ(of<control::CircuitCreatedV3>(drain(target)).size(), 1u);
  EXPECT_TRUE(tables.pending.asks().empty());
  disconnect(*newcomer);
  disconnect(target);
}

TEST_F(HandlersFixture, ManyPairsReturnEveryTableToZero) {
  const double gauge_before = metrics::circuits_total().value();
  std::vector<Conn> conns;
  for (std::uint8_t i = 0; i < 40; ++i) conns.push_back(connect(key_of(static_cast<std::uint8_t>(i + 10)), i % 3));
  std::vector<std::pair<control::CircuitCreatedV3, control::CircuitCreatedV3>> made;
  for (std::size_t i = 0; i < conns.size(); i += 2) made.push_back(pair(conns[i], conns[i + 1]));
  for (std::size_t k = 0; k < made.size(); ++k) {
    ASSERT_TRUE(relay_from(conns[2 * k], packet(made[k].first, Bytes{1, 2, 3})).ok());
  }
  // Half the pairs: the second member drops away and comes back with a resume.
  for (std::size_t k = 0; k < made.size(); k += 2) {
    Conn& b = conns[2 * k + 1];
    disconnect(b);
    ASSERT_TRUE(relay_from(conns[2 * k], packet(made[k].first, Bytes{4})).ok());
    b = connect(b.identity, 1);
    control_from(b, ask_for(conns[2 * k].identity, made[k].second.circuit_id));
  }
  // Pending asks that will never be answered, then every pair closed and everyone gone.
  control_from(conns[0], ask_for(key_of(200)));
  for (std::size_t k = 0; k < made.size(); ++k) control_from(conns[2 * k], control::ClosePair{made[k].first.circuit_id});
  for (Conn& c : conns) disconnect(c);
  // Their writers end: what was queued to them leaves the relay. What was stored for members
  // that never came back (and the knock of the unanswered ask) expires.
  for (Conn& c : conns) (void)c.rx.drain();
  (void)signaling::expire_offline_items(sig.offline, UINT64_MAX, 0);

  EXPECT_TRUE(tables.circuits.empty());
  EXPECT_TRUE(tables.pairs.empty());
  EXPECT_TRUE(tables.blind_pairs.empty());
  EXPECT_TRUE(tables.blind_memberships.empty());
  EXPECT_TRUE(tables.pending.asks().empty());
  EXPECT_TRUE(tables.pending.consistent_for_test());
  EXPECT_EQ(tables.pending.source_count_for_test(), 0u);
  EXPECT_TRUE(tables.pair_shares.empty());
  EXPECT_TRUE(queues.empty());
  EXPECT_EQ(used.load(), 0u);
  EXPECT_EQ(metrics::circuits_total().value(), gauge_before);
}

}  // namespace
}  // namespace morvi::circuits

namespace morvi::circuits {
namespace {

// The hand-written ack frame is the protocol layer's encoding of the same MessageAck.
TEST(MessageAckFrame, MatchesTheControlMessageEncoding) {
  for (std::string id : {std::string("0123456789abcdef0123456789abcdef"), std::string(36, 'u'), std::string()}) {
    const protocol::UnifiedFrame expected{protocol::ControlMessage{control::MessageAck{id, {}, {}, 1'700'000'123}}};
    EXPECT_EQ(message_ack_frame(id, 1'700'000'123), expected.encode());
  }
}

}  // namespace
}  // namespace morvi::circuits

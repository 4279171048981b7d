#pragma once
// A circuit context over real session tables: the clients map with outbound queues, the
// identity index, the offline store and the circuit tables, with members that connect,
// pair up, send control messages and leave as a client would.

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "circuits/circuit_hooks.hpp"
#include "circuits/control_handler.hpp"
#include "circuits/relay_routing.hpp"
#include "protocol/unified_frame.hpp"

namespace morvi::circuits::test {

namespace asio = boost::asio;
namespace control = protocol::control;

struct Conn {
  ClientId id{};
  sessions::IdentityKey identity{};
  sessions::OutboundReceiver rx;
};

inline sessions::IdentityKey key_of(std::uint8_t n) {
  sessions::IdentityKey k{};
  k.fill(n);
  return k;
}

struct HandlersFixture : ::testing::Test {
  sessions::ClientsMap clients;
  sessions::IdentityIndex identities;
  sessions::OfflineQueues queues{4};
  KnockStore knocks{16'777'216};
  std::atomic<std::uint64_t> used{0};
  std::shared_ptr<sessions::OutboundBudget> budget = std::make_shared<sessions::OutboundBudget>(1u << 30);
  signaling::SignalingContext sig{clients, identities, signaling::OfflineTables{queues, knocks, used, 1u << 28, 1u << 24},
                                  259'200, {}, {}};
  CircuitTables tables;
  CircuitContext ctx{sig, tables, settings()};

  static CircuitSettings settings() {
    CircuitSettings s;
    s.circuit_limits = circuit_ask_limits(18000, 1024, 25);
    s.blind_limits = FairShareLimits{18000, 4096, 13500};
    return s;
  }

  // A well-formed blinded ask for the pair token made of `token` bytes.
  static control::BlindAsk blind_ask(std::uint8_t token) {
    control::BlindAsk blind;
    blind.pair_token = Bytes(32, token);
    blind.ephemeral_key = Bytes(32, 0xE1);  // distinct: a BlindAskBusy echoes it
    blind.kem_ephemeral_pk = Bytes(protocol::kKemPublicKeySize, 2);
    blind.ephemeral_sig = Bytes(protocol::kSignatureSize, 3);
    blind.padding = Bytes(protocol::kBlindAskPaddingSize, 0);
    return blind;
  }

  // A registered connection that published `identity`; the index names it.
  Conn connect(const sessions::IdentityKey& identity, std::uint8_t source = 1) {
    auto channel = sessions::new_outbound_channel(budget, sessions::SourceKey{});
    const ClientId id = sessions::draw_client_id();
    sessions::SourceKey src;
    src.tag = sessions::SourceKey::kKeyed;
    src.digest.fill(source);
    sessions::ClientHandle handle(id, TcpEndpoint{}, src, ByteArray<32>{}, channel.sender,
                                  std::chrono::steady_clock::now());
    handle.identity = identity;
    handle.published = true;
    core::KeyBundleBytes bundle{};
    bundle.identity_key = identity;
    bundle.identity_agreement_key.fill(0xaa);
    bundle.kem_pk = Bytes(protocol::kKemPublicKeySize, identity[0]);
    bundle.bundle_signature.fill(0xbb);
    handle.published_bundle = std::make_shared<const core::KeyBundleBytes>(bundle);
    clients.insert(id, std::move(handle));
    identities.insert(sessions::id_tag(identity), id);
    return Conn{id, identity, std::move(channel.receiver)};
  }

  template <class Coro>
  void run(Coro coro) {
    asio::io_context io;
    asio::co_spawn(io, std::move(coro), asio::detached);
    io.run();
  }

  void control_from(const Conn& c, protocol::ControlMessage m) {
    run([&]() -> asio::awaitable<void> { (void)co_await handle_control_message(ctx, c.id, std::move(m)); });
  }

  sessions::HandlerResult relay_from(const Conn& c, protocol::RelayPacket p) {
    std::optional<sessions::HandlerResult> result;
    run([&]() -> asio::awaitable<void> { result = co_await route_relay_packet(ctx, c.id, std::move(p)); });
    return std::move(*result);
  }

  static control::CircuitAsk ask_for(const sessions::IdentityKey& target, std::optional<CircuitId> resume = CircuitId{}) {
    control::CircuitAsk a;
    a.target_identity = Bytes(target.begin(), target.end());
    a.ephemeral_key = Bytes(32, 0xE1);
    a.kem_ephemeral_pk = Bytes(protocol::kKemPublicKeySize, 0xE2);
    a.ephemeral_sig = Bytes(protocol::kSignatureSize, 0xE3);
    a.knock = Bytes(protocol::kKnockSize, 0x03);
    a.resume_circuit = resume;
    return a;
  }

  // Every frame queued for the connection, decoded.
  static std::vector<protocol::UnifiedFrame> drain(Conn& c) {
    std::vector<protocol::UnifiedFrame> out;
    for (auto item = c.rx.try_pop(); item; item = c.rx.try_pop()) {
      out.push_back(*protocol::UnifiedFrame::decode(item->message));
    }
    return out;
  }
  template <class T>
  static std::vector<T> of(const std::vector<protocol::UnifiedFrame>& frames) {
    std::vector<T> out;
    for (const auto& f : frames) {
      if (auto* m = std::get_if<protocol::ControlMessage>(&f.body)) {
        if (auto* t = std::get_if<T>(m)) out.push_back(*t);
      }
    }
    return out;
  }

  // a asks first (member A), then b: both sides' CircuitCreatedV3.
  std::pair<control::CircuitCreatedV3, control::CircuitCreatedV3> pair(Conn& a, Conn& b) {
    control_from(a, ask_for(b.identity));
    control_from(b, ask_for(a.identity));
    auto ca = of<control::CircuitCreatedV3>(drain(a));
    auto cb = of<control::CircuitCreatedV3>(drain(b));
    EXPECT_EQ(ca.size(), 1u);
    EXPECT_EQ(cb.size(), 1u);
    return {ca.at(0), cb.at(0)};
  }

  static protocol::RelayPacket packet(const control::CircuitCreatedV3& side, Bytes payload) {
    protocol::RelayPacket p;
    p.circuit_id = side.circuit_id;
    p.payload = std::move(payload);
    protocol::RelayKey key{};
    std::copy(side.leg_key.begin(), side.leg_key.end(), key.begin());
    p.auth_tag = protocol::relay_auth_tag16(key, p.circuit_id, p.payload);
    return p;
  }

  // The connection's outbound sender, as the handlers reach it.
  std::optional<sessions::OutboundSender> outbound_of(const Conn& c) {
    return clients.with_shared(c.id, [](const sessions::ClientHandle& h) { return h.outbound; });
  }

  // Fills the connection's queue to capacity with relay frames, as partners sending faster
  // than it reads do.
  void fill_queue(const Conn& c) {
    const auto sender = outbound_of(c);
    ASSERT_TRUE(sender);
    for (std::size_t i = 0; i < sessions::kOutboundQueueCapacity; ++i) {
      ASSERT_TRUE(sessions::try_send_frame(*sender, protocol::WsMessage::binary(Bytes{0x04, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})));
    }
  }

  // A member whose queue others filled, and the control messages it must get behind that
  // filler, in order.
  struct BehindAFullQueue {
    const char* name;
    std::function<std::pair<Conn, std::vector<protocol::ControlMessage>>()> run;
  };

  // Runs each case: its member is not cut and gets the filler, then exactly its messages.
  void expect_behind_a_full_queue(std::span<const BehindAFullQueue> cases) {
    for (const BehindAFullQueue& k : cases) {
      SCOPED_TRACE(k.name);
      auto [member, expected] = k.run();
      EXPECT_FALSE(clients.with_shared(member.id, [](const sessions::ClientHandle& h) { return h.outbound.cancel.is_cancelled(); })
                       .value_or(true));
      const auto frames = drain(member);
      EXPECT_EQ(frames.size(), sessions::kOutboundQueueCapacity + expected.size());
      std::vector<protocol::ControlMessage> got;
      for (std::size_t i = sessions::kOutboundQueueCapacity; i < frames.size(); ++i) {
        if (auto* m = std::get_if<protocol::ControlMessage>(&frames[i].body)) got.push_back(*m);
      }
      EXPECT_EQ(got, expected);
    }
  }

  // a asks for b; once b has seen the knock, the queue of `full` (a or b) is filled and b asks
  // back, which makes the pair on a's waiting ask. Returns the CircuitCreatedV3 `full` must
  // get: that of the other member with the circuits swapped, `full`'s own leg key, the other
  // member's bundle and `full`'s side (a asked first: side 0).
  control::CircuitCreatedV3 pair_on_waiting_ask(Conn& a, Conn& b, const Conn& full) {
    control_from(a, ask_for(b.identity));
    (void)drain(b);  // the knock
    fill_queue(full);
    control_from(b, ask_for(a.identity));
    Conn& other = &full == &a ? b : a;
    const auto created = of<control::CircuitCreatedV3>(drain(other));
    EXPECT_EQ(created.size(), 1u);
    if (created.empty()) return {};
    control::CircuitCreatedV3 expected = created[0];
    expected.circuit_id = created[0].peer_circuit_id;
    expected.peer_circuit_id = created[0].circuit_id;
    expected.side = &full == &a ? 0 : 1;
    const std::optional<CircuitLeg> leg = tables.circuits.get(expected.circuit_id);
    EXPECT_TRUE(leg);
    if (leg) expected.leg_key = Bytes(leg->owner_token.key.begin(), leg->owner_token.key.end());
    expected.peer_bundle.identity_key = Bytes(other.identity.begin(), other.identity.end());
    expected.peer_bundle.kem_pk = Bytes(protocol::kKemPublicKeySize, other.identity[0]);
    return expected;
  }

  // The connection's teardown as the session runs it: out of the index (when it still names
  // this connection) and the map, then the circuit layer's share.
  void disconnect(Conn& c, Instant now = std::chrono::steady_clock::now()) {
    identities.remove_if(sessions::id_tag(c.identity), [&](const ClientId& named) { return named == c.id; });
    std::optional<sessions::ClientHandle> removed = clients.remove(c.id);
    ASSERT_TRUE(removed);
    release_pending_asks(ctx, c.id);
    release_circuits(ctx, c.id, removed->circuits, now);
  }
};

}  // namespace morvi::circuits::test

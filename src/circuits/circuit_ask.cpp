#include "circuits/circuit_ask.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "circuits/ask_refusals.hpp"
#include "circuits/create_circuit.hpp"
#include "circuits/pair_locks.hpp"
#include "circuits/pair_teardown.hpp"
#include "circuits/published_bundle.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/outbound_queue.hpp"

namespace morvi::circuits {

Bytes ephemeral_block(ByteView signature, ByteView kem_key) {
  Bytes block;
  block.reserve(signature.size() + kem_key.size());
  block.insert(block.end(), signature.begin(), signature.end());
  block.insert(block.end(), kem_key.begin(), kem_key.end());
  return block;
}

namespace {

namespace asio = boost::asio;
namespace control = protocol::control;

// The asker's and the peer's sides of an existing pair.
struct Sides {
  CircuitId mine{};
  LegToken my_token;
  CircuitId peer{};
  LegToken peer_token;
  std::uint8_t flag = 0;  // 1 when the asker is member A: the opposite of its CircuitCreatedV3 side
};

Sides sides_of(const PairRow& row, const IdentityTag& asker) {
  if (row.identity_a == asker) return {row.circuit_a, row.token_a, row.circuit_b, row.token_b, 1};
  return {row.circuit_b, row.token_b, row.circuit_a, row.token_a, 0};
}

Bytes key_copy(const LegToken& token) { return Bytes(token.key.begin(), token.key.end()); }

// The peer's notice that its pair was resumed. A member may resume its pair again and
// again, each time telling the peer: unlike the other notices, these are not bounded by
// what the peer itself asked for. So the resuming member waits for the peer's place as its
// relay packets do (the peer reading behind a full queue gets it in its turn, a peer that
// does not read is a slow consumer at the deadline), and its resumes are paced by the
// peer's reading.
asio::awaitable<void> announce_resume_to_peer(CircuitContext& ctx, const ClientId& peer, control::CircuitResumed notice) {
  const std::optional<sessions::OutboundSender> sender = outbound_of(ctx.clients, peer);
  if (!sender) co_return;
  // Named first: g++ 12 destroys a non-trivial temporary inside co_await twice.
  protocol::WsMessage frame = protocol::UnifiedFrame{protocol::ControlMessage{std::move(notice)}}.encode();
  auto send = sessions::send_with_budget(*sender, std::move(frame), std::nullopt, ctx.settings.forward_budget_wait);
  (void)co_await std::move(send);
}

// Moves the asker's side onto its new connection and announces the resumed pair to both
// members. When the row or a leg turned out to be gone, every change made on the way is put
// back (so the old connection is still told when the pair is then torn down) and the
// answer is false.
asio::awaitable<bool> resume_pair(CircuitContext& ctx, const PairTag& tag, const ClientId& asker, const Sides& s) {
  CircuitTables& t = ctx.tables;
  std::optional<ClientId> old_owner;
  (void)t.circuits.with(s.mine, [&](CircuitLeg& leg) {
    old_owner = leg.owner_client;
    leg.owner_client = asker;
  });
  std::optional<ClientId> old_peer_client;
  std::optional<ClientId> peer_conn;
  (void)t.circuits.with(s.peer, [&](CircuitLeg& leg) {
    old_peer_client = leg.peer_client;
    leg.peer_client = asker;
    peer_conn = leg.owner_client;
  });
  const bool moved = old_owner && *old_owner != asker;
  std::optional<ConnCircuit> old_entry;
  if (moved) {
    (void)ctx.directory.with_circuits(*old_owner, [&](ConnectionCircuits& c) {
      if (auto node = c.circuits.extract(s.mine)) old_entry = node.mapped();
    });
  }
  std::optional<ConnCircuit> replaced_entry;
  (void)ctx.directory.with_circuits(asker, [&](ConnectionCircuits& c) {
    if (auto it = c.circuits.find(s.mine); it != c.circuits.end()) replaced_entry = it->second;
    c.circuits[s.mine] = ConnCircuit{s.mine, s.peer, peer_conn.value_or(ClientId{}), s.my_token};
  });
  std::optional<ClientId> peer_entry_client;
  if (peer_conn) {
    (void)ctx.directory.with_circuits(*peer_conn, [&](ConnectionCircuits& c) {
      if (auto it = c.circuits.find(s.peer); it != c.circuits.end()) {
        peer_entry_client = it->second.peer_client;
        it->second.peer_client = asker;
      }
    });
  }

  const bool row_there = t.pairs.with(tag, [](PairRow& row) {
    row.pending_since.reset();
    row.member_left_at.reset();
  });
  if (row_there && t.circuits.contains(s.mine) && t.circuits.contains(s.peer)) {
    (void)ctx.directory.try_reply_control(asker, control::CircuitResumed{s.mine, key_copy(s.my_token), s.peer, s.flag});
    const std::optional<ClientId> peer_now =
        t.circuits.with_shared(s.peer, [](const CircuitLeg& leg) { return leg.owner_client; });
    if (peer_now) {
      // Named first: g++ 12 destroys a non-trivial temporary inside co_await twice.
      auto announce = announce_resume_to_peer(
          ctx, *peer_now, control::CircuitResumed{s.peer, key_copy(s.peer_token), s.mine, static_cast<std::uint8_t>(s.flag ^ 1)});
      co_await std::move(announce);
    }
    MORVI_LOG_TRACE(log_target::kCircuits, "Circuit pair resumed");
    co_return true;
  }

  // Put back what the re-homing changed, newest first.
  if (peer_conn && peer_entry_client) {
    (void)ctx.directory.with_circuits(*peer_conn, [&](ConnectionCircuits& c) {
      if (auto it = c.circuits.find(s.peer); it != c.circuits.end()) it->second.peer_client = *peer_entry_client;
    });
  }
  (void)ctx.directory.with_circuits(asker, [&](ConnectionCircuits& c) {
    if (replaced_entry) {
      c.circuits[s.mine] = *replaced_entry;
    } else {
      c.circuits.erase(s.mine);
    }
  });
  if (old_entry) {
    (void)ctx.directory.with_circuits(*old_owner, [&](ConnectionCircuits& c) { c.circuits.emplace(s.mine, *old_entry); });
  }
  if (old_peer_client) {
    (void)t.circuits.with(s.peer, [&](CircuitLeg& leg) {
      if (leg.peer_client == asker) leg.peer_client = *old_peer_client;
    });
  }
  if (moved) {
    (void)t.circuits.with(s.mine, [&](CircuitLeg& leg) {
      if (leg.owner_client == asker) leg.owner_client = *old_owner;
    });
  }
  co_return false;
}

bool is_zero(const CircuitId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

boost::asio::awaitable<void> handle_circuit_ask(CircuitContext& ctx, ClientId asker, control::CircuitAsk ask) {
  const std::optional<AskerBundle> me = published_bundle_of(ctx.clients, asker);
  if (!me) {
    send_error(ctx.directory, asker, protocol::ControlErrorCode::KeyBundleRequired, kPublishFirst);
    co_return;
  }
  sessions::IdentityKey target_key{};
  std::copy(ask.target_identity.begin(), ask.target_identity.end(), target_key.begin());
  if (target_key == me->identity) {
    send_error(ctx.directory, asker, protocol::ControlErrorCode::Refused, kSelfAsk);
    co_return;
  }
  const CircuitId resume = ask.resume_circuit.value_or(CircuitId{});
  const bool resume_wanted = !is_zero(resume);
  const IdentityTag asker_tag = sessions::id_tag(me->identity);
  const IdentityTag target_tag = sessions::id_tag(target_key);
  const PairTag tag = sessions::pair_tag(me->identity, target_key);
  Bytes block = ephemeral_block(ask.ephemeral_sig, ask.kem_ephemeral_pk);
  ByteArray<32> ephemeral_key{};
  std::copy(ask.ephemeral_key.begin(), ask.ephemeral_key.end(), ephemeral_key.begin());

  auto guard = co_await lock_pair(init_pair_locks(), tag.bytes);
  if (!guard) co_return;
  CircuitTables& t = ctx.tables;

  // An existing pair: resume it on this connection, or end it and ask afresh.
  if (const std::optional<PairRow> row = t.pairs.get(tag)) {
    const Sides s = sides_of(*row, asker_tag);
    const bool leg_valid =
        t.circuits.with_shared(s.mine, [&](const CircuitLeg& leg) { return leg.owner_identity == asker_tag; })
            .value_or(false);
    if (resume_wanted && resume == s.mine && leg_valid) {
      auto resuming = resume_pair(ctx, tag, asker, s);
      const bool resumed = co_await std::move(resuming);
      if (resumed) co_return;
    }
    remove_pair_row(tag, t, ctx.directory, asker);
  }

  const AskKey key = AskKey::pair(tag);
  const Instant now = std::chrono::steady_clock::now();
  (void)t.pending.remove_if(key, [&](const PendingAsk& p) { return older_than(now, p.asked_at, kAskMaxAge); });

  // The target once asked for the asker: the two asks meet.
  if (const std::optional<PendingAsk> waiting = t.pending.asks().get(key);
      waiting && waiting->asker == target_tag && waiting->target == asker_tag) {
    const bool live = ctx.clients
                          .with_shared(waiting->client_id,
                                       [&](const sessions::ClientHandle& h) { return h.identity == target_key; })
                          .value_or(false);
    if (live) {
      if (admit_circuit_pair(t, ctx.directory, ctx.row_locks, ctx.settings.caps, asker,
                             PairMember{waiting->source, target_tag}, PairMember{me->source, asker_tag})) {
        (void)create_circuit(*waiting,
                             Completer{asker, asker_tag, me->source, me->bundle, ephemeral_key, std::move(block)}, key,
                             now, t, ctx.directory);
        (void)t.pending.remove_circuit_ask(tag);
      } else {
        refuse_circuit_cap(ctx.directory, asker);
      }
      co_return;
    }
    (void)t.pending.remove_circuit_ask(tag);
  }

  // The same identity asks again: the stored ask takes the newest connection and values.
  std::optional<std::uint8_t> deliveries;
  (void)t.pending.asks().with(key, [&](PendingAsk& p) {
    if (p.asker != asker_tag) return;
    p.client_id = asker;
    p.bundle = me->bundle;
    p.ephemeral_key = ephemeral_key;
    p.ephemeral_block = std::move(block);
    deliveries = p.knock_deliveries;
    if (p.knock_deliveries < 2) ++p.knock_deliveries;
  });
  if (deliveries) {
    if (*deliveries < 2) deliver_knock(target_tag, asker_tag, std::move(ask.knock), me->source, ctx.knocks);
    co_return;
  }

  // A new ask.
  const WindowResult window =
      ctx.clients
          .with(asker,
                [&](sessions::ClientHandle& h) {
                  return h.circuits.asks.admit(now, kCircuitAskEntry, target_tag.bytes,
                                               ctx.settings.circuit_window_limit, std::nullopt);
                })
          .value_or(WindowResult::Refused);
  if (window == WindowResult::Refused) {
    refuse_pending_target(ctx.directory, asker);
    co_return;
  }
  if (t.pending.admit(0, me->source, ctx.settings.circuit_limits) != AdmitOutcome::Admitted) {
    if (window == WindowResult::Added) {
      (void)ctx.directory.with_circuits(
          asker, [&](ConnectionCircuits& c) { c.asks.undo_last(kCircuitAskEntry, target_tag.bytes); });
    }
    refuse_pending_target(ctx.directory, asker);
    co_return;
  }
  const bool knock_may_go = ctx.knocks.knocks.admit(asker_tag, me->source, now);
  PendingAsk pending;
  pending.asked_at = now;
  pending.bundle = me->bundle;
  pending.ephemeral_block = std::move(block);
  pending.client_id = asker;
  pending.asker = asker_tag;
  pending.target = target_tag;
  pending.ephemeral_key = ephemeral_key;
  pending.source = me->source;
  pending.knock_deliveries = knock_may_go ? 1 : 2;
  (void)t.pending.insert(key, std::move(pending));
  if (knock_may_go) deliver_knock(target_tag, asker_tag, std::move(ask.knock), me->source, ctx.knocks);
}

}  // namespace morvi::circuits

/*
 * Pairs two identities that present the same token: the first ask waits as a pending record, and
 * an ask from the other identity turns it into a circuit. handle_blind_ask derives a tag from the
 * token, takes that tag's lock, then deals in turn with a token already paired, an expired ask, a
 * waiting ask and a new one. A new ask must pass its connection's window and then the pending
 * table's limits, so a refusal by the second has to undo an entry added by the first.
 */
#include "circuits/blind_ask.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "circuits/ask_refusals.hpp"
#include "circuits/circuit_ask.hpp"
#include "circuits/create_circuit.hpp"
#include "circuits/pair_locks.hpp"
#include "circuits/pair_teardown.hpp"
#include "circuits/published_bundle.hpp"
#include "metrics/metrics.hpp"

namespace morvi::circuits {
namespace {

namespace control = protocol::control;

// An empty result from with() counts as Refused, so an ask that could not be entered in a window
// is not admitted.
WindowResult admit_to_window(CircuitContext& ctx, const ClientId& client, const BlindTag& tag, Instant now) {
  return ctx.clients
      .with(client,
            [&](sessions::ClientHandle& h) {
              return h.circuits.asks.admit(now, kBlindAskEntry, tag.bytes, ctx.settings.blind_window_limit,
                                           ctx.settings.bucket);
            })
      .value_or(WindowResult::Refused);
}

void undo_window(CircuitContext& ctx, const ClientId& client, const BlindTag& tag) {
  (void)ctx.directory.with_circuits(client, [&](ConnectionCircuits& c) { c.asks.undo_last(kBlindAskEntry, tag.bytes); });
}

// Called after each insert into the pending table. The connection may have closed while its ask
// was being handled, and the record would then wait for a client that is gone.
void forget_if_gone(CircuitContext& ctx, const BlindTag& tag, const ClientId& client) {
  ctx.tables.pending.forget_pending_if_gone(tag, client, ctx.clients.contains(client));
}

// The pending record of a blinded ask. Both members' knocks are still owed (2).
PendingAsk blind_pending_ask(Instant asked_at, const AskerBundle& me, const control::BlindAsk& ask,
                             const ClientId& asker, const IdentityTag& asker_tag,
                             const ByteArray<32>& ephemeral_key) {
  PendingAsk pending;
  pending.asked_at = asked_at;
  pending.bundle = me.bundle;
  pending.ephemeral_block = ephemeral_block(ask.ephemeral_sig, ask.kem_ephemeral_pk);
  pending.client_id = asker;
  pending.asker = asker_tag;
  pending.ephemeral_key = ephemeral_key;
  pending.source = me.source;
  pending.knock_deliveries = 2;
  return pending;
}

}  // namespace

boost::asio::awaitable<void> handle_blind_ask(CircuitContext& ctx, ClientId asker, control::BlindAsk ask) {
  // Looked up before anything is stored, so an ask without a published bundle leaves no window
  // entry and no pending record.
  const std::optional<AskerBundle> me = published_bundle_of(ctx.clients, asker);
  if (!me) {
    refuse_unproven_blind_ask(ctx.directory, asker);
    co_return;
  }
  const IdentityTag asker_tag = sessions::id_tag(me->identity);
  sessions::PairToken token{};
  std::copy(ask.pair_token.begin(), ask.pair_token.end(), token.begin());
  const BlindTag tag = sessions::blind_tag(token);
  ByteArray<32> ephemeral_key{};
  std::copy(ask.ephemeral_key.begin(), ask.ephemeral_key.end(), ephemeral_key.begin());

  // The guard is held until the coroutine returns, so asks with the same token go through the
  // lookups and inserts below one at a time. Without a guard the ask ends with no reply.
  auto guard = co_await lock_pair(init_blind_locks(), tag.bytes);
  if (!guard) co_return;
  CircuitTables& t = ctx.tables;

  // A spent token.
  if (const std::optional<BlindRow> row = t.blind_pairs.get(tag)) {
    // Only a client named in the row can tear the pair down; a third client leaves it alone.
    // Either way this ask is answered as busy, so even the client that freed the token has to ask
    // again.
    if (asker == row->client_a || asker == row->client_b) {
      if (remove_blind_row(tag, t, ctx.directory, std::nullopt, asker)) {
        MORVI_LOG_TRACE(log_target::kCircuits, "Blinded pair torn down: a slot re-asked its spent token");
      }
    }
    metrics::blind_asks_busy_total().inc();
    MORVI_LOG_TRACE(log_target::kCircuits, "Blind ask refused: token busy");
    (void)ctx.directory.try_reply_control(asker, control::BlindAskBusy{Bytes(ask.ephemeral_key)});
    co_return;
  }

  const AskKey key = AskKey::blind(tag);
  const Instant now = std::chrono::steady_clock::now();
  // An expired ask goes before the lookup, so it can be neither matched nor replaced, and the
  // current ask is treated as new.
  if (t.pending.remove_if(key, [&](const PendingAsk& p) { return older_than(now, p.asked_at, kAskMaxAge); })) {
    metrics::blind_asks_expired_total().inc();
  }

  if (std::optional<PendingAsk> old = t.pending.asks().get(key)) {
    if (old->asker == asker_tag) {
      // The same identity asks again: its newer ask replaces the waiting one.
      WindowResult window = WindowResult::Duplicate;
      // The same connection is not admitted to its window a second time. window then stays
      // Duplicate, which also keeps the undo below from removing an entry this ask did not add.
      if (old->client_id != asker) {
        window = admit_to_window(ctx, asker, tag, now);
        if (window == WindowResult::Refused) {
          refuse_pending_target(ctx.directory, asker);
          co_return;
        }
      }
      // The replacement keeps the first ask's time, so asking again does not prolong the wait: an
      // ask made at 0 s and repeated at 500 s still expires once it is more than 540 s old.
      PendingAsk replacement = blind_pending_ask(old->asked_at, *me, ask, asker, asker_tag, ephemeral_key);
      if (replacement.source != old->source) {
        // A new source is admitted against its own share; refused, the old ask stays.
        auto taken = t.pending.remove_blind(tag);
        // The old record is out of the table during this check, so the replacement is not weighed
        // on top of the ask it replaces. On refusal the old record is put back.
        if (t.pending.admit(1, me->source, ctx.settings.blind_limits) != AdmitOutcome::Admitted) {
          if (taken) {
            const ClientId old_client = taken->second.client_id;
            (void)t.pending.insert(key, std::move(taken->second));
            forget_if_gone(ctx, tag, old_client);
          }
          if (window == WindowResult::Added) undo_window(ctx, asker, tag);
          refuse_pending_target(ctx.directory, asker);
          co_return;
        }
      }
      (void)t.pending.insert(key, std::move(replacement));
      // The ask now belongs to the new connection, so the old one's window entry is removed. It
      // may no longer be the newest there, which is why undo_last would not do.
      if (old->client_id != asker) {
        (void)ctx.directory.with_circuits(old->client_id,
                                          [&](ConnectionCircuits& c) { c.asks.remove_matching(kBlindAskEntry, tag.bytes); });
      }
      forget_if_gone(ctx, tag, asker);
      MORVI_LOG_TRACE(log_target::kCircuits, "Blind ask replaced by a newer one");
      co_return;
    }

    const std::optional<sessions::IdentityKey> waiting_identity =
        ctx.clients.with_shared(old->client_id, [](const sessions::ClientHandle& h) { return h.identity; })
            .value_or(std::nullopt);
    // The pair is made only if the waiting connection still has the identity it asked under.
    // Otherwise its record is dropped and this ask carries on as a new one.
    if (sessions::identity_id_matches(waiting_identity, old->asker)) {
      // The completing ask does not pass through its own connection's window, so it takes no entry
      // and spends no bucket token.
      if (admit_circuit_pair(t, ctx.directory, ctx.row_locks, ctx.settings.caps, asker,
                             PairMember{old->source, old->asker}, PairMember{me->source, asker_tag})) {
        (void)create_circuit(*old,
                             Completer{asker, asker_tag, me->source, me->bundle, ephemeral_key,
                                       ephemeral_block(ask.ephemeral_sig, ask.kem_ephemeral_pk)},
                             key, now, t, ctx.directory);
        (void)t.pending.remove_blind(tag);
        (void)ctx.directory.with_circuits(old->client_id,
                                          [&](ConnectionCircuits& c) { c.asks.remove_matching(kBlindAskEntry, tag.bytes); });
        metrics::blind_asks_matched_total().inc();
      } else {
        // The waiting ask stays pending, so a later ask with the token can still match it until it
        // expires.
        refuse_circuit_cap(ctx.directory, asker);
      }
      co_return;
    }
    (void)t.pending.remove_blind(tag);
  }

  // A new blinded ask.
  const WindowResult window = admit_to_window(ctx, asker, tag, now);
  if (window == WindowResult::Refused) {
    refuse_pending_target(ctx.directory, asker);
    co_return;
  }
  if (t.pending.admit(1, me->source, ctx.settings.blind_limits) != AdmitOutcome::Admitted) {
    // Duplicate means the entry was there before this ask, so only an Added one is taken back. The
    // bucket token stays spent.
    if (window == WindowResult::Added) undo_window(ctx, asker, tag);
    refuse_pending_target(ctx.directory, asker);
    co_return;
  }
  PendingAsk pending = blind_pending_ask(now, *me, ask, asker, asker_tag, ephemeral_key);
  (void)t.pending.insert(key, std::move(pending));
  forget_if_gone(ctx, tag, asker);
  metrics::blind_asks_accepted_total().inc();
}

}  // namespace morvi::circuits

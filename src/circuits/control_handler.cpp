/*
 * Takes a control message through an identity gate for blinded asks, a shape check and a dispatch
 * by variant. Both kinds of ask await first_ask_work before their own handler. Closing a pair goes
 * from the circuit id to its leg and from the leg to the row, waits for that row's lock, and looks
 * the leg up again before removing anything, because other tasks run during the wait.
 */
#include "circuits/control_handler.hpp"

#include "base/log.hpp"
#include "circuits/ask_refusals.hpp"
#include "circuits/blind_ask.hpp"
#include "circuits/circuit_ask.hpp"
#include "circuits/control_validation.hpp"
#include "circuits/first_ask.hpp"
#include "circuits/pair_locks.hpp"
#include "circuits/pair_teardown.hpp"

namespace morvi::circuits {
namespace {

namespace control = protocol::control;

// Compares identities, not connections, so a member that has reconnected may still close the pair.
bool is_member(const CircuitLeg& leg, const IdentityTag& tag) {
  return leg.owner_identity == tag || leg.peer_identity == tag;
}

}  // namespace

boost::asio::awaitable<void> handle_close_pair(CircuitContext& ctx, ClientId client, CircuitId circuit) {
  // The lookup yields an optional within an optional; value_or flattens it, so an unregistered
  // client and one without identity both end up empty.
  const std::optional<sessions::IdentityKey> identity =
      ctx.clients.with_shared(client, [](const sessions::ClientHandle& h) { return h.identity; }).value_or(std::nullopt);
  if (!identity) co_return;
  const IdentityTag sender = sessions::id_tag(*identity);
  const std::optional<CircuitLeg> leg = ctx.tables.circuits.get(circuit);
  if (!leg || !is_member(*leg, sender) || leg->row.kind == AskKey::kNoRow) co_return;
  // Kept as a copy so that the check after the wait can tell whether the leg still belongs to the
  // row whose lock was taken.
  const AskKey row = leg->row;

  const bool blind = row.kind == AskKey::kBlind;
  // Blinded and mutual pairs use separate lock sets, so the row's kind has to pick the set.
  auto guard = co_await lock_pair(blind ? init_blind_locks() : init_pair_locks(), row.tag);
  if (!guard) co_return;
  // If the leg was removed or tied to another row during the wait, the held lock does not cover it
  // and the close is dropped.
  const std::optional<CircuitLeg> again = ctx.tables.circuits.get(circuit);
  if (!again || again->row != row || !is_member(*again, sender)) co_return;

  if (blind) {
    (void)remove_blind_row(BlindTag{row.tag}, ctx.tables, ctx.directory, client);
  } else {
    remove_pair_row(PairTag{row.tag}, ctx.tables, ctx.directory, client);
    // The closer's own waiting ask for the same peer goes too; the peer's stays.
    (void)ctx.tables.pending.remove_if(row, [&](const PendingAsk& p) { return p.asker == sender; });
  }
  MORVI_LOG_TRACE(log_target::kCircuits, "Circuit pair closed by a member");
}

// `message` is taken by value, so the pointers from get_if stay valid while the handlers below are
// awaited.
boost::asio::awaitable<sessions::HandlerResult> handle_control_message(CircuitContext& ctx, ClientId client,
                                                                      protocol::ControlMessage message) {
  // Tested before the shape rules: an unproven blinded ask with wrong padding gets the identity
  // refusal, not the padding text.
  if (std::holds_alternative<control::BlindAsk>(message)) {
    const bool proven =
        ctx.clients.with_shared(client, [](const sessions::ClientHandle& h) { return h.identity.has_value(); })
            .value_or(false);
    if (!proven) {
      refuse_unproven_blind_ask(ctx.directory, client);
      co_return sessions::HandlerResult();
    }
  }
  if (const std::optional<std::string_view> refusal = control_refusal(message)) {
    MORVI_LOG_DEBUG(log_target::kCircuits, "Rejected control message: {}", *refusal);
    send_error(ctx.directory, client, protocol::ControlErrorCode::Refused, std::string(*refusal));
    co_return sessions::HandlerResult();
  }
  if (auto* ask = std::get_if<control::CircuitAsk>(&message)) {
    // Comes after the refusals, so a malformed ask does not set off the first-ask work.
    co_await first_ask_work(ctx, client);
    co_await handle_circuit_ask(ctx, client, std::move(*ask));
  } else if (auto* blind = std::get_if<control::BlindAsk>(&message)) {
    co_await first_ask_work(ctx, client);
    co_await handle_blind_ask(ctx, client, std::move(*blind));
  } else if (auto* close = std::get_if<control::ClosePair>(&message)) {
    co_await handle_close_pair(ctx, client, close->circuit_id);
  }
  co_return sessions::HandlerResult();
}

}  // namespace morvi::circuits

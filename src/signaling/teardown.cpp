/*
 * Takes an ended connection out of the shared tables; the disarm exchange lets one caller through
 * to the removal.
 */
#include "signaling/teardown.hpp"

#include "metrics/metrics.hpp"

namespace morvi::signaling {

void teardown_connection(SignalingContext& ctx, TeardownSwitch& armed, const ClientId& client) {
  if (armed.disarm()) remove_connection(ctx, client);
}

void remove_connection(SignalingContext& ctx, const ClientId& client) {
  // The identity is copied out before the record is removed below; a missing client and one
  // without an identity both give nullopt.
  const std::optional<sessions::IdentityKey> identity =
      ctx.clients.with_shared(client, [](const sessions::ClientHandle& h) { return h.identity; }).value_or(std::nullopt);
  if (identity) {
    ctx.identities.remove_if(sessions::id_tag(*identity), [&](const ClientId& named) { return named == client; });
  }

  // The hooks run only when this call took the record out, and both get the same instant.
  if (std::optional<sessions::ClientHandle> removed = ctx.clients.remove(client)) {
    const auto now = std::chrono::steady_clock::now();
    if (ctx.teardown_hooks.release_pending_asks) ctx.teardown_hooks.release_pending_asks(client, now);
    if (ctx.teardown_hooks.release_circuits) ctx.teardown_hooks.release_circuits(client, *removed, now);
  }

  metrics::connections_total().dec();
  metrics::connections_closed_total().inc();
}

}  // namespace morvi::signaling

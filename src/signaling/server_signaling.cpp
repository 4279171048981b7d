/*
 * Turns a ServerState into the context the signaling handlers work on. The context refers to
 * tables it does not own, so a private copy of the state is bundled with it and the caller gets a
 * pointer that keeps both alive.
 */
#include "signaling/server_signaling.hpp"

#include "identity/relay_auth.hpp"

namespace morvi::signaling {
namespace {

struct StateBoundContext {
  explicit StateBoundContext(state::ServerState copy)
      : state(std::move(copy)),
        context{state.sessions->clients,
                *state.identities,
                offline_tables_for(state),
                state.config->offline_queue.ttl_secs,
                [identity = state.relay_identity](const ByteArray<32>& binding, const ByteArray<32>& challenge) {
                  return identity::relay_identity_info(*identity, binding, challenge);
                },
                {}} {}

  // Must stay declared before context: members are initialised in declaration order, and context
  // takes references reached through this copy. It is also destroyed after context.
  state::ServerState state;
  SignalingContext context;
};

}  // namespace

OfflineTables offline_tables_for(const state::ServerState& state) {
  struct Tables {
    std::shared_ptr<sessions::OfflineQueues> queues;
    std::shared_ptr<circuits::KnockStore> knocks;
    std::shared_ptr<state::OfflineBudget> budget;
  };
  return OfflineTables{*state.offline,
                       *state.knocks,
                       state.offline_budget->used,
                       state.offline_budget->max_total,
                       state.offline_budget->max_per_recipient,
                       std::make_shared<const Tables>(Tables{state.offline, state.knocks, state.offline_budget}),
                       state.offline_budget};
}

std::shared_ptr<SignalingContext> signaling_context_for(const state::ServerState& state) {
  auto bound = std::make_shared<StateBoundContext>(state);
  // The aliasing constructor: the pointer addresses only the context but shares ownership of the
  // whole bound object, so the state copy lives until the last holder lets go.
  return std::shared_ptr<SignalingContext>(bound, &bound->context);
}

}  // namespace morvi::signaling

/*
 * Adapts the signaling functions to the callbacks a session calls. The callbacks that need the
 * tables capture the shared context by value, and those that receive an identity key turn it into
 * the tag that the lock and offline functions take.
 */
#include "signaling/session_hooks.hpp"

#include "circuits/pair_locks.hpp"
#include "signaling/offline_delivery.hpp"
#include "signaling/signaling_handler.hpp"
#include "signaling/teardown.hpp"

namespace morvi::signaling {

sessions::SessionHandlers signaling_session_handlers(std::shared_ptr<SignalingContext> ctx) {
  sessions::SessionHandlers handlers;
  // The returned awaitable works on *ctx by reference, and the shared_ptr behind it sits in this
  // closure, so the handlers must outlive the awaitable. The same holds for the coroutine lambdas
  // below.
  handlers.signaling = [ctx](ClientId client, protocol::SignalingMessage message) {
    return handle_signaling_text(*ctx, client, std::move(message));
  };
  handlers.teardown = [ctx](ClientId client) { remove_connection(*ctx, client); };
  handlers.lock_identity = [](sessions::IdentityKey identity) -> boost::asio::awaitable<std::shared_ptr<void>> {
    auto locked = co_await circuits::lock_identity(sessions::id_tag(identity).bytes);
    // Null tells the caller that the lock was not obtained.
    if (!locked) co_return nullptr;
    // The guard moves behind a shared_ptr<void>, the type salvage takes as `held`, so a session
    // can hold it without knowing its type; dropping the last copy destroys the guard.
    co_return std::make_shared<circuits::PairLockGuard>(std::move(*locked));
  };
  handlers.salvage = [ctx](sessions::IdentityKey identity, std::vector<sessions::OutboundItem> on_the_way,
                           sessions::OutboundReceiver receiver,
                           std::shared_ptr<void> held) -> boost::asio::awaitable<std::vector<sessions::OutboundItem>> {
    co_return co_await salvage_unsent_messages(*ctx, sessions::id_tag(identity), std::move(on_the_way),
                                               std::move(receiver), std::move(held));
  };
  handlers.file_sent = [ctx](sessions::IdentityKey identity,
                             std::vector<sessions::OutboundItem> frames) -> boost::asio::awaitable<void> {
    co_await file_sent_messages(*ctx, sessions::id_tag(identity), std::move(frames));
  };
  handlers.salvage_now = [ctx](sessions::IdentityKey identity, sessions::OutboundReceiver receiver) {
    // A plain call, unlike salvage above: nothing is awaited and no lock handle is passed in.
    salvage_unsent_messages_now(*ctx, sessions::id_tag(identity), std::move(receiver));
  };
  return handlers;
}

}  // namespace morvi::signaling

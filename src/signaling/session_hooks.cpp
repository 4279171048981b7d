#include "signaling/session_hooks.hpp"

#include "signaling/offline_delivery.hpp"
#include "signaling/signaling_handler.hpp"
#include "signaling/teardown.hpp"

namespace morvi::signaling {

sessions::SessionHandlers signaling_session_handlers(std::shared_ptr<SignalingContext> ctx) {
  sessions::SessionHandlers handlers;
  handlers.signaling = [ctx](ClientId client, protocol::SignalingMessage message) {
    return handle_signaling_text(*ctx, client, std::move(message));
  };
  handlers.teardown = [ctx](ClientId client) { remove_connection(*ctx, client); };
  handlers.salvage = [ctx](sessions::IdentityKey identity, std::vector<sessions::OutboundItem> unsent,
                           sessions::OutboundReceiver receiver) -> boost::asio::awaitable<void> {
    co_await salvage_unsent_messages(*ctx, sessions::id_tag(identity), std::move(unsent), std::move(receiver));
  };
  handlers.salvage_now = [ctx](sessions::IdentityKey identity, sessions::OutboundReceiver receiver) {
    salvage_unsent_messages_now(*ctx, sessions::id_tag(identity), std::move(receiver));
  };
  return handlers;
}

}  // namespace morvi::signaling

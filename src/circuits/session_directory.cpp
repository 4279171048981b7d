/*
 * Answers questions about live connections and queues control messages to them by looking each
 * client up in the shared clients map. The identity index is a separate lookup: it yields a client
 * id, which the other methods take as their key. An unregistered client yields false or none.
 */
#include "circuits/session_directory.hpp"

#include "protocol/unified_frame.hpp"

namespace morvi::circuits {

std::optional<sessions::OutboundSender> outbound_of(const sessions::ClientsMap& clients, const ClientId& client) {
  return clients.with_shared(client, [](const sessions::ClientHandle& h) { return h.outbound; });
}

bool SessionDirectory::is_registered(const ClientId& client) const { return clients_.contains(client); }

bool SessionDirectory::with_circuits(const ClientId& client, const std::function<void(ConnectionCircuits&)>& fn) {
  return clients_.with(client, [&](sessions::ClientHandle& h) { fn(h.circuits); });
}

// Goes through the sender as a whole, while try_reply_control pushes straight into its outbox;
// both encode the message as a unified frame and report whether the send was accepted.
bool SessionDirectory::send_notice(const ClientId& client, const protocol::ControlMessage& message) {
  // Released before sending: a refusal's shedding may reach the map again.
  std::optional<sessions::OutboundSender> sender = outbound_of(clients_, client);
  if (!sender) return false;
  return sessions::send_notice(*sender, protocol::UnifiedFrame{message}.encode()).ok();
}

bool SessionDirectory::try_reply_control(const ClientId& client, const protocol::ControlMessage& message) {
  std::optional<sessions::OutboundSender> sender = outbound_of(clients_, client);
  if (!sender) return false;
  return sessions::try_send_own_frame(*sender->outbox, protocol::UnifiedFrame{message}.encode()).ok();
}

std::optional<ClientId> SessionDirectory::identity_holder(const IdentityTag& identity) const {
  return identities_.get(identity);
}

// Not registered, closing, or first ask still pending all read as false.
bool SessionDirectory::is_resumed(const ClientId& client) const {
  return clients_
      .with_shared(client, [](const sessions::ClientHandle& h) { return h.circuits.first_ask_done && !h.closing; })
      .value_or(false);
}

}  // namespace morvi::circuits

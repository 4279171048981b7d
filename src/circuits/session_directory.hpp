#pragma once
// The ClientDirectory of a running server: the session layer's clients map and the identity
// index. Each call holds one clients-map entry for its own step only; sends are made after
// the entry is released.

#include "circuits/client_directory.hpp"
#include "sessions/client_handle.hpp"
#include "sessions/identity_index.hpp"

namespace morvi::circuits {

class SessionDirectory final : public ClientDirectory {
 public:
  SessionDirectory(sessions::ClientsMap& clients, sessions::IdentityIndex& identities)
      : clients_(clients), identities_(identities) {}

  bool is_registered(const ClientId& client) const override;
  bool with_circuits(const ClientId& client, const std::function<void(ConnectionCircuits&)>& fn) override;
  bool send_notice(const ClientId& client, const protocol::ControlMessage& message) override;
  bool try_reply_control(const ClientId& client, const protocol::ControlMessage& message) override;
  std::optional<ClientId> identity_holder(const IdentityTag& identity) const override;
  bool is_resumed(const ClientId& client) const override;

 private:
  sessions::ClientsMap& clients_;
  sessions::IdentityIndex& identities_;
};

// The connection's outbound queue, copied out of its record; none when not registered.
std::optional<sessions::OutboundSender> outbound_of(const sessions::ClientsMap& clients, const ClientId& client);

}  // namespace morvi::circuits

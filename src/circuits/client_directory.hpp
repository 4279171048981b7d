#pragma once
// What the circuit layer needs of the registered connections, so that it reaches other
// connections only through the shared tables. The session layer implements it over the
// clients map and the identity index; tests fake it.

#include <functional>
#include <optional>

#include "circuits/circuit_model.hpp"
#include "circuits/connection_circuits.hpp"
#include "protocol/control_message.hpp"

namespace morvi::circuits {

class ClientDirectory {
 public:
  virtual ~ClientDirectory() = default;

  virtual bool is_registered(const ClientId& client) const = 0;
  // fn on the connection's circuit fields while its record is held for writing; false when
  // the connection is not registered. fn must not reach the directory again.
  virtual bool with_circuits(const ClientId& client, const std::function<void(ConnectionCircuits&)>& fn) = 0;
  // A notice that another connection's action causes (a pair made on the connection's
  // waiting ask, its circuit closed by its peer, an eviction or the sweep), as a Control
  // frame: queued at once, or left in line for a place when others filled the queue, the
  // caller going on at once (sessions::send_notice). A client that reads is never cut for
  // it. False when it was refused or the connection is not registered.
  virtual bool send_notice(const ClientId& client, const protocol::ControlMessage& message) = 0;
  // The same for an answer to the connection whose own message is being handled (a refusal,
  // the outcome of its ask): queued as its own frame (try_send_own_frame), which what others
  // queued for it never crowds out.
  virtual bool try_reply_control(const ClientId& client, const protocol::ControlMessage& message) = 0;
  // The connection the identity index names for the tag.
  virtual std::optional<ClientId> identity_holder(const IdentityTag& identity) const = 0;
  // Registered, has done its first ask after publishing, and is not closing.
  virtual bool is_resumed(const ClientId& client) const = 0;
};

}  // namespace morvi::circuits

#pragma once
// The refusals the ask handlers send; each is counted, and a failure to queue it is dropped.

#include "circuits/client_directory.hpp"

namespace morvi::circuits {

inline constexpr const char* kTooManyPendingAsks = "Too many pending circuit requests; try again later";
inline constexpr const char* kPublishFirst = "publish a key bundle first";

// Counts "pending_targets", logs DEBUG and sends code 2 kTooManyPendingAsks.
void refuse_pending_target(ClientDirectory& clients, const ClientId& asker);

// A blinded ask from a connection that has not proven an identity: counts
// morvi_blind_asks_refused_unproven_total and sends code 5 kPublishFirst; logs nothing.
void refuse_unproven_blind_ask(ClientDirectory& clients, const ClientId& asker);

// Sends ControlMessage::Error with `code` and `text` as an answer to what `to` sent
// (try_reply_control), ignoring a failure to queue it.
void send_error(ClientDirectory& clients, const ClientId& to, protocol::ControlErrorCode code, std::string text);

}  // namespace morvi::circuits

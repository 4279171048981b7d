/*
 * Answers refused asks with an error message. Both refusals record their metric before they reply
 * through send_error, so the count does not depend on the reply being queued; send_error by itself
 * counts and logs nothing.
 */
#include "circuits/ask_refusals.hpp"

#include "base/log.hpp"
#include "metrics/metrics.hpp"

namespace morvi::circuits {

void send_error(ClientDirectory& clients, const ClientId& to, protocol::ControlErrorCode code, std::string text) {
  (void)clients.try_reply_control(to, protocol::control::Error{code, std::move(text)});
}

void refuse_pending_target(ClientDirectory& clients, const ClientId& asker) {
  metrics::record_rejection("pending_targets");
  MORVI_LOG_DEBUG(log_target::kCircuits, "Pending circuit target cap reached; refusing request");
  send_error(clients, asker, protocol::ControlErrorCode::CapacityExceeded, kTooManyPendingAsks);
}

void refuse_unproven_blind_ask(ClientDirectory& clients, const ClientId& asker) {
  metrics::blind_asks_refused_unproven_total().inc();
  send_error(clients, asker, protocol::ControlErrorCode::KeyBundleRequired, kPublishFirst);
}

}  // namespace morvi::circuits

#pragma once
// The signaling layer's part of a session's handlers: the JSON signaling handler, the
// teardown of an ended connection and the salvage of its unsent frames. The application
// adds the circuit layer's relay and control handlers.

#include <memory>

#include "sessions/session_context.hpp"
#include "signaling/signaling_context.hpp"

namespace morvi::signaling {

// `ctx` (and whatever it refers to) stays alive as long as any copy of the handlers.
sessions::SessionHandlers signaling_session_handlers(std::shared_ptr<SignalingContext> ctx);

}  // namespace morvi::signaling

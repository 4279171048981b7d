#pragma once
// Placeholder handlers for the signaling, relay and control frames, used until the
// signaling and circuit handlers are wired in by the application. Each refuses the frame
// with an error naming it, which the session logs at DEBUG and reads on.

#include "sessions/session_context.hpp"

namespace morvi::sessions {

SessionHandlers placeholder_session_handlers();

}  // namespace morvi::sessions

#pragma once
// Placeholder handlers for the signaling, relay and control frames, for tests that serve
// connections without the real handlers. Each refuses the frame with an error naming it,
// which the session logs at DEBUG and reads on.

#include "sessions/session_context.hpp"

namespace morvi::sessions {

SessionHandlers placeholder_session_handlers();

}  // namespace morvi::sessions

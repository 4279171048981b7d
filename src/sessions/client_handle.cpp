/*
 * Supplies new client ids through the shared random-array helper.
 */
#include "sessions/client_handle.hpp"

#include "base/random.hpp"

namespace morvi::sessions {

ClientId draw_client_id() { return random_array<16>("Failed to generate random client ID"); }

}  // namespace morvi::sessions

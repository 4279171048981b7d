#pragma once
// libsodium picks its fastest implementations and its random source in sodium_init; every
// entry point of this library that calls into libsodium goes through here first.

namespace morvi::core {

// Initialises libsodium once per process (thread-safe); panics when it cannot start, since
// no signature could then be checked.
void ensure_sodium_ready();

}  // namespace morvi::core

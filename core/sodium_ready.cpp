#include "core/sodium_ready.hpp"

#include <sodium.h>

#include "base/panic.hpp"

namespace morvi::core {

void ensure_sodium_ready() {
  // A function-local static: initialised exactly once, even with concurrent first callers.
  static const bool ready = sodium_init() >= 0;
  if (!ready) panic("libsodium failed to initialise");
}

}  // namespace morvi::core

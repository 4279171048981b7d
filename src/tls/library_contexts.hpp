#pragma once
// OpenSSL library contexts of the event loops' own. In OpenSSL 3.0 a TLS handshake looks up
// its algorithms dozens of times (each key derivation step fetches its KDF and digest by
// name), and every lookup takes the read locks of the library context's method store and
// name map: with all loops in the one default context, those locks' cache lines travel
// between the cores at every handshake. A context per loop keeps them on the loop's core.
//
// Slot 0 is OpenSSL's default context; every other slot is a context of its own, into which
// the TLS set-up loads the default provider and the hybrid group's provider. A thread is
// bound to the slot of the loop it runs; the TLS configuration gives each slot an SSL_CTX of
// that slot's context (tls_server_config.hpp).
//
// Lifetime: OpenSSL keeps per-thread state for every context a thread has used and releases
// it when the thread ends, so the contexts must outlive the threads that use them: the
// process makes them before its loops start and keeps them until the loops' threads ended.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.hpp"

struct ossl_lib_ctx_st;
struct ossl_provider_st;

namespace morvi::tls {

class LibraryContexts {
 public:
  // `count` slots (at least 1), without providers yet. Null when OpenSSL is out of memory.
  static std::shared_ptr<LibraryContexts> create(std::size_t count);
  ~LibraryContexts();
  LibraryContexts(const LibraryContexts&) = delete;
  LibraryContexts& operator=(const LibraryContexts&) = delete;

  // Loads the default provider and the hybrid group's provider into every context of its
  // own (once; later calls return the first call's outcome). Runs
  // kem::install_x25519_mlkem768_provider() first and fails with its error.
  Status load_providers();

  std::size_t size() const { return contexts_.size(); }
  // The context of `slot`; null for slot 0, OpenSSL's default context.
  ossl_lib_ctx_st* at(std::size_t slot) const { return contexts_[slot]; }

 private:
  LibraryContexts() = default;
  std::vector<ossl_lib_ctx_st*> contexts_;
  std::mutex mutex_;
  std::optional<Status> loaded_;              // under mutex_
  std::vector<ossl_provider_st*> providers_;  // under mutex_; unloaded before the contexts
};

// Binds the calling thread to `slot` (a loop's index), for the life of the thread.
void bind_thread_to_library_slot(std::size_t slot);
// The calling thread's slot: 0 unless it was bound.
std::size_t thread_library_slot();

}  // namespace morvi::tls

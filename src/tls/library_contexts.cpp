/*
 * Creates the library contexts slot by slot, fills them with providers on the first load_providers
 * call, and remembers for each thread which slot it runs on. Slot 0 is stored as a null pointer,
 * which keeps indexes equal to slot numbers and is why the loops over the contexts test for null.
 */
#include "tls/library_contexts.hpp"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "kem/x25519_mlkem768.hpp"

namespace morvi::tls {

namespace {

thread_local std::size_t bound_slot = 0;

}  // namespace

std::shared_ptr<LibraryContexts> LibraryContexts::create(std::size_t count) {
  std::shared_ptr<LibraryContexts> made(new LibraryContexts());
  made->contexts_.push_back(nullptr);
  for (std::size_t slot = 1; slot < count; ++slot) {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    // Dropping the half-built object runs its destructor, which frees the contexts made so far.
    if (context == nullptr) return nullptr;
    made->contexts_.push_back(context);
  }
  return made;
}

Status LibraryContexts::load_providers() {
  std::lock_guard lock(mutex_);
  // A failure is stored just like a success, so a later call returns the same error without trying
  // again.
  if (!loaded_) {
    loaded_ = [&]() -> Status {
      for (OSSL_LIB_CTX* context : contexts_) {
        if (context != nullptr) MORVI_TRY(kem::install_x25519_mlkem768_provider_into(context, providers_));
      }
      return {};
    }();
  }
  return *loaded_;
}

LibraryContexts::~LibraryContexts() {
  for (OSSL_PROVIDER* provider : providers_) OSSL_PROVIDER_unload(provider);
  for (OSSL_LIB_CTX* context : contexts_) {
    if (context != nullptr) OSSL_LIB_CTX_free(context);
  }
}

void bind_thread_to_library_slot(std::size_t slot) { bound_slot = slot; }

std::size_t thread_library_slot() { return bound_slot; }

}  // namespace morvi::tls

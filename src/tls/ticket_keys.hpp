#pragma once
// The stateless session-ticket producer: tickets are sealed (AES-256-CBC with
// HMAC-SHA-256, OpenSSL's ticket format) under a key that is replaced every 6 hours. The
// key before the current one is still accepted, and such a ticket is renewed, so a ticket
// stays usable for at most two key lifetimes. Nothing about a session is kept server-side.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

struct ssl_ctx_st;
struct evp_cipher_st;
struct ossl_lib_ctx_st;

namespace morvi::tls {

inline constexpr std::chrono::seconds kTicketKeyLifetime{21600};

class TicketKeys {
 public:
  struct Key {
    ByteArray<16> name;
    ByteArray<32> aes_key;
    ByteArray<32> hmac_key;
    std::chrono::steady_clock::time_point created;
  };

  // Draws the first key. Fails with OpenSSL's error text when its random source fails.
  static Result<std::shared_ptr<TicketKeys>> create();

  // Installs this producer as `ctx`'s ticket-key callback, with the ticket cipher fetched
  // once from `library`, the library context `ctx` was made in (null: the default one).
  // The producer must outlive ctx.
  void install(ssl_ctx_st* ctx, ossl_lib_ctx_st* library = nullptr);
  ~TicketKeys();

  // The key to seal a new ticket with, rotated first when the current one is
  // kTicketKeyLifetime old (the rotation keeps the old key when randomness fails).
  Key current_for_sealing(std::chrono::steady_clock::time_point now);
  enum class Match { None, Current, Previous };
  // Looks a ticket's key name up among the current and the previous key (after the same
  // rotation), so no ticket opens once its key is two lifetimes old.
  Match find(const ByteArray<16>& name, Key& out, std::chrono::steady_clock::time_point now);

 private:
  TicketKeys() = default;
  static bool draw(Key& key, std::chrono::steady_clock::time_point now);
  void rotate_if_due(std::chrono::steady_clock::time_point now);  // under mutex_

  mutable std::mutex mutex_;  // held only to copy or rotate the keys, or to install
  std::vector<evp_cipher_st*> ciphers_;  // fetched by install, one per SSL_CTX
  Key current_{};
  Key previous_{};
  bool has_previous_ = false;
};

}  // namespace morvi::tls

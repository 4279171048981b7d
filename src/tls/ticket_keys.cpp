#include "tls/ticket_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "base/openssl_error.hpp"

namespace morvi::tls {
namespace {

// The SSL_CTX ex-data slot that leads the ticket callback (which gets no argument of its
// own) to its producer.
int ticket_keys_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The SSL_CTX ex-data slot of the ticket cipher, fetched once from the SSL_CTX's library
// context: EVP_aes_256_cbc() would be looked up by name in the default context at every ticket.
int ticket_cipher_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool set_hmac_key(EVP_MAC_CTX* hmac, const ByteArray<32>& key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(hmac, params) == 1;
}

// OpenSSL's ticket-key callback: 1 = sealed / opened, 2 = opened and to be renewed,
// 0 = no ticket (sealing) or unknown key (opening: a full handshake follows), -1 = error.
int ticket_key_callback(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* hmac, int seal) {
  // Tickets belong to the configuration the connection started on (its session context).
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(ctx, ticket_keys_index()));
  if (keys == nullptr) return 0;
  const auto* aes = static_cast<const EVP_CIPHER*>(SSL_CTX_get_ex_data(ctx, ticket_cipher_index()));
  if (aes == nullptr) aes = EVP_aes_256_cbc();
  if (seal) {
    const TicketKeys::Key key = keys->current_for_sealing(std::chrono::steady_clock::now());
    if (RAND_bytes(iv, 16) != 1) return -1;
    std::copy(key.name.begin(), key.name.end(), key_name);
    if (EVP_EncryptInit_ex(cipher, aes, nullptr, key.aes_key.data(), iv) != 1) return -1;
    if (!set_hmac_key(hmac, key.hmac_key)) return -1;
    return 1;
  }
  ByteArray<16> name;
  std::copy(key_name, key_name + 16, name.begin());
  TicketKeys::Key key;
  const TicketKeys::Match match = keys->find(name, key, std::chrono::steady_clock::now());
  if (match == TicketKeys::Match::None) return 0;
  if (EVP_DecryptInit_ex(cipher, aes, nullptr, key.aes_key.data(), iv) != 1) return -1;
  if (!set_hmac_key(hmac, key.hmac_key)) return -1;
  return match == TicketKeys::Match::Current ? 1 : 2;
}

}  // namespace

bool TicketKeys::draw(Key& key, std::chrono::steady_clock::time_point now) {
  if (RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) != 1 ||
      RAND_bytes(key.aes_key.data(), static_cast<int>(key.aes_key.size())) != 1 ||
      RAND_bytes(key.hmac_key.data(), static_cast<int>(key.hmac_key.size())) != 1) {
    return false;
  }
  key.created = now;
  return true;
}

Result<std::shared_ptr<TicketKeys>> TicketKeys::create() {
  std::shared_ptr<TicketKeys> keys(new TicketKeys());
  if (!draw(keys->current_, std::chrono::steady_clock::now())) {
    return fail(Error("cannot create the TLS ticketer: " + take_openssl_error_text()));
  }
  return keys;
}

void TicketKeys::install(ssl_ctx_st* ctx, ossl_lib_ctx_st* library) {
  SSL_CTX_set_ex_data(ctx, ticket_keys_index(), this);
  // Without it (OpenSSL out of memory) the callback falls back to the name lookup.
  if (EVP_CIPHER* aes = EVP_CIPHER_fetch(library, "AES-256-CBC", nullptr)) {
    SSL_CTX_set_ex_data(ctx, ticket_cipher_index(), aes);
    std::lock_guard lock(mutex_);
    ciphers_.push_back(aes);
  }
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_key_callback);
}

TicketKeys::~TicketKeys() {
  for (EVP_CIPHER* aes : ciphers_) EVP_CIPHER_free(aes);
}

void TicketKeys::rotate_if_due(std::chrono::steady_clock::time_point now) {
  if (now - current_.created >= kTicketKeyLifetime) {
    Key next;
    if (draw(next, now)) {
      previous_ = current_;
      has_previous_ = true;
      current_ = next;
    }
  }
  // A key that was rotated late (no handshake for a while) still dies two lifetimes after
  // it was made.
  if (has_previous_ && now - previous_.created >= 2 * kTicketKeyLifetime) has_previous_ = false;
}

TicketKeys::Key TicketKeys::current_for_sealing(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  rotate_if_due(now);
  return current_;
}

TicketKeys::Match TicketKeys::find(const ByteArray<16>& name, Key& out, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  rotate_if_due(now);
  if (name == current_.name) {
    out = current_;
    return Match::Current;
  }
  if (has_previous_ && name == previous_.name) {
    out = previous_;
    return Match::Previous;
  }
  return Match::None;
}

}  // namespace morvi::tls

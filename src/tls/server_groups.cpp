/*
 * Puts the server's group list on an SSL_CTX; OpenSSL rejects the whole list over one unknown
 * name, so a missing hybrid provider shows up here.
 */
#include "tls/server_groups.hpp"

#include <openssl/ssl.h>

#include <string>

#include "base/openssl_error.hpp"

namespace morvi::tls {

Status set_server_groups(ssl_ctx_st* ctx) {
  if (SSL_CTX_set1_groups_list(ctx, kServerGroupList) != 1) {
    return fail(openssl_error(std::string("OpenSSL refused the TLS group list ") + kServerGroupList +
                              " (is the X25519MLKEM768 provider installed before the TLS context was made?)"));
  }
  return {};
}

}  // namespace morvi::tls

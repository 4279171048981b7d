/*
 * Reads the raw key_share and supported_groups extensions of a ClientHello, passes both with the
 * server's group ids to choose_key_share_group, and turns the id that comes back into an index.
 * That index selects a prebuilt prefix of the server's list, which replaces the connection's own.
 * Ids and names are matched by position, so their two arrays must keep the same order.
 */
#include "tls/key_share_preference.hpp"

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/bytes.hpp"
#include "tls/key_share_choice.hpp"
#include "tls/server_groups.hpp"

namespace morvi::tls {
namespace {

// The server's group list up to and including each of its groups, in OpenSSL's list syntax.
const std::string& group_list_through(std::size_t index) {
  // Built once, on the first call, and kept for the life of the process; index 1, for example,
  // holds "X25519MLKEM768:X25519".
  static const auto lists = [] {
    std::array<std::string, kServerGroupNames.size()> made;
    std::string list;
    for (std::size_t i = 0; i < kServerGroupNames.size(); ++i) {
      if (i > 0) list += ':';
      list += kServerGroupNames[i];
      made[i] = list;
    }
    return made;
  }();
  return lists[index];
}

ByteView client_hello_extension(SSL* ssl, unsigned int type) {
  const unsigned char* body = nullptr;
  std::size_t length = 0;
  // An absent extension becomes an empty view. A present one points into OpenSSL's own memory, so
  // the view must not be kept beyond the ClientHello callback.
  if (SSL_client_hello_get0_ext(ssl, type, &body, &length) != 1) return {};
  return ByteView(body, length);
}

}  // namespace

bool apply_server_key_share_preference(SSL* ssl) {
  const auto chosen = choose_key_share_group(client_hello_extension(ssl, TLSEXT_TYPE_key_share),
                                             client_hello_extension(ssl, TLSEXT_TYPE_supported_groups),
                                             kServerGroupIds);
  if (!chosen) return true;
  const auto index = static_cast<std::size_t>(
      std::find(kServerGroupIds.begin(), kServerGroupIds.end(), *chosen) - kServerGroupIds.begin());
  return SSL_set1_groups_list(ssl, group_list_through(index).c_str()) == 1;
}

}  // namespace morvi::tls

/*
 * Turns the newest entry of the calling thread's OpenSSL error queue into text or into an error's
 * cause, emptying the queue so that old entries can't surface in a later report.
 */
#include "tls/openssl_error.hpp"

#include <openssl/err.h>

#include <utility>

namespace morvi::tls {

std::string take_openssl_error_text() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Error openssl_error(std::string message) {
  std::string cause = take_openssl_error_text();
  if (cause.empty()) return Error(std::move(message));
  return Error(std::move(message), Error(std::move(cause)));
}

}  // namespace morvi::tls

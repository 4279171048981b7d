/*
 * Drains OpenSSL's per-thread error queue into a text, an Error with a cause, or an error_code
 * whose category looks its message up later. The queue must be read on the thread where the call
 * failed, before further OpenSSL calls change it.
 */
#include "base/openssl_error.hpp"

#include <openssl/err.h>

#include <utility>

namespace morvi {

namespace {

class OpenSslCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "openssl"; }

  std::string message(int value) const override {
    const auto code = static_cast<unsigned long>(value);
    const char* reason = ERR_reason_error_string(code);
    // A code with no registered reason string still gets a message, built from its number.
    if (reason == nullptr) return "OpenSSL error " + std::to_string(value);
    std::string text(reason);
    if (const char* lib = ERR_lib_error_string(code)) {
      text += " (";
      text += lib;
      text += ')';
    }
    return text;
  }
};

}  // namespace

std::string take_openssl_error_text() {
  // Peeking must come before the clear, which would discard the code. This takes the newest entry,
  // while take_openssl_error_code takes the oldest.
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

const boost::system::error_category& openssl_category() {
  // Categories compare by address, so every code must share this one instance.
  static const OpenSslCategory category;
  return category;
}

boost::system::error_code take_openssl_error_code() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // A packed OpenSSL 3 code (library << 23 | reason) fits in 31 bits.
  return code == 0 ? boost::system::error_code{} : boost::system::error_code(static_cast<int>(code), openssl_category());
}

}  // namespace morvi

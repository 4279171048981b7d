#pragma once
// OpenSSL's error queue as error values. OpenSSL headers stay in the .cpp.

#include <string>

#include "base/error.hpp"

namespace morvi::tls {

// The text of OpenSSL's most recent queued error ("error:0A00018E:SSL routines::..."), or an
// empty text when the queue is empty. Clears the queue.
std::string take_openssl_error_text();

// `message` with OpenSSL's most recent error as its cause (no cause when the queue is
// empty). Clears the queue.
Error openssl_error(std::string message);

}  // namespace morvi::tls

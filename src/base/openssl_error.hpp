#pragma once
// OpenSSL's error queue as error values. OpenSSL headers stay in the .cpp.

#include <string>

#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace morvi {

// The text of OpenSSL's most recent queued error ("error:0A00018E:SSL routines::..."), or an
// empty text when the queue is empty. Clears the queue.
std::string take_openssl_error_text();

// `message` with OpenSSL's most recent error as its cause (no cause when the queue is
// empty). Clears the queue.
Error openssl_error(std::string message);

// The category of error codes that carry an OpenSSL packed error code (ERR_get_error()).
// Their message is the reason and the library, "wrong version number (SSL routines)", the
// form the connection logs have always shown.
const boost::system::error_category& openssl_category();

// The error queue's earliest error as an openssl_category() code (the first error is the
// cause; later ones are context added on the way out). Clears the queue; a default (no
// error) code when the queue was empty.
boost::system::error_code take_openssl_error_code();

}  // namespace morvi

#pragma once
// The JSON documents an ACME server (RFC 8555) answers with, read only as far as our client
// needs them: the directory, an order, an authorization and a problem document, and the
// Retry-After value that paces polling. The server is trusted only as far as its TLS
// certificate goes, so every reader takes any bytes: a member of the wrong type reads as
// absent, unknown members are skipped, and only a body that is not a JSON object fails.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace morvi::acme {

inline constexpr std::string_view kAcmeBadNonce = "urn:ietf:params:acme:error:badNonce";
// Polling waits this long without a usable Retry-After, and never longer than the cap.
inline constexpr std::chrono::seconds kAcmeDefaultPollDelay{2};
inline constexpr std::chrono::seconds kAcmeMaxPollDelay{60};

struct AcmeDirectory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};

// "malformed JSON: {reader's text}" for a body that is not an object; "newNonce,
// newAccount or newOrder missing" when one of the three URLs is absent or empty.
Result<AcmeDirectory> read_acme_directory(std::string_view body);

// RFC 7807 as ACME uses it.
struct AcmeProblem {
  std::string type;
  std::string detail;
};

struct AcmeOrder {
  std::string status;
  std::string finalize;                     // empty when absent
  std::vector<std::string> authorizations;  // the string elements, in order
  std::string certificate;                  // empty until the order is valid
  std::optional<AcmeProblem> error;         // why an invalid order failed, when the server says
};

// "malformed JSON: {reader's text}" for a body that is not an object.
Result<AcmeOrder> read_acme_order(std::string_view body);

struct AcmeAuthorization {
  std::string status;
  std::string domain;  // identifier.value; empty when absent
  // The last "tls-alpn-01" challenge's url and token; empty when there is none.
  std::string challenge_url;
  std::string token;
  // Why validation failed: the error of the tls-alpn-01 challenge, else of the first challenge
  // that has one; none while no challenge names one.
  std::optional<AcmeProblem> challenge_error;
};

// "malformed JSON: {reader's text}" for a body that is not an object.
Result<AcmeAuthorization> read_acme_authorization(std::string_view body);

// None for a body that is not a JSON object.
std::optional<AcmeProblem> read_acme_problem(std::string_view body);

// A problem for a log line: "{type}: {detail}" (either part alone when the other is empty),
// on one line: the server's control characters (line breaks included) become spaces.
std::string acme_problem_text(const AcmeProblem& problem);

// A response body for a log line when it is no problem document: on one line, as above.
std::string acme_one_line(std::string_view text);

// A Retry-After that starts with whole seconds, held between 1 s and kAcmeMaxPollDelay; the
// default delay for anything else (absent, an HTTP date, garbage).
std::chrono::seconds acme_poll_delay(const std::optional<std::string>& retry_after);

}  // namespace morvi::acme

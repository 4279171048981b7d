/*
 * Reads ACME server answers into plain structs in two steps: an object is first split into raw
 * value texts by name, then each wanted member is decoded from its text. Nested objects and arrays
 * go through the same helpers again. The raw texts are views into the response body, so the body
 * must outlive the parsing, while the returned structs own their strings. Problem texts and the
 * poll delay are handled at the end.
 */
#include "acme/acme_documents.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

#include "base/json_reader.hpp"

namespace morvi::acme {
namespace {

using Members = std::map<std::string, std::string_view, std::less<>>;

// The members of one JSON object as raw value texts (views into `text`); a repeated member
// keeps its last value.
Result<Members> json_members(std::string_view text) {
  Members out;
  json::Reader reader(text);
  auto fail_json = [](const json::JsonError& e) { return fail(Error("malformed JSON: " + e.message)); };
  if (auto s = reader.begin_object("an object"); !s) return fail_json(s.error());
  bool first = true;
  for (;;) {
    std::string_view key;
    auto more = reader.next_key(first, key);
    if (!more) return fail_json(more.error());
    if (!*more) break;
    std::string name(key);
    auto raw = reader.scan_value();
    if (!raw) return fail_json(raw.error());
    out[std::move(name)] = *raw;
  }
  return out;
}

std::optional<std::string> json_string(std::string_view raw) {
  json::Reader reader(raw);
  std::string out;
  if (!reader.read_string(out)) return std::nullopt;
  return out;
}

std::string string_member(const Members& members, std::string_view key) {
  auto it = members.find(key);
  if (it == members.end()) return {};
  // A missing member, a non-string and an empty string all come back as "", so callers test for
  // empty and cannot tell the three apart.
  return json_string(it->second).value_or("");
}

// The elements of a JSON array as raw texts; what precedes a fault, or nothing for a value
// that is not an array.
std::vector<std::string_view> json_elements(std::string_view raw) {
  std::vector<std::string_view> out;
  json::Reader reader(raw);
  if (!reader.begin_array("an array")) return out;
  bool first = true;
  for (;;) {
    auto more = reader.next_element(first);
    if (!more || !*more) break;
    auto value = reader.scan_value();
    if (!value) break;
    out.push_back(*value);
  }
  return out;
}

}  // namespace

Result<AcmeDirectory> read_acme_directory(std::string_view body) {
  auto members = json_members(body);
  if (!members) return fail(std::move(members).error());
  AcmeDirectory out{string_member(*members, "newNonce"), string_member(*members, "newAccount"),
                    string_member(*members, "newOrder")};
  if (out.new_nonce.empty() || out.new_account.empty() || out.new_order.empty()) {
    return fail(Error("newNonce, newAccount or newOrder missing"));
  }
  return out;
}

Result<AcmeOrder> read_acme_order(std::string_view body) {
  auto members = json_members(body);
  if (!members) return fail(std::move(members).error());
  AcmeOrder out;
  out.status = string_member(*members, "status");
  out.finalize = string_member(*members, "finalize");
  out.certificate = string_member(*members, "certificate");
  // An error value that is not an object leaves out.error unset, while an empty object gives a
  // problem whose two strings are empty.
  if (auto it = members->find("error"); it != members->end()) out.error = read_acme_problem(it->second);
  if (auto it = members->find("authorizations"); it != members->end()) {
    for (auto raw : json_elements(it->second)) {
      // Elements that are not strings are dropped without a trace, so an index here need not match
      // the server's array.
      if (auto url = json_string(raw)) out.authorizations.push_back(std::move(*url));
    }
  }
  return out;
}

Result<AcmeAuthorization> read_acme_authorization(std::string_view body) {
  auto members = json_members(body);
  if (!members) return fail(std::move(members).error());
  AcmeAuthorization out;
  out.status = string_member(*members, "status");
  if (auto it = members->find("identifier"); it != members->end()) {
    // A malformed identifier costs only the domain, not the whole authorization.
    if (auto identifier = json_members(it->second)) out.domain = string_member(*identifier, "value");
  }
  if (auto it = members->find("challenges"); it != members->end()) {
    for (auto raw : json_elements(it->second)) {
      auto challenge = json_members(raw);
      if (!challenge) continue;
      const bool ours = string_member(*challenge, "type") == "tls-alpn-01";
      // Our challenge's error replaces one already stored, another type's error only fills a gap.
      // With http-01 failing with A and tls-alpn-01 with B, the result is B in either order.
      if (auto error = challenge->find("error"); error != challenge->end() && (ours || !out.challenge_error)) {
        if (auto problem = read_acme_problem(error->second)) out.challenge_error = std::move(problem);
      }
      // This check must follow the error step: the other types may still supply an error, but
      // never the url or token.
      if (!ours) continue;
      out.challenge_url = string_member(*challenge, "url");
      out.token = string_member(*challenge, "token");
    }
  }
  return out;
}

std::optional<AcmeProblem> read_acme_problem(std::string_view body) {
  auto members = json_members(body);
  if (!members) return std::nullopt;
  return AcmeProblem{string_member(*members, "type"), string_member(*members, "detail")};
}

std::string acme_one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be blanked too, which
    // would destroy UTF-8 text.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return out;
}

std::string acme_problem_text(const AcmeProblem& problem) {
  if (problem.type.empty()) return acme_one_line(problem.detail);
  if (problem.detail.empty()) return acme_one_line(problem.type);
  // Joined before cleaning, so control characters in both parts are replaced; the two returns
  // above avoid a dangling ": ".
  return acme_one_line(problem.type + ": " + problem.detail);
}

std::chrono::seconds acme_poll_delay(const std::optional<std::string>& retry_after) {
  if (retry_after) {
    std::int64_t secs = 0;
    const std::string& v = *retry_after;
    // "120" parses and is capped to 60 s, and "0" is raised to 1 s. "-5" fails the sign check, and
    // a number too large for 64 bits fails to parse, so both get the default of 2 s rather than a
    // bound.
    if (std::from_chars(v.data(), v.data() + v.size(), secs).ec == std::errc() && secs >= 0) {
      return std::clamp(std::chrono::seconds(secs), std::chrono::seconds(1), kAcmeMaxPollDelay);
    }
  }
  return kAcmeDefaultPollDelay;
}

}  // namespace morvi::acme

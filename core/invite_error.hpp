#pragma once
// The failures of making or reading an invite link, each with the one text the operator sees.

#include <cstdint>
#include <string_view>

namespace morvi::core {

enum class InviteError : std::uint8_t {
  TooLong = 0,
  NotRelayLink = 1,        // reading invites only; the relay never reads them
  Malformed = 2,           // reading invites only
  RepeatedParameter = 3,   // reading invites only
  MissingAddress = 4,      // reading invites only
  MissingIdentity = 5,     // reading invites only
  InvalidPin = 6,
  InvalidAddress = 7,
};

std::string_view invite_error_text(InviteError error);

}  // namespace morvi::core

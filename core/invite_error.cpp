/*
 * Maps each invite error to a fixed message. The returned views point at string literals, so they
 * stay valid for the whole run.
 */
#include "core/invite_error.hpp"

namespace morvi::core {

std::string_view invite_error_text(InviteError error) {
  switch (error) {
    case InviteError::TooLong:
      // The limit is spelled out here and has to change together with kMaxInviteBytes.
      return "invite is longer than 2048 bytes";
    case InviteError::NotRelayLink:
      return "not an morvi://relay link";
    case InviteError::Malformed:
      return "invite is malformed";
    case InviteError::RepeatedParameter:
      return "invite repeats a parameter";
    case InviteError::MissingAddress:
      return "invite has no relay address";
    case InviteError::MissingIdentity:
      return "invite has no relay identity";
    case InviteError::InvalidPin:
      return "invite's relay identity is not a valid pin";
    case InviteError::InvalidAddress:
      return "invite's relay address is not a valid wss:// URL";
  }
  // Reached only by a value that matches no enumerator.
  return "invite is malformed";
}

}  // namespace morvi::core

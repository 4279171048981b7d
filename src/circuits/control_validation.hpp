#pragma once
// The shape rules of client control messages: the refusal text of the first rule a
// message breaks, or nothing when it may go on. The handler answers a refusal with an
// Error of code 0 carrying the text; variants without rules always pass.

#include <optional>
#include <string_view>

#include "protocol/control_message.hpp"

namespace morvi::circuits {

inline constexpr std::size_t kMaxHelloCapabilities = 32;
inline constexpr std::size_t kMaxCapabilityBytes = 64;

std::optional<std::string_view> control_refusal(const protocol::ControlMessage& message);

}  // namespace morvi::circuits

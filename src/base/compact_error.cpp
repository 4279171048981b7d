/*
 * Builds decode errors and turns them into text: each factory fills only the fields its kind
 * needs, and to_string picks the wording by kind and reads just those fields.
 */
#include "base/compact_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace morvi::compact {

DecodeError DecodeError::invalid_variant(std::uint32_t index, std::uint32_t variant_count) {
  DecodeError e(DecodeErrorKind::InvalidVariant);
  e.value_ = index;
  e.bound_ = variant_count;
  return e;
}

DecodeError DecodeError::invalid_option_tag(std::uint8_t tag) {
  DecodeError e(DecodeErrorKind::InvalidOptionTag);
  e.value_ = tag;
  return e;
}

DecodeError DecodeError::invalid_utf8(std::string description) {
  DecodeError e(DecodeErrorKind::InvalidUtf8);
  e.detail_ = std::move(description);
  return e;
}

std::string DecodeError::to_string() const {
  switch (kind_) {
    case DecodeErrorKind::UnexpectedEof:
      return "io error: unexpected end of file";
    case DecodeErrorKind::InvalidVariant:
      // Index 7 with 5 variants reads: invalid value: integer `7`, expected variant index 0 <= i <
      // 5.
      return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", value_, bound_);
    case DecodeErrorKind::InvalidOptionTag:
      return fmt::format("tag for enum is not valid, found {}", value_);
    case DecodeErrorKind::InvalidUtf8:
      return "string is not valid utf8: " + detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "io error: unexpected end of file";
}

}  // namespace morvi::compact

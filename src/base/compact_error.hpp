#pragma once
// The failure of reading a value in the compact binary layout. Its text is what peers and
// log readers see after "invalid control message" / "invalid keepalive message", so the
// wording is fixed: see to_string().

#include <cstdint>
#include <string>

namespace morvi::compact {

enum class DecodeErrorKind : std::uint8_t {
  UnexpectedEof,     // a field, length or count runs past the end of the input
  InvalidVariant,    // an enumeration index outside 0..count-1
  InvalidOptionTag,  // an optional value's tag byte other than 0 and 1
  InvalidUtf8,       // a text string that is not UTF-8
};

class DecodeError {
 public:
  static DecodeError unexpected_eof() { return DecodeError(DecodeErrorKind::UnexpectedEof); }
  static DecodeError invalid_variant(std::uint32_t index, std::uint32_t variant_count);
  static DecodeError invalid_option_tag(std::uint8_t tag);
  // `description` names the fault, e.g. "invalid utf-8 sequence of 1 bytes from index 0".
  static DecodeError invalid_utf8(std::string description);

  DecodeErrorKind kind() const { return kind_; }

  // "io error: unexpected end of file"
  // "invalid value: integer `{index}`, expected variant index 0 <= i < {count}"
  // "tag for enum is not valid, found {tag}"
  // "string is not valid utf8: {description}"
  std::string to_string() const;

  bool operator==(const DecodeError&) const = default;

 private:
  explicit DecodeError(DecodeErrorKind kind) : kind_(kind) {}

  DecodeErrorKind kind_;
  std::uint32_t value_ = 0;  // the refused index or tag
  std::uint32_t bound_ = 0;  // the variant count
  std::string detail_;       // the UTF-8 fault
};

}  // namespace morvi::compact

#pragma once
// A pull reader of one JSON text (RFC 8259) that builds no tree.
//
// Callers walk the text value by value: scalars are read into typed values, containers are
// entered and walked member by member, and any value can be scanned as a whole, which checks
// it and returns its exact text (the "raw value"). Scanning is iterative, so nesting depth is
// bounded only by the size of the text, never by the stack. Strings must be strict UTF-8.
//
// Every failure is a JsonError whose message is one line and whose position is where reading
// stopped (line from 1; column = bytes of that line read, the offending byte included).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_error.hpp"
#include "base/result.hpp"

namespace morvi::json {

using JsonStatus = Result<void, JsonError>;

// The kind of the next value, judged from its first byte only.
enum class Token : std::uint8_t { Object, Array, String, Number, True, False, Null, End, Invalid };

class Reader {
 public:
  explicit Reader(std::string_view text) : doc_(text), pos_(0), end_(text.size()) {}

  // A reader over `raw`, a value scanned by this reader (a view into the same text), whose
  // errors still carry positions in the whole text.
  Reader sub_reader(std::string_view raw) const;

  // Skips white space and names the next value; consumes nothing else.
  Token peek();

  // The end of the top-level value: only white space may follow ("trailing characters").
  JsonStatus finish();

  // Scalars. A value of another kind fails with "invalid type: <found>, expected <what>";
  // an integer outside the range with "invalid value: integer `<n>`, expected <type>".
  JsonStatus read_string(std::string& out);
  Result<std::uint64_t, JsonError> read_u64();
  Result<std::uint32_t, JsonError> read_u32();
  Result<std::int64_t, JsonError> read_i64();
  // Consumes the next value when it is null; false (nothing consumed) for any other value.
  Result<bool, JsonError> take_null();

  // Checks the next value, of any kind, and returns its exact text without the surrounding
  // white space. Escapes are checked for form only (a lone surrogate escape passes).
  Result<std::string_view, JsonError> scan_value();
  JsonStatus skip_value();

  // Containers. begin_* refuses another kind as an invalid type, naming `expected`. Then
  // call next_key / next_element with a flag that starts true until they give false (the
  // closing bracket was consumed). `key` is decoded and stays valid until the next read.
  JsonStatus begin_object(std::string_view expected);
  Result<bool, JsonError> next_key(bool& first, std::string_view& key);
  JsonStatus begin_array(std::string_view expected);
  Result<bool, JsonError> next_element(bool& first);

  // "invalid type: <found>, expected <expected>" for the next value (or the syntax error
  // that stops describing it).
  JsonError invalid_type(std::string_view expected);
  // An error at the last byte read (after a key, a closing bracket or a scalar).
  JsonError error_at_last(std::string message) const;
  // An error whose position is the byte at `offset` of the whole text (its end: EOF).
  JsonError error_at(std::size_t offset, std::string message) const;

  std::size_t offset() const { return pos_; }

 private:
  Reader(std::string_view doc, std::size_t begin, std::size_t end) : doc_(doc), pos_(begin), end_(end) {}

  struct Number {
    std::string_view text;
    bool negative = false;
    bool integer = true;
  };

  void skip_ws();
  JsonStatus scan_string(std::string* out);
  JsonStatus scan_escape(std::string* out);
  JsonStatus scan_utf8();
  Result<Number, JsonError> scan_number();
  JsonStatus scan_literal(std::string_view word);
  Result<std::uint64_t, JsonError> read_magnitude(std::string_view expected, bool allow_negative, bool& negative);
  JsonError eof_error(std::string_view what) const { return error_at(end_, std::string("EOF while parsing ") + std::string(what)); }

  std::string_view doc_;
  std::size_t pos_;
  std::size_t end_;
  std::string key_scratch_;
};

}  // namespace morvi::json

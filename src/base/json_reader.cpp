/*
 * Reads JSON held in doc_ on demand, moving pos_ forward towards end_. Callers peek at the next
 * token, then read a scalar, or open a container and step through it with next_key or
 * next_element, consuming one value between steps. scan_value instead checks a whole value and
 * returns its raw text, which sub_reader can open later with positions still counted from the
 * start of doc_. Both ways share the same string, number and literal scanners. A syntax error does
 * not rewind pos_, so reading cannot simply resume after one.
 */
#include "base/json_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "base/ascii.hpp"

namespace morvi::json {
namespace {

// Bytes that a string may hold as they are: printable ASCII but the quote and the backslash.
// Control characters, escapes and the lead bytes of UTF-8 sequences leave the fast loop.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  // DEL (0x7F) counts as plain, since JSON forbids raw control characters only below 0x20. Entries
  // from 0x80 up stay false, which sends those bytes to the UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check cp: scan_escape has already refused lone surrogates, and four hex digits or one
// pair cannot exceed U+10FFFF. For example, 0x20AC takes the three-byte branch and becomes E2 82
// AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Numbers can be as long as the message; an error line quotes only their start.
std::string quote_number(std::string_view text) {
  constexpr std::size_t kMaxQuoted = 40;
  if (text.size() <= kMaxQuoted) return std::string(text);
  std::string quoted;
  quoted.reserve(kMaxQuoted + 3);
  quoted.append(text.substr(0, kMaxQuoted)).append("...");
  return quoted;
}

// One bit per open container (1 = object), so hostile nesting costs an eighth of its bytes.
class NestingStack {
 public:
  bool empty() const { return depth_ == 0; }
  void push(bool object) {
    const std::size_t word = depth_ / 64;
    // The inline words cover 256 levels; at depth_ 256 word is 4 and the first heap word is added.
    // pop keeps heap words, so the size test avoids adding another when that depth is reached
    // again.
    if (word >= kInlineWords && heap_.size() <= word - kInlineWords) heap_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (object) {
      word_at(word) |= bit;
    } else {
      // pop leaves the old bit behind, so an array must clear it. In `[{"a":1},[2]]` the inner
      // array reuses the object's bit and would otherwise be expected to close with a brace.
      word_at(word) &= ~bit;
    }
    ++depth_;
  }
  void pop() { --depth_; }
  bool top_is_object() {
    // Needs an open container, as depth_ - 1 would wrap at zero; scan_value tests empty() first.
    const std::size_t index = depth_ - 1;
    return (word_at(index / 64) >> (index % 64)) & 1;
  }

 private:
  static constexpr std::size_t kInlineWords = 4;
  std::uint64_t& word_at(std::size_t word) {
    return word < kInlineWords ? inline_[word] : heap_[word - kInlineWords];
  }
  std::array<std::uint64_t, kInlineWords> inline_{};
  std::vector<std::uint64_t> heap_;
  std::size_t depth_ = 0;
};

}  // namespace

// raw must be a view into doc_, such as scan_value returns, because its offset is found by
// subtracting pointers. Passing the whole doc_ with a narrower range keeps error lines and columns
// those of the full text.
Reader Reader::sub_reader(std::string_view raw) const {
  const auto begin = static_cast<std::size_t>(raw.data() - doc_.data());
  return Reader(doc_, begin, begin + raw.size());
}

JsonError Reader::error_at(std::size_t offset, std::string message) const {
  // Positions are computed only on failure, so the happy path counts no lines.
  const std::size_t limit = std::min(offset, doc_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    if (doc_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count bytes from 1. With `ab`, a newline and `cd`, offset 4 gives column 4 - 3 + 1 =
  // 2. The end offset 5 has no byte of its own, so it gives the last line's length, 5 - 3 = 2.
  const std::size_t column = offset < doc_.size() ? offset - line_start + 1 : doc_.size() - line_start;
  return JsonError{std::move(message), line, column};
}

// For faults noticed only after the bytes were consumed: points at the byte before pos_. At
// position 0 there is none, and the subtraction would wrap.
JsonError Reader::error_at_last(std::string message) const {
  return error_at(pos_ == 0 ? 0 : pos_ - 1, std::move(message));
}

void Reader::skip_ws() {
  while (pos_ < end_ && is_ws(doc_[pos_])) ++pos_;
}

// Judges by the first byte alone and consumes only whitespace, so True may still turn out to be
// `txt`; the scanner that follows finds that out.
Token Reader::peek() {
  skip_ws();
  if (pos_ >= end_) return Token::End;
  switch (doc_[pos_]) {
    case '{': return Token::Object;
    case '[': return Token::Array;
    case '"': return Token::String;
    case 't': return Token::True;
    case 'f': return Token::False;
    case 'n': return Token::Null;
    default: return (doc_[pos_] == '-' || is_ascii_digit(doc_[pos_])) ? Token::Number : Token::Invalid;
  }
}

JsonStatus Reader::finish() {
  skip_ws();
  if (pos_ < end_) return fail(error_at(pos_, "trailing characters"));
  return {};
}

// Reports the first differing byte, so `nul1` fails at the `1`. What follows the word is not
// looked at: after `nullx` pos_ stands on the `x`.
JsonStatus Reader::scan_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= end_) return fail(eof_error("a value"));
    if (doc_[pos_] != expected) return fail(error_at(pos_, "invalid literal"));
    ++pos_;
  }
  return {};
}

// Checks one UTF-8 sequence starting at a byte >= 0x80 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) and steps over it.
JsonStatus Reader::scan_utf8() {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(doc_[i]); };
  const std::uint8_t lead = byte(pos_);
  std::size_t length = 0;
  // low and high bound only the second byte. After E0 and F0 the raised minimum excludes overlong
  // forms, after ED the lowered maximum excludes surrogates, and after F4 it excludes values above
  // U+10FFFF. So ED A0 80, which would be U+D800, fails at A0, above 9F.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return fail(error_at(pos_, "invalid UTF-8 in string"));
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos_ + i >= end_) return fail(eof_error("a string"));
    const std::uint8_t next = byte(pos_ + i);
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return fail(error_at(pos_ + i, "invalid UTF-8 in string"));
  }
  pos_ += length;
  return {};
}

// At the backslash. With `out` set the escape is decoded and surrogate escapes must pair;
// without it (scanning) only the form is checked.
JsonStatus Reader::scan_escape(std::string* out) {
  ++pos_;
  if (pos_ >= end_) return fail(eof_error("a string"));
  const char c = doc_[pos_++];
  // Zero marks the `u` escape, as none of the one-letter escapes yields a zero byte.
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return fail(error_at(pos_ - 1, "invalid escape"));
  }
  if (plain != 0) {
    if (out) out->push_back(plain);
    return {};
  }
  const auto read_hex4 = [&](std::uint32_t& value) -> JsonStatus {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= end_) return fail(eof_error("a string"));
      const int digit = hex_value(doc_[pos_]);
      if (digit < 0) return fail(error_at(pos_, "invalid escape"));
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return {};
  };
  std::uint32_t unit = 0;
  MORVI_TRY(read_hex4(unit));
  // When scanning, the second half of a surrogate pair is simply met as another escape by
  // scan_string. A value accepted by scan_value can therefore still fail in read_string on a lone
  // surrogate.
  if (!out) return {};
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(error_at_last("lone trailing surrogate in hex escape"));
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (pos_ + 1 >= end_ || doc_[pos_] != '\\' || doc_[pos_ + 1] != 'u') {
      return fail(error_at_last("lone leading surrogate in hex escape"));
    }
    pos_ += 2;
    std::uint32_t trail = 0;
    MORVI_TRY(read_hex4(trail));
    if (trail < 0xDC00 || trail > 0xDFFF) return fail(error_at_last("lone leading surrogate in hex escape"));
    // Each half carries ten bits. D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
  }
  append_utf8(*out, unit);
  return {};
}

// At the opening quote; leaves the reader after the closing quote.
JsonStatus Reader::scan_string(std::string* out) {
  ++pos_;
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < end_ && kPlainStringByte[static_cast<std::uint8_t>(doc_[pos_])]) ++pos_;
    // The plain run is copied in one append before the byte that ended it is handled. A later
    // failure leaves out partly filled.
    if (out) out->append(doc_.data() + run, pos_ - run);
    if (pos_ >= end_) return fail(eof_error("a string"));
    const auto c = static_cast<std::uint8_t>(doc_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      MORVI_TRY(scan_escape(out));
    } else if (c < 0x20) {
      return fail(error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    } else {
      const std::size_t start = pos_;
      MORVI_TRY(scan_utf8());
      if (out) out->append(doc_.data() + start, pos_ - start);
    }
  }
}

// RFC 8259 section 6: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
Result<Reader::Number, JsonError> Reader::scan_number() {
  // Expects pos_ on a minus or a digit, as its callers have checked. Nothing is converted: text is
  // a view into doc_. A fraction or exponent clears integer, so `1.0` and `1e3` are refused by the
  // integer readers although their values are whole.
  Number number;
  const std::size_t start = pos_;
  const auto need_digit = [&]() -> JsonStatus {
    if (pos_ >= end_) return fail(eof_error("a value"));
    if (!is_ascii_digit(doc_[pos_])) return fail(error_at(pos_, "invalid number"));
    return {};
  };
  if (doc_[pos_] == '-') {
    number.negative = true;
    ++pos_;
  }
  MORVI_TRY(need_digit());
  if (doc_[pos_] == '0') {
    ++pos_;
    // A leading zero must be the whole integer part: `012` fails at the `1`.
    if (pos_ < end_ && is_ascii_digit(doc_[pos_])) return fail(error_at(pos_, "invalid number"));
  } else {
    while (pos_ < end_ && is_ascii_digit(doc_[pos_])) ++pos_;
  }
  if (pos_ < end_ && doc_[pos_] == '.') {
    number.integer = false;
    ++pos_;
    MORVI_TRY(need_digit());
    while (pos_ < end_ && is_ascii_digit(doc_[pos_])) ++pos_;
  }
  if (pos_ < end_ && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
    number.integer = false;
    ++pos_;
    if (pos_ < end_ && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
    MORVI_TRY(need_digit());
    while (pos_ < end_ && is_ascii_digit(doc_[pos_])) ++pos_;
  }
  number.text = doc_.substr(start, pos_ - start);
  return number;
}

// Reads literals and numbers in full to quote them, and a malformed one yields its own syntax
// error instead. Strings and containers are judged by their opening byte, so `[1]` read as a u64
// gives `invalid type: sequence, expected u64`.
JsonError Reader::invalid_type(std::string_view expected) {
  const Token token = peek();
  const std::size_t start = pos_;
  std::string found;
  switch (token) {
    case Token::End: return eof_error("a value");
    case Token::Invalid: return error_at(pos_, "expected value");
    case Token::Object: found = "map"; break;
    case Token::Array: found = "sequence"; break;
    case Token::String: found = "string"; break;
    case Token::True:
    case Token::False:
    case Token::Null: {
      const std::string_view word = token == Token::True ? "true" : token == Token::False ? "false" : "null";
      if (auto ok = scan_literal(word); !ok) return std::move(ok).error();
      found = token == Token::Null ? "null" : "boolean `" + std::string(word) + "`";
      break;
    }
    case Token::Number: {
      auto number = scan_number();
      if (!number) return std::move(number).error();
      found = (number->integer ? "integer `" : "floating point `") + quote_number(number->text) + "`";
      break;
    }
  }
  // After a mere type mismatch the reader stands before the value again.
  pos_ = start;
  return error_at(start, "invalid type: " + found + ", expected " + std::string(expected));
}

JsonStatus Reader::read_string(std::string& out) {
  if (peek() != Token::String) return fail(invalid_type("a string"));
  out.clear();
  return scan_string(&out);
}

// Shared by the integer readers: returns the absolute value and gives the sign through negative,
// which is assigned only once all digits have fitted. expected serves the error texts alone.
Result<std::uint64_t, JsonError> Reader::read_magnitude(std::string_view expected, bool allow_negative,
                                                       bool& negative) {
  if (peek() != Token::Number) return fail(invalid_type(expected));
  const std::size_t start = pos_;
  auto number = scan_number();
  if (!number) return fail(std::move(number).error());
  const std::string expectation = ", expected " + std::string(expected);
  if (!number->integer) {
    return fail(error_at(start, "invalid type: floating point `" + quote_number(number->text) + "`" + expectation));
  }
  const auto out_of_range = [&] {
    return error_at(start, "invalid value: integer `" + quote_number(number->text) + "`" + expectation);
  };
  std::uint64_t value = 0;
  for (char c : number->text.substr(number->negative ? 1 : 0)) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap. With value 1844674407370955161, digit 5
    // passes and gives the 64-bit maximum, while digit 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fail(out_of_range());
    value = value * 10 + digit;
  }
  negative = number->negative && value != 0;  // "-0" is zero
  if (negative && !allow_negative) return fail(out_of_range());
  return value;
}

Result<std::uint64_t, JsonError> Reader::read_u64() {
  bool negative = false;
  return read_magnitude("u64", false, negative);
}

Result<std::uint32_t, JsonError> Reader::read_u32() {
  // Whitespace is skipped first so that start is the number's own position, needed if the 32-bit
  // limit fails after read_magnitude has moved on.
  const std::size_t start = (skip_ws(), pos_);
  bool negative = false;
  auto value = read_magnitude("u32", false, negative);
  if (!value) return fail(std::move(value).error());
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(error_at(start, "invalid value: integer `" + std::to_string(*value) + "`, expected u32"));
  }
  return static_cast<std::uint32_t>(*value);
}

Result<std::int64_t, JsonError> Reader::read_i64() {
  const std::size_t start = (skip_ws(), pos_);
  bool negative = false;
  auto magnitude = read_magnitude("i64", true, negative);
  if (!magnitude) return fail(std::move(magnitude).error());
  constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is refused, but accepted with a
  // minus. The error quotes doc_ from start because the magnitude has lost its sign.
  if (*magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return fail(error_at(start, "invalid value: integer `" + quote_number(doc_.substr(start, pos_ - start)) +
                                    "`, expected i64"));
  }
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // Negate in unsigned arithmetic so that -2^63 does not overflow.
  return static_cast<std::int64_t>(~*magnitude + 1);
}

// False consumes nothing but whitespace, so the caller can go on to read the value. A word that
// begins with `n` but is not `null` is an error, not false.
Result<bool, JsonError> Reader::take_null() {
  if (peek() != Token::Null) return false;
  MORVI_TRY(scan_literal("null"));
  return true;
}

JsonStatus Reader::begin_object(std::string_view expected) {
  if (peek() != Token::Object) return fail(invalid_type(expected));
  ++pos_;
  return {};
}

JsonStatus Reader::begin_array(std::string_view expected) {
  if (peek() != Token::Array) return fail(invalid_type(expected));
  ++pos_;
  return {};
}

// True leaves pos_ after the colon, and the caller must consume exactly one value before the next
// call; false means the closing brace was consumed. first must start as true for each object, as
// it tells whether a comma is due. Repeated keys are not detected.
Result<bool, JsonError> Reader::next_key(bool& first, std::string_view& key) {
  skip_ws();
  if (pos_ >= end_) return fail(eof_error("an object"));
  if (first) {
    first = false;
    if (doc_[pos_] == '}') {
      ++pos_;
      return false;
    }
  } else {
    if (doc_[pos_] == '}') {
      ++pos_;
      return false;
    }
    if (doc_[pos_] != ',') return fail(error_at(pos_, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= end_) return fail(eof_error("an object"));
    if (doc_[pos_] == '}') return fail(error_at(pos_, "trailing comma"));
  }
  if (doc_[pos_] != '"') return fail(error_at(pos_, "key must be a string"));
  // Most keys hold no escape: hand out a view of the text itself.
  const std::size_t start = pos_ + 1;
  std::size_t scan = start;
  while (scan < end_ && kPlainStringByte[static_cast<std::uint8_t>(doc_[scan])]) ++scan;
  if (scan < end_ && doc_[scan] == '"') {
    key = doc_.substr(start, scan - start);
    pos_ = scan + 1;
  } else {
    // Keys with an escape or a non-ASCII byte are decoded here, from the opening quote where pos_
    // still stands. The next such key overwrites key_scratch_, even one in a nested object read
    // with this reader, so the view must be used or copied before then.
    key_scratch_.clear();
    MORVI_TRY(scan_string(&key_scratch_));
    key = key_scratch_;
  }
  skip_ws();
  if (pos_ >= end_) return fail(eof_error("an object"));
  if (doc_[pos_] != ':') return fail(error_at(pos_, "expected `:`"));
  ++pos_;
  return true;
}

// True leaves pos_ before the next element, which is not checked here: for `[,` the first call
// returns true and the read that follows fails. False means the closing bracket was consumed.
Result<bool, JsonError> Reader::next_element(bool& first) {
  skip_ws();
  if (pos_ >= end_) return fail(eof_error("a list"));
  if (doc_[pos_] == ']') {
    ++pos_;
    first = false;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (doc_[pos_] != ',') return fail(error_at(pos_, "expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (pos_ >= end_) return fail(eof_error("a list"));
  if (doc_[pos_] == ']') return fail(error_at(pos_, "trailing comma"));
  return true;
}

// One loop with an explicit stack: a value nested a million levels deep costs memory in
// proportion to its size and no stack frames.
Result<std::string_view, JsonError> Reader::scan_value() {
  skip_ws();
  const std::size_t start = pos_;
  NestingStack stack;
  const auto expect_key = [&]() -> JsonStatus {
    skip_ws();
    if (pos_ >= end_) return fail(eof_error("an object"));
    if (doc_[pos_] != '"') return fail(error_at(pos_, "key must be a string"));
    MORVI_TRY(scan_string(nullptr));
    skip_ws();
    if (pos_ >= end_) return fail(eof_error("an object"));
    if (doc_[pos_] != ':') return fail(error_at(pos_, "expected `:`"));
    ++pos_;
    return {};
  };
  for (;;) {
    // A value starts here; an empty container is complete at once.
    skip_ws();
    // Directly inside an array the list is what is unfinished; after a key's colon or at the top
    // level a value is missing.
    if (pos_ >= end_) return fail(eof_error(!stack.empty() && !stack.top_is_object() ? "a list" : "a value"));
    switch (doc_[pos_]) {
      case '{':
        ++pos_;
        skip_ws();
        // At the end of input this test fails too, and expect_key then reports the unfinished
        // object.
        if (pos_ < end_ && doc_[pos_] == '}') {
          ++pos_;
          break;
        }
        stack.push(true);
        MORVI_TRY(expect_key());
        continue;
      case '[':
        ++pos_;
        skip_ws();
        if (pos_ < end_ && doc_[pos_] == ']') {
          ++pos_;
          break;
        }
        stack.push(false);
        continue;
      case '"': MORVI_TRY(scan_string(nullptr)); break;
      case 't': MORVI_TRY(scan_literal("true")); break;
      case 'f': MORVI_TRY(scan_literal("false")); break;
      case 'n': MORVI_TRY(scan_literal("null")); break;
      default:
        if (doc_[pos_] == '-' || is_ascii_digit(doc_[pos_])) {
          auto number = scan_number();
          if (!number) return fail(std::move(number).error());
          break;
        }
        return fail(error_at(pos_, "expected value"));
    }
    // A value ended: close containers until one continues with a comma.
    for (;;) {
      // For `{"a":[1]}` the outer loop pushes the object, passes the key, pushes the array and
      // scans `1`. This loop then pops at `]` and at `}`, finds the stack empty and returns the
      // text without surrounding whitespace.
      if (stack.empty()) return doc_.substr(start, pos_ - start);
      skip_ws();
      const bool object = stack.top_is_object();
      if (pos_ >= end_) return fail(eof_error(object ? "an object" : "a list"));
      const char c = doc_[pos_];
      if (c == (object ? '}' : ']')) {
        ++pos_;
        // The closed container is itself a finished value, so the loop goes on with its parent.
        stack.pop();
        continue;
      }
      if (c != ',') return fail(error_at(pos_, object ? "expected `,` or `}`" : "expected `,` or `]`"));
      ++pos_;
      skip_ws();
      if (pos_ < end_ && doc_[pos_] == (object ? '}' : ']')) return fail(error_at(pos_, "trailing comma"));
      if (object) MORVI_TRY(expect_key());
      break;
    }
  }
}

// Discarded values are still checked in form, so malformed content fails even where the caller
// ignores it.
JsonStatus Reader::skip_value() {
  auto scanned = scan_value();
  if (!scanned) return fail(std::move(scanned).error());
  return {};
}

}  // namespace morvi::json

/*
 * Builds JSON text in one string as the calls come in, keeping a stack of the open containers.
 * Each value, scalar or container, first passes through one shared check, which writes the
 * separator due in an array and panics where no value may stand; in an object, the key has already
 * written it. Closing a container pops the stack, and the text can be taken only once the stack is
 * empty.
 */
#include "base/json_writer.hpp"

#include <array>
#include <charconv>

#include "base/panic.hpp"

namespace morvi::json {
namespace {

// Built at compile time and indexed by an unsigned byte; entries from 0x80 up stay false, so UTF-8
// passes through unchanged.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

constexpr std::string_view kIndent = "  ";

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (!kNeedsEscape[c]) continue;
    // Flushes the plain bytes before this one in a single append. For a, newline, b: `a` goes out
    // at i = 1, run becomes 2, and the append after the loop writes `b`.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        // Only bytes below 0x20 get here, so the third hex digit is 0 or 1: byte 0x1F gives 001f.
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

Writer::Writer(std::size_t initial_capacity, Style style) : style_(style) { out_.reserve(initial_capacity); }

void Writer::newline_indent() {
  out_.push_back('\n');
  for (std::size_t i = 0; i < open_.size(); ++i) out_.append(kIndent);
}

void Writer::before_value() {
  if (open_.empty()) {
    if (!out_.empty()) panic("JSON writer: a second top-level value");
    return;
  }
  Open& top = open_.back();
  if (top.object) {
    if (!top.key_written) panic("JSON writer: a value where a key is due");
    top.key_written = false;
    return;
  }
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::key(std::string_view name) {
  // A key still waiting for its value makes a second key as wrong as one outside an object.
  if (!in_object() || open_.back().key_written) panic("JSON writer: a key outside an object");
  Open& top = open_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  top.key_written = true;
  if (style_ == Style::Pretty) newline_indent();
  append_escaped(out_, name);
  out_.append(style_ == Style::Pretty ? ": " : ":");
}

void Writer::begin_object() {
  // The container is itself a value of its parent, so this must run before the new level is
  // pushed.
  before_value();
  out_.push_back('{');
  open_.push_back(Open{true});
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(Open{false});
}

void Writer::end_object() {
  if (!in_object() || open_.back().key_written) panic("JSON writer: end_object without an open object");
  const bool empty = open_.back().empty;
  // Popped before the indent, so the closing bracket lines up with the parent's level.
  open_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_.push_back('}');
}

void Writer::end_array() {
  if (open_.empty() || open_.back().object) panic("JSON writer: end_array without an open array");
  const bool empty = open_.back().empty;
  open_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_.push_back(']');
}

void Writer::string(std::string_view text) {
  before_value();
  append_escaped(out_, text);
}

void Writer::u64(std::uint64_t value) {
  before_value();
  // Room for the longest value, 18446744073709551615, which has 20 digits.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void Writer::i64(std::int64_t value) {
  before_value();
  // Also 20 at most: -9223372036854775808 is 19 digits and a sign.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

std::string Writer::take() && {
  if (!open_.empty()) panic("JSON writer: text taken with an open container");
  return std::move(out_);
}

}  // namespace morvi::json

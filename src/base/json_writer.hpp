#pragma once
// A streaming JSON writer. Keys and values are written in the order the caller gives them,
// so records come out in declaration order; nothing is written for a value the caller skips
// (absent optional fields are left out, never written as null unless the caller asks).
//
// Compact style writes no white space at all. Pretty style indents by two spaces with one
// member or element per line, "key": value with one space, empty containers as {} and [],
// and no newline after the last closing bracket.
//
// Misuse (a key outside an object, a value where a key is due, closing the wrong container,
// taking an unfinished text) is a bug in the caller and panics.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvi::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  explicit Writer(std::size_t initial_capacity = 128, Style style = Style::Compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The key of the next member of the innermost object.
  void key(std::string_view name);

  void string(std::string_view text);
  void u64(std::uint64_t value);
  void u32(std::uint32_t value) { u64(value); }
  void i64(std::int64_t value);
  void boolean(bool value);
  void null();
  // Copies `json`, the text of one well-formed JSON value, unchanged.
  void raw(std::string_view json);

  // True while the innermost open container is an object.
  bool in_object() const { return !open_.empty() && open_.back().object; }

  const std::string& text() const { return out_; }
  // The finished text; every container must be closed.
  std::string take() &&;

 private:
  struct Open {
    bool object;
    bool empty = true;
    bool key_written = false;
  };
  void before_value();
  void newline_indent();

  std::string out_;
  std::vector<Open> open_;
  Style style_;
};

// Appends `text` as a JSON string: \" and \\, \b \t \n \f \r, other bytes below 0x20 as
// \u00xx (lower-case hex); everything else, 0x7F and UTF-8 included, as it is.
void append_escaped(std::string& out, std::string_view text);

}  // namespace morvi::json

/*
 * Parses a configuration text with toml++ and, on failure, renders a message with the failing line
 * and a marker. For a redefinition, locate_duplicate parses the lines before the failing one
 * again, finds the table that line belongs to and names the repeated key with its dotted path.
 * When it cannot, the reader's own description and position are used. Keys and headers are split
 * by toml++ too, so quoting follows the same rules.
 */
#include "config/toml_document.hpp"

#include <fmt/format.h>

#include <optional>
#include <toml++/toml.h>
#include <vector>

namespace morvi::config {
namespace {

using namespace std::string_view_literals;

// Counts lines from 1 and returns a view into `text` without the line ending. A number past the
// last line gives an empty view.
std::string_view line_of(std::string_view text, std::size_t line_number) {
  std::size_t start = 0;
  for (std::size_t line = 1; line < line_number; ++line) {
    const auto newline = text.find('\n', start);
    if (newline == std::string_view::npos) return {};
    start = newline + 1;
  }
  auto line = text.substr(start, text.find('\n', start) - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::size_t leading_blanks(std::string_view s) { return s.size() - trim_left(s).size(); }

// The gutter is as wide as the line number, so the bars line up. Columns count from 1: column 5
// puts four spaces before the marker, and the test for 0 keeps column - 1 from wrapping round.
std::string render(std::string_view text, std::size_t line, std::size_t column, std::string_view description) {
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line, column, gutter,
                     number, line_of(text, line), gutter, std::string(column > 0 ? column - 1 : 0, ' '),
                     description);
}

// The key names along a chain of single-entry tables ("a.b = 0" or "[a.b]" parsed alone).
std::vector<std::string> chain_segments(const toml::table& start) {
  std::vector<std::string> out;
  const toml::table* table = &start;
  // A parsed header ends in an empty table, whose size of 0 stops the walk; a parsed key ends in
  // the integer 0, which is no table. "[[a.b]]" ends in a one-element array, so the walk steps
  // into that element.
  while (table != nullptr && table->size() == 1) {
    const auto entry = table->begin();
    const toml::node& node = entry->second;
    out.emplace_back(entry->first.str());
    if (const auto* child = node.as_table()) {
      table = child;
    } else if (const auto* array = node.as_array(); array && array->size() == 1 && array->front().is_table()) {
      table = array->front().as_table();
    } else {
      table = nullptr;
    }
  }
  return out;
}

// Adding " = 0" makes a complete document of the key, so toml++ handles dots and quotes: a."b.c"
// gives the two segments a and b.c. Text that is not a valid key gives nullopt.
std::optional<std::vector<std::string>> segments_of_key(std::string_view key_text) {
  try {
    const auto doc = toml::parse(std::string(key_text) + " = 0\n", "key"sv);
    auto segments = chain_segments(doc);
    if (segments.empty()) return std::nullopt;
    return segments;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> segments_of_header(std::string_view header_line) {
  try {
    const auto doc = toml::parse(std::string(header_line) + "\n", "header"sv);
    auto segments = chain_segments(doc);
    if (segments.empty()) return std::nullopt;
    return segments;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

bool is_header_line(std::string_view text, std::size_t line) {
  const auto l = trim_left(line_of(text, line));
  return !l.empty() && l.front() == '[';
}

struct HeaderTable {
  const toml::table* table = nullptr;
  std::vector<std::string> path;
  std::size_t line = 0;
  std::size_t column = 0;
};

// Finds the table whose header is the last one before the failing line: the table that the
// failing key-value line belongs to.
void find_current_table(std::string_view text, const toml::table& table, std::vector<std::string>& path,
                        HeaderTable& best) {
  const auto consider = [&](const toml::table& candidate) {
    const auto& begin = candidate.source().begin;
    if (candidate.is_inline() || !is_header_line(text, begin.line)) return;
    // Keeps the header furthest down the text. On a tie the later visit wins, and a table is
    // considered before its children, so a nested table replaces its parent at the same position.
    if (std::pair<std::size_t, std::size_t>(begin.line, begin.column) >= std::pair(best.line, best.column)) {
      best = HeaderTable{&candidate, path, begin.line, begin.column};
    }
  };
  for (const auto& [key, node] : table) {
    // `path` holds the keys down to the node being visited, and the pop below restores it for the
    // next sibling. Elements of an array of tables share one path, without an index.
    path.emplace_back(key.str());
    if (const auto* child = node.as_table(); child && !child->is_inline()) {
      consider(*child);
      find_current_table(text, *child, path, best);
    } else if (const auto* array = node.as_array(); array && array->is_array_of_tables()) {
      for (const auto& element : *array) {
        const auto* child_table = element.as_table();
        if (child_table == nullptr || child_table->is_inline()) continue;
        consider(*child_table);
        find_current_table(text, *child_table, path, best);
      }
    }
    path.pop_back();
  }
}

std::string duplicate_text(const std::vector<std::string>& table_path, std::string_view key) {
  if (table_path.empty()) return fmt::format("duplicate key `{}` in document root", key);
  std::string name;
  for (const auto& segment : table_path) {
    if (!name.empty()) name += '.';
    name += segment;
  }
  return fmt::format("duplicate key `{}` in table `{}`", key, name);
}

// For a redefinition reported by the reader, the Part-style duplicate-key description and the
// position of the repeated key; none when the failing construct cannot be located (the
// reader's own text is used then).
struct Duplicate {
  std::string description;
  std::size_t line;
  std::size_t column;
};

// Returns the offset of the first equals sign outside quotes: for the line "a=b" = 1, with its key
// in quotes, that is 6. A backslash escapes only inside double quotes, since single-quoted TOML
// strings have no escapes.
std::size_t find_equals(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '=') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::optional<Duplicate> locate_duplicate(std::string_view text, const toml::parse_error& error) {
  const std::size_t line = error.source().begin.line;
  const std::size_t column = error.source().begin.column;
  if (line == 0) return std::nullopt;

  // Everything before the failing line was read without error, so it parses on its own.
  std::string_view prefix = text;
  {
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) start = text.find('\n', start) + 1;
    prefix = text.substr(0, start);
  }
  toml::table before;
  try {
    before = toml::parse(prefix, "config"sv);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }

  const std::string_view line_text = line_of(text, line);
  const std::size_t key_column = leading_blanks(line_text) + 1;

  // A header's parents are looked up in what was read before. With [a.b] given twice, `dup` stays
  // at the last segment and `b` is reported in table `a`. With a = 1 followed by [a.b], `a` is no
  // table, so `dup` becomes 0 and `a` is reported in the document root.
  if (is_header_line(text, line)) {
    const auto segments = segments_of_header(line_text);
    if (!segments) return std::nullopt;
    const toml::table* table = &before;
    std::size_t dup = segments->size() - 1;
    for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
      const toml::node* node = table->get((*segments)[i]);
      if (node == nullptr) break;
      if (const auto* child = node->as_table()) {
        table = child;
      } else if (const auto* array = node->as_array(); array && array->is_array_of_tables() && !array->empty()) {
        // In TOML a header below [[a]] refers to the newest element of `a`, hence back().
        table = array->back().as_table();
      } else {
        dup = i;
        break;
      }
    }
    std::vector<std::string> table_path(segments->begin(), segments->begin() + static_cast<std::ptrdiff_t>(dup));
    return Duplicate{duplicate_text(table_path, (*segments)[dup]), line, key_column};
  }

  // Starting from the root at position 0 makes a key before the first header belong to the root; a
  // header found later replaces it. Positions in `before` fit `text` because the prefix starts
  // where the text does.
  HeaderTable current{&before, {}, 0, 0};
  std::vector<std::string> scratch;
  find_current_table(text, before, scratch, current);

  const std::size_t equals = find_equals(line_text);
  if (equals == std::string_view::npos) return std::nullopt;
  const auto segments = segments_of_key(line_text.substr(0, equals));
  if (!segments) return std::nullopt;
  std::vector<std::string> table_path = current.path;

  // Column, counted from 1, where the value starts. For a = {x = 1, x = 2} the equals offset is 2
  // and one blank follows, so the value starts at 5; an error beyond that lies inside the value.
  const std::size_t value_column = equals + 1 + leading_blanks(line_text.substr(equals + 1)) + 1;
  const bool inside_value = column > value_column;
  if (inside_value) {
    // A key repeated inside an inline table of this line's value.
    const std::string message = error.description().data();
    const auto open = message.find('\'');
    const auto close = message.rfind('\'');
    if (open == std::string::npos || close <= open) return std::nullopt;
    const auto inner = segments_of_key(std::string_view(message).substr(open + 1, close - open - 1));
    if (!inner) return std::nullopt;
    table_path.insert(table_path.end(), segments->begin(), segments->end());
    // The path gets this line's key and then the inner parents: in table `t`, a = {x = 1, x = 2}
    // is reported as `x` in table `t.a`.
    table_path.insert(table_path.end(), inner->begin(), inner->end() - 1);
    return Duplicate{duplicate_text(table_path, inner->back()), line, column};
  }

  const toml::table* table = current.table;
  std::size_t dup = segments->size() - 1;
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    const toml::node* node = table->get((*segments)[i]);
    const auto* child = node ? node->as_table() : nullptr;
    // Only tables made by dotted keys are walked through; a plain value, an inline table or a
    // table with its own header is itself the repeated key. Under [a], b.c set twice gives `c` in
    // table `a.b`, while b = 1 followed by b.c = 2 gives `b` in table `a`.
    if (child == nullptr || child->is_inline() || is_header_line(text, child->source().begin.line)) {
      dup = i;
      break;
    }
    table_path.push_back((*segments)[i]);
    table = child;
  }
  return Duplicate{duplicate_text(table_path, (*segments)[dup]), line, key_column};
}

}  // namespace

Result<std::shared_ptr<toml::table>, std::string> parse_toml_document(std::string_view text) {
  try {
    return std::make_shared<toml::table>(toml::parse(text, "config"sv));
  } catch (const toml::parse_error& error) {
    const std::string_view description = error.description();
    // This matches toml++'s wording. If that text changes, repeated keys still fail but are shown
    // with the reader's description.
    if (description.find("cannot redefine existing") != std::string_view::npos) {
      if (const auto dup = locate_duplicate(text, error)) {
        return fail(render(text, dup->line, dup->column, dup->description));
      }
    }
    return fail(render(text, error.source().begin.line, error.source().begin.column, description));
  }
}

}  // namespace morvi::config

#include "decoy/byte_ranges.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace morvi::decoy {
namespace {

constexpr std::uint64_t kMaxRangeNumber = (std::uint64_t{1} << 63) - 1;

// Any two ranges sharing an octet. Touching ranges (0-1,2-3) do not overlap.
bool any_overlap(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].end) return true;
  }
  return false;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }
  bool peek_is_digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }
  void skip_blanks() {
    while (!at_end() && peek() == ' ') ++pos_;
  }
  // Decimal digits (at least one present); none when the value passes 2^63 - 1.
  std::optional<std::uint64_t> number() {
    std::uint64_t value = 0;
    while (peek_is_digit()) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (value > (kMaxRangeNumber - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++pos_;
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

RangeListResult parse_range_list(std::string_view list, std::uint64_t size) {
  const RangeListResult invalid{RangeOutcome::Invalid, {}};
  const RangeListResult ignore{RangeOutcome::Ignore, {}};
  Cursor cur(list);
  RangeListResult result{RangeOutcome::List, {}};
  std::uint64_t total = 0;
  while (true) {
    cur.skip_blanks();
    if (cur.at_end()) return invalid;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (cur.peek() == '-') {
      cur.advance();
      if (!cur.peek_is_digit()) return invalid;
      const auto suffix = cur.number();
      if (!suffix) return invalid;
      start = *suffix > size ? 0 : size - *suffix;
      end = size;
    } else if (cur.peek_is_digit()) {
      const auto first = cur.number();
      if (!first || cur.at_end()) return invalid;
      cur.skip_blanks();
      if (cur.at_end() || cur.peek() != '-') return invalid;
      cur.advance();
      cur.skip_blanks();
      start = *first;
      if (cur.peek_is_digit()) {
        const auto last = cur.number();
        if (!last) return invalid;
        end = std::min(*last + 1, size);
      } else {
        end = size;
      }
    } else {
      return invalid;
    }
    cur.skip_blanks();
    if (!cur.at_end() && cur.peek() != ',' && cur.peek() != '\0') return invalid;

    if (end > start) {
      const std::uint64_t length = end - start;
      if (length > kMaxRangeNumber - total) return invalid;
      total += length;
      result.ranges.push_back(ByteRange{start, end});
    } else if (start == 0) {
      // Only an empty representation gets here: any range of it is served whole.
      return ignore;
    }
    // end <= start with start > 0: this spec is unsatisfiable and skipped.

    if (cur.at_end() || cur.peek() != ',') break;
    cur.advance();
    if (cur.at_end()) return invalid;
  }
  if (result.ranges.empty()) return invalid;
  if (total > size) return ignore;
  // Many small or overlapping ranges turn a short header into a response many times the
  // file, written in thousands of pieces (RFC 9110, 14.2): such a list gets the whole file.
  if (result.ranges.size() > kMaxRanges || any_overlap(result.ranges)) return ignore;
  return result;
}

}  // namespace morvi::decoy

// Feeds arbitrary bytes to the JSON reader: scanning, decoding walks and records must end in
// a value or an error, never a crash, and a scanned value must scan again to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"
#include "base/panic.hpp"

namespace {

// Walks any value with the typed calls, decoding every string and number on the way.
void walk(morvi::json::Reader& reader, int depth) {
  using morvi::json::Token;
  if (depth > 64) {
    (void)reader.skip_value();
    return;
  }
  switch (reader.peek()) {
    case Token::Object: {
      if (!reader.begin_object("map")) return;
      bool first = true;
      std::string_view key;
      for (;;) {
        auto more = reader.next_key(first, key);
        if (!more || !*more) return;
        walk(reader, depth + 1);
      }
    }
    case Token::Array: {
      if (!reader.begin_array("list")) return;
      bool first = true;
      for (;;) {
        auto more = reader.next_element(first);
        if (!more || !*more) return;
        walk(reader, depth + 1);
      }
    }
    case Token::String: {
      std::string out;
      (void)reader.read_string(out);
      return;
    }
    case Token::Number: {
      morvi::json::Reader copy = reader;
      (void)copy.read_i64();
      (void)reader.read_u64();
      return;
    }
    default:
      (void)reader.skip_value();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  morvi::json::Reader scanner(text);
  auto raw = scanner.scan_value();
  if (raw && scanner.finish()) {
    // A scanned value is well-formed: scanning its own text gives it back whole.
    morvi::json::Reader again(*raw);
    auto rescanned = again.scan_value();
    if (!rescanned || *rescanned != *raw || !again.finish()) __builtin_trap();
    // Writing a decoded string and reading it back is the identity.
    morvi::json::Reader string_reader(*raw);
    std::string decoded;
    if (string_reader.read_string(decoded)) {
      morvi::json::Writer writer;
      writer.string(decoded);
      const std::string written = std::move(writer).take();
      morvi::json::Reader back(written);
      std::string round;
      if (!back.read_string(round) || round != decoded) __builtin_trap();
    }
  }

  morvi::json::Reader walker(text);
  walk(walker, 0);

  (void)morvi::json::parse<std::vector<std::uint32_t>>(text);
  (void)morvi::json::parse<std::optional<std::string>>(text);
  (void)morvi::json::parse<morvi::json::RawValue>(text);
  return 0;
}

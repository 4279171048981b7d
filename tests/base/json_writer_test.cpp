// The writer: escaping, order as given, compact and pretty layouts, misuse.
#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "base/panic.hpp"

namespace morvi::json {
namespace {

// The surrounding quotes come from append_escaped itself, which is why an empty text yields two
// quote characters.
std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\nc\x01", "\"a\\\"b\\nc\\u0001\""},
      {"\\", "\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x0b\x1f", 3), "\"\\u0000\\u000b\\u001f\""},
      {"/ \x7f \xc3\xa9 \xf0\x9f\x98\x80", "\"/ \x7f \xc3\xa9 \xf0\x9f\x98\x80\""},
      {"", "\"\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(escaped(text), expected);
}

TEST(JsonWriter, CompactKeepsTheCallersOrder) {
  Writer writer;
  writer.begin_object();
  writer.key("z");
  // The largest unsigned and, below, the smallest signed 64-bit value: neither may lose digits or
  // its sign on the way out.
  writer.u64(18446744073709551615u);
  writer.key("a\"");
  writer.begin_array();
  writer.i64(INT64_MIN);
  writer.boolean(true);
  writer.null();
  writer.begin_object();
  writer.end_object();
  writer.begin_array();
  writer.end_array();
  // Raw text is copied with its own spaces even in compact style, yet it counts as an array
  // element and gets a comma before it.
  writer.raw("{ \"kept\" : 1 }");
  writer.end_array();
  writer.key("m");
  writer.u32(0);
  writer.end_object();
  EXPECT_EQ(std::move(writer).take(),
            "{\"z\":18446744073709551615,\"a\\\"\":[-9223372036854775808,true,null,{},[],{ \"kept\" : 1 }],\"m\":0}");
}

// The layout of the identity chain file: two-space indent, one member per line.
TEST(JsonWriter, PrettyLayout) {
  Writer writer(128, Style::Pretty);
  writer.begin_object();
  writer.key("version");
  writer.u32(2);
  writer.key("links");
  writer.begin_array();
  writer.begin_object();
  writer.key("prev_key");
  writer.string("aa");
  writer.key("version");
  writer.u32(1);
  writer.end_object();
  // An empty container stays on one line as `{}` or `[]`, even in pretty style.
  writer.begin_object();
  writer.end_object();
  writer.end_array();
  writer.key("empty");
  writer.begin_array();
  writer.end_array();
  writer.end_object();
  EXPECT_EQ(std::move(writer).take(),
            "{\n"
            "  \"version\": 2,\n"
            "  \"links\": [\n"
            "    {\n"
            "      \"prev_key\": \"aa\",\n"
            "      \"version\": 1\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
}

// Each misuse gets its own Writer, so no check depends on the state a previous panic left behind.
// The four are a key outside an object, a value where a key is due, a close of the wrong kind, and
// taking the text while a container is open.
TEST(JsonWriter, MisuseIsABug) {
  Writer outside;
  EXPECT_THROW(outside.key("k"), Panic);
  Writer value_for_key;
  value_for_key.begin_object();
  EXPECT_THROW(value_for_key.u64(1), Panic);
  Writer wrong_close;
  wrong_close.begin_array();
  EXPECT_THROW(wrong_close.end_object(), Panic);
  Writer unfinished;
  unfinished.begin_object();
  EXPECT_THROW(std::move(unfinished).take(), Panic);
}

}  // namespace
}  // namespace morvi::json

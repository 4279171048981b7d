// The pull reader: well-formed values, every syntax error with its text and position,
// strict UTF-8, escapes, integer ranges and hostile nesting.
#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.hpp"

namespace morvi::json {
namespace {

// Scans one complete text and returns its error (a test failure when there is none).
JsonError scan_error(std::string_view text) {
  // An error can surface at two points: scan_value() finds faults inside the value, finish() finds
  // what trails it, such as the x in "{}x". Both count as the text's error.
  Reader reader(text);
  auto scanned = reader.scan_value();
  if (!scanned) return scanned.error();
  auto finished = reader.finish();
  if (!finished) return finished.error();
  // ADD_FAILURE marks the test as failed but carries on, so a value must still be returned. The
  // empty error then fails the caller's comparisons too.
  ADD_FAILURE() << "no error for: " << text;
  return {};
}

// EXPECT is used because the ASSERT macros need a function returning void. The explicit return
// below keeps a failed scan from being dereferenced.
std::string scan_ok(std::string_view text) {
  Reader reader(text);
  auto scanned = reader.scan_value();
  EXPECT_TRUE(scanned) << text << ": " << scanned.error().to_string();
  if (!scanned) return {};
  EXPECT_TRUE(reader.finish()) << text;
  return std::string(*scanned);
}

TEST(JsonReaderScan, WellFormedValuesAreKeptExactly) {
  // scan_ok returns the raw text, so comparing it with the input proves that nothing is
  // normalized: "-0" keeps its sign, "2E-3" its capital E, and escapes stay undecoded.
  const char* cases[] = {
      "0", "-0", "12", "-1.5e+10", "2E-3", "1.25", "true", "false", "null", "\"\"", "[]", "{}",
      "[1,[2,{\"a\":[]}],\"x\"]", "{\"a\":{\"b\":{\"c\":null}},\"d\":[true,false]}",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"",  // 2-, 3- and 4-byte UTF-8, DEL
      "\"\\ud800\"",  // a lone surrogate escape has the right form; only decoding refuses it
      "{ \"a\" :\t[ 1 ,\r\n 2 ] }",
  };
  for (const char* text : cases) EXPECT_EQ(scan_ok(text), text);
}

TEST(JsonReaderScan, RawTextExcludesSurroundingWhiteSpace) {
  // Leading white space is skipped before the value and trailing white space is accepted by
  // finish(), while the spaces inside the braces belong to the raw text.
  EXPECT_EQ(scan_ok(" \t\r\n{ \"a\" : 1 }\n\n "), "{ \"a\" : 1 }");
}

// The text is a std::string because one case contains a NUL byte, at which a plain C string would
// end.
struct ErrorCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// Positions by hand: column = bytes of the line read up to and including the offending byte;
// at the end of the text, the bytes of the last line.
TEST(JsonReaderScan, ErrorsCarryTextAndPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"{}x", "trailing characters", 1, 3},
      {"{} \n x", "trailing characters", 2, 2},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {"01", "invalid number", 1, 2},
      {"-a", "invalid number", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"+1", "expected value", 1, 1},
      {"tru", "EOF while parsing a value", 1, 3},
      {"trux", "invalid literal", 1, 4},
      {"nul", "EOF while parsing a value", 1, 3},
      {"@", "expected value", 1, 1},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\\x\"", "invalid escape", 1, 4},
      {"\"\\u12g4\"", "invalid escape", 1, 6},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
  };
  for (const auto& c : cases) {
    const JsonError error = scan_error(c.text);
    EXPECT_EQ(error.message, c.message) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_EQ(error.column, c.column) << c.text;
  }
}

TEST(JsonReaderScan, StrictUtf8InStrings) {
  // The column tells which byte gave the sequence away. FF, C0, C1 and F5 can never start a
  // character, so they fail at once, at column 2. E0, ED, F0 and F4 are fine as first bytes and
  // only the second one is out of range, so those fail at column 3. After E2 82 the closing quote
  // itself is the offending byte, at column 4.
  const ErrorCase cases[] = {
      {"\"\xff\"", "invalid UTF-8 in string", 1, 2},
      {"\"\x80\"", "invalid UTF-8 in string", 1, 2},           // lone continuation byte
      {"\"\xc0\xaf\"", "invalid UTF-8 in string", 1, 2},       // overlong '/'
      {"\"\xc1\xbf\"", "invalid UTF-8 in string", 1, 2},       // overlong
      {"\"\xe0\x80\x80\"", "invalid UTF-8 in string", 1, 3},   // overlong 3-byte NUL
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string", 1, 3},   // encoded surrogate U+D800
      {"\"\xf0\x80\x80\x80\"", "invalid UTF-8 in string", 1, 3},  // overlong 4-byte
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string", 1, 3},  // above U+10FFFF
      {"\"\xf5\x80\x80\x80\"", "invalid UTF-8 in string", 1, 2},
      {"\"\xe2\x82\"", "invalid UTF-8 in string", 1, 4},       // cut short by the quote
      {"\"\xe2\x82", "EOF while parsing a string", 1, 3},
      {"{\"\xff\":1}", "invalid UTF-8 in string", 1, 3},       // in a key
      {"\xc3\xa9", "expected value", 1, 1},                    // outside a string
  };
  for (const auto& c : cases) {
    const JsonError error = scan_error(c.text);
    EXPECT_EQ(error.message, c.message) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_EQ(error.column, c.column) << c.text;
  }
  // The largest scalar values of each length pass.
  EXPECT_EQ(scan_ok("\"\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\""), "\"\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\"");
}

TEST(JsonReaderString, DecodesEveryEscape) {
  Reader reader("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20AC\\ud83d\\ude00\\u0000z\"");
  std::string out;
  ASSERT_TRUE(reader.read_string(out));
  // The length is given because the expected text has a NUL before the z. It adds up as ten single
  // bytes up to A, then 2 + 3 + 4 bytes for the longer characters, the NUL and the z: 21.
  EXPECT_EQ(out, std::string("a\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0z", 21));
}

TEST(JsonReaderString, RefusesUnpairedSurrogatesWhenDecoding) {
  // Column 7 is the last hex digit of the first escape. When a second escape follows, it must be
  // read before it is known not to be the other half, so the error moves to its last digit, column
  // 13. A trailing surrogate with nothing before it is wrong by itself.
  const ErrorCase cases[] = {
      {"\"\\ud800\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape", 1, 7},
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    std::string out;
    auto result = reader.read_string(out);
    ASSERT_FALSE(result) << c.text;
    // The whole error is compared, so message, line and column must all match.
    EXPECT_EQ(result.error(), (JsonError{c.message, c.line, c.column})) << c.text;
  }
}

TEST(JsonReaderString, RefusesOtherKinds) {
  // The space in front puts the bracket in column 2, showing that a type error points at the start
  // of the value and not at the start of the text.
  Reader reader(" [\"a\"]");
  std::string out;
  auto result = reader.read_string(out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "invalid type: sequence, expected a string at line 1 column 2");
}

TEST(JsonReaderNumber, UnsignedRanges) {
  EXPECT_EQ(*Reader("0").read_u64(), 0u);
  // Minus zero is accepted as unsigned because its value is in range; -1 below is not.
  EXPECT_EQ(*Reader("-0").read_u64(), 0u);
  EXPECT_EQ(*Reader("18446744073709551615").read_u64(), 18446744073709551615u);
  EXPECT_EQ(*Reader("4294967295").read_u32(), 4294967295u);

  // The first number is the largest u64 plus one, the nearest overflow. "1.0" and "1e3" are whole
  // numbers by value but are refused for their form, with a type error instead of a range error.
  const std::pair<const char*, const char*> u64_refusals[] = {
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
      {"99999999999999999999999", "invalid value: integer `99999999999999999999999`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e3", "invalid type: floating point `1e3`, expected u64"},
      {"\"1\"", "invalid type: string, expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"{}", "invalid type: map, expected u64"},
  };
  for (const auto& [text, message] : u64_refusals) {
    auto result = Reader(text).read_u64();
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message, message);
    // The error points at the first byte of the value, even when a long number has been read to
    // its end.
    EXPECT_EQ(result.error().column, 1u) << text;
  }
  // 4294967296 is 2^32: it would fit a u64, so the refusal and the type named in the message must
  // come from the u32 limit.
  auto too_big = Reader("4294967296").read_u32();
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "invalid value: integer `4294967296`, expected u32");
  auto negative = Reader("-3").read_u32();
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "invalid value: integer `-3`, expected u32");
}

TEST(JsonReaderNumber, SignedRange) {
  // The lowest i64 has a magnitude one larger than the highest, so parsing the digits as a
  // positive i64 and then negating would wrongly refuse it.
  EXPECT_EQ(*Reader("-9223372036854775808").read_i64(), INT64_MIN);
  EXPECT_EQ(*Reader("9223372036854775807").read_i64(), INT64_MAX);
  EXPECT_EQ(*Reader("-42").read_i64(), -42);
  // The first two lie one step outside the range on either side. The third has a magnitude of
  // 2^64, which overflows even a u64.
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "-18446744073709551616"}) {
    auto result = Reader(text).read_i64();
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message, std::string("invalid value: integer `") + text + "`, expected i64");
  }
}

TEST(JsonReaderNumber, LongNumbersAreQuotedShortened) {
  const std::string digits(400, '7');
  auto result = Reader(digits).read_u64();
  ASSERT_FALSE(result);
  // Only the first 40 of the 400 digits are quoted, followed by dots, so the input cannot blow up
  // the size of the message.
  EXPECT_EQ(result.error().message, "invalid value: integer `" + digits.substr(0, 40) + "...`, expected u64");
  // Scanning checks the form and never converts, so a number far outside any numeric type passes
  // unchanged.
  EXPECT_EQ(scan_ok(digits + ".5e-999"), digits + ".5e-999");  // well-formed, whatever its size
}

// One bit of explicit stack per level: a million levels are skipped without recursion,
// and an unclosed million fails cleanly.
TEST(JsonReaderScan, MillionLevelsOfNestingNeedNoStack) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(scan_ok(nested).size(), 2 * kDepth);

  std::string objects;
  // Objects are nested separately because the reader must remember for every level whether a
  // bracket or a brace closes it.
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(kDepth, '}');
  EXPECT_EQ(scan_ok(objects).size(), objects.size());

  // All the brackets stand on one line, so the end of the text is at column kDepth. The message
  // names the innermost open container, a list.
  const JsonError unclosed = scan_error(std::string(kDepth, '['));
  EXPECT_EQ(unclosed.message, "EOF while parsing a list");
  EXPECT_EQ(unclosed.column, kDepth);

  // The brace arrives where a comma or a bracket is due, so the message shows that the kind of the
  // innermost level is still known at full depth.
  const JsonError mismatched = scan_error(std::string(kDepth, '[') + "1}");
  EXPECT_EQ(mismatched.message, "expected `,` or `]`");
}

TEST(JsonReaderContainers, WalksObjectsAndArrays) {
  Reader reader("{\"k\\u0031\": [1, 2], \"k2\": {}}");
  ASSERT_TRUE(reader.begin_object("a map"));
  // The flag travels through each next_key() call on the same object. The array below has its own
  // flag, so the nested walk does not disturb the outer one.
  bool first = true;
  std::string_view key;
  ASSERT_TRUE(*reader.next_key(first, key));
  EXPECT_EQ(key, "k1");  // escapes in keys are decoded
  // After next_key() the reader stands at the value, which must be read or skipped in full before
  // the next key is asked for.
  ASSERT_TRUE(reader.begin_array("a list"));
  bool first_element = true;
  std::vector<std::uint64_t> values;
  while (*reader.next_element(first_element)) values.push_back(*reader.read_u64());
  EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2}));
  // The element loop ran until next_element() gave false, which leaves the reader behind the
  // closing bracket, so the outer object can go on with "k2".
  ASSERT_TRUE(*reader.next_key(first, key));
  EXPECT_EQ(key, "k2");
  ASSERT_TRUE(reader.skip_value());
  // False here means that the object has ended, not that something failed; a failure would be an
  // error in the result. finish() then confirms that nothing trails it.
  EXPECT_FALSE(*reader.next_key(first, key));
  EXPECT_TRUE(reader.finish());
}

TEST(JsonError, TextFormWithAndWithoutPosition) {
  EXPECT_EQ((JsonError{"trailing characters", 2, 5}).to_string(), "trailing characters at line 2 column 5");
  EXPECT_EQ((JsonError{"no position", 0, 0}).to_string(), "no position");
}

}  // namespace
}  // namespace morvi::json

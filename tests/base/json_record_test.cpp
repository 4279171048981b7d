// Declarative record reading: the same shape and key rules for every record.
#include <gtest/gtest.h>

#include "base/json_record.hpp"

namespace morvi::json_record_test {

struct Inner {
  std::string name;
  std::optional<std::uint32_t> count;
  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::uint64_t id = 0;
  std::vector<std::string> tags;
  Inner inner;
  // Optional differs from defaulted in the array form: `[5,["t"],["n",null]]` is refused with
  // length 3, so an absent note has to be written there as null.
  std::optional<std::string> note;
  bool operator==(const Outer&) const = default;
};

// A defaulted field at the end may be left out of the array form.
struct Trailing {
  std::string a;
  std::vector<std::uint32_t> b;
  bool operator==(const Trailing&) const = default;
};

struct Strict {
  std::string x;
  std::string y;
};

struct WithRaw {
  std::string kind;
  json::RawValue body;
};

// Nothing here calls this overload directly. The Tag argument makes the namespace of Inner
// associated for argument-dependent lookup, so the function has to stay in that namespace.
constexpr auto json_record(json::Tag<Inner>) {
  return json::record<Inner>("Inner", json::required("name", &Inner::name), json::optional("count", &Inner::count));
}
// The order listed here is also the element order of the array form and the order in which missing
// keys are named: `[5,["t"],["n",null],null]` fills id, tags, inner and note.
constexpr auto json_record(json::Tag<Outer>) {
  return json::record<Outer>("Outer", json::required("id", &Outer::id), json::defaulted("tags", &Outer::tags),
                             json::required("inner", &Outer::inner), json::optional("note", &Outer::note));
}
constexpr auto json_record(json::Tag<Trailing>) {
  return json::record<Trailing>("Trailing", json::required("a", &Trailing::a), json::defaulted("b", &Trailing::b));
}
constexpr auto json_record(json::Tag<Strict>) {
  return json::strict_record<Strict>("Strict", json::required("x", &Strict::x), json::required("y", &Strict::y));
}
constexpr auto json_record(json::Tag<WithRaw>) {
  return json::record<WithRaw>("WithRaw", json::required("kind", &WithRaw::kind), json::required("body", &WithRaw::body));
}

namespace {

// Takes the parse result of any record type. An unexpected success uses the non-fatal ADD_FAILURE,
// because the fatal macros cannot be used in a function that returns a string; the empty text then
// fails the caller's comparison as well.
std::string error_of(auto result) {
  if (result) {
    ADD_FAILURE() << "no error";
    return {};
  }
  return result.error().to_string();
}

TEST(JsonRecord, ObjectFormInAnyOrderSkippingUnknownKeys) {
  // Unknown keys sit at both levels, `extra` inside inner and `zzz` beside it, and hold nested
  // containers, so skipping has to find the matching end. The leading space and final newline must
  // be accepted too.
  auto outer = json::parse<Outer>(
      " {\"inner\":{\"extra\":[[{}]],\"name\":\"n\",\"count\":7},\"zzz\":{\"a\":[1,{\"b\":null}]},\"id\":3,"
      "\"tags\":[\"t1\",\"t2\"],\"note\":\"hi\"}\n");
  ASSERT_TRUE(outer) << outer.error().to_string();
  EXPECT_EQ(*outer, (Outer{3, {"t1", "t2"}, Inner{"n", 7}, std::string("hi")}));
}

TEST(JsonRecord, MissingAndNullOptionalsAreAbsentMissingDefaultsStayEmpty) {
  auto missing = json::parse<Outer>("{\"id\":1,\"inner\":{\"name\":\"n\"}}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (Outer{1, {}, Inner{"n", std::nullopt}, std::nullopt}));
  auto null = json::parse<Outer>("{\"id\":1,\"inner\":{\"name\":\"n\",\"count\":null},\"note\":null}");
  ASSERT_TRUE(null);
  // Null equals absent for optionals only: a null for the defaulted tags is refused in the error
  // cases below.
  EXPECT_EQ(*null, *missing);
}

TEST(JsonRecord, KeysWithEscapesMatchDecoded) {
  auto outer = json::parse<Outer>("{\"\\u0069d\":9,\"inn\\u0065r\":{\"name\":\"\\u00e9\"}}");
  ASSERT_TRUE(outer) << outer.error().to_string();
  EXPECT_EQ(outer->id, 9u);
  EXPECT_EQ(outer->inner.name, "\xc3\xa9");
}

TEST(JsonRecord, ArrayForm) {
  auto outer = json::parse<Outer>("[5,[\"t\"],[\"n\",null],null]");
  ASSERT_TRUE(outer) << outer.error().to_string();
  EXPECT_EQ(*outer, (Outer{5, {"t"}, Inner{"n", std::nullopt}, std::nullopt}));

  auto trailing = json::parse<Trailing>("[\"a\"]");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, (Trailing{"a", {}}));
  EXPECT_EQ(*json::parse<Trailing>("[\"a\",[1,2]]"), (Trailing{"a", {1, 2}}));
}

TEST(JsonRecord, RefusalsWithTextAndPosition) {
  // Columns count from 1, and the kind of error decides the place: a repeated key is reported at
  // the colon after it, a wrong type at the first character of the value, a short array at its
  // closing bracket and a long one at the surplus element. In `{"id":1,"id":1` the second key
  // fills columns 9 to 12, hence column 13.
  const std::pair<std::string, std::string> cases[] = {
      // A repeated key, even with the same value.
      {"{\"id\":1,\"id\":1,\"inner\":{\"name\":\"n\"}}", "duplicate field `id` at line 1 column 13"},
      {"{\"id\":1,\"inner\":{\"name\":\"n\",\"name\":\"n\"}}", "duplicate field `name` at line 1 column 35"},
      // The first missing key in declaration order is named, at the closing brace.
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"note\":\"x\",\"tags\":[]}", "missing field `id` at line 1 column 22"},
      {"{\"id\":1}", "missing field `inner` at line 1 column 8"},
      // Wrong shapes.
      {"\"x\"", "invalid type: string, expected struct Outer at line 1 column 1"},
      {"null", "invalid type: null, expected struct Outer at line 1 column 1"},
      {"{\"id\":1,\"inner\":5}", "invalid type: integer `5`, expected struct Inner at line 1 column 17"},
      {"{\"id\":\"1\",\"inner\":{\"name\":\"n\"}}", "invalid type: string, expected u64 at line 1 column 7"},
      {"{\"id\":1,\"tags\":null,\"inner\":{\"name\":\"n\"}}", "invalid type: null, expected a sequence at line 1 column 16"},
      {"{\"id\":1,\"tags\":[1],\"inner\":{\"name\":\"n\"}}", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {"{\"id\":1,\"inner\":{\"name\":null}}", "invalid type: null, expected a string at line 1 column 25"},
      // Array form: too short (only trailing defaults may be left out), too long.
      {"[5,[\"t\"],[\"n\",null]]", "invalid length 3, expected struct Outer with 4 elements at line 1 column 20"},
      {"[5,[\"t\"],[\"n\"],null]", "invalid length 1, expected struct Inner with 2 elements at line 1 column 14"},
      {"[5]", "invalid length 1, expected struct Outer with 4 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Trailing with 2 elements at line 1 column 2"},
      {"[5,[],[\"n\",1],null,6]", "trailing characters at line 1 column 20"},
      // Syntax still counts inside skipped values and after the record.
      {"{\"id\":1,\"skip\":[1,}", "expected value at line 1 column 19"},
      {"{\"id\":1,\"inner\":{\"name\":\"n\"}} x", "trailing characters at line 1 column 31"},
  };
  for (const auto& [text, expected] : cases) {
    // Among these cases only `[]` is read as Trailing, and the choice rests on the text alone:
    // another two-character text starting with a bracket would go there too. Calling front()
    // requires each text to be non-empty.
    auto result = text.front() == '[' && text.size() == 2 ? error_of(json::parse<Trailing>(text))
                                                           : error_of(json::parse<Outer>(text));
    EXPECT_EQ(result, expected) << text;
  }
}

TEST(JsonRecord, StrictRecordRefusesUnknownKeysNamingAllFields) {
  EXPECT_TRUE(json::parse<Strict>("{\"y\":\"1\",\"x\":\"2\"}"));
  EXPECT_EQ(error_of(json::parse<Strict>("{\"x\":\"1\",\"z\":0,\"y\":\"2\"}")),
            "unknown field `z`, expected one of `x`, `y` at line 1 column 13");
}

TEST(JsonRecord, RawValueKeepsTheExactText) {
  // The kept text runs from the opening bracket to its match: spaces around the value are dropped,
  // while spaces, the tab and the escapes inside it stay undecoded.
  auto raw = json::parse<WithRaw>("{\"body\" :  [ 1 ,\t\"\\u00e9\\/\" , {\"a\" : null} ]  ,\"kind\":\"k\"}");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body.text, "[ 1 ,\t\"\\u00e9\\/\" , {\"a\" : null} ]");
}

TEST(JsonRecord, DeeplyNestedUnknownValueIsSkipped) {
  // Skipping with one nested call per bracket would risk exhausting the stack at this depth. The
  // required keys come after the deep value, so the parse succeeds only if reading resumes at the
  // right place.
  constexpr std::size_t kDepth = 1'000'000;
  const std::string text = "{\"deep\":" + std::string(kDepth, '[') + std::string(kDepth, ']') +
                           ",\"id\":2,\"inner\":{\"name\":\"n\"}}";
  auto outer = json::parse<Outer>(text);
  ASSERT_TRUE(outer) << outer.error().to_string();
  EXPECT_EQ(outer->id, 2u);
}

}  // namespace
}  // namespace morvi::json_record_test

/*
 * Unit tests for the JSON layer: number text from format_double, the sorted and minimally escaped
 * form from canonical_json, the insertion-ordered dumps, typed member access, truthy, the nesting
 * limit and large objects. Bad text or values raise ValidationError, while missing or mistyped
 * members raise MalformedRecord, so each test pins which of the two a caller gets.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace kivo {
namespace {

TEST(FormatDouble, ShortestRoundTripInBothLayouts) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},          {1e16, "1e+16"},         {1.5e-05, "1.5e-05"},   {0.0001, "0.0001"},
      {123.456, "123.456"},  {1e15, "1000000000000000.0"}, {-2.5, "-2.5"}, {0.1, "0.1"},
      {1e100, "1e+100"},     {1.7e-300, "1.7e-300"},  {0.0, "0.0"},          {1734312345.123456, "1734312345.123456"},
      {123456789012345678.0, "1.2345678901234568e+17"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
  // NaN has no JSON text, so it is refused rather than written.
  EXPECT_THROW(format_double(std::numeric_limits<double>::quiet_NaN()), ValidationError);
}

TEST(CanonicalJson, SortsKeysByCodePointAtEveryDepth) {
  Json value = Json::object();
  value["b"] = 1;
  value["\xF0\x9F\x98\x80"] = 2;  // U+1F600, outside the Basic Multilingual Plane
  value["\xEF\xBC\xA1"] = 3;      // U+FF21, inside it: in UTF-16 order it would sort after U+1F600
  value["a"] = Json::object({{"z", true}, {"y", nullptr}});
  EXPECT_EQ(canonical_json(value),
            "{\"a\":{\"y\":null,\"z\":true},\"b\":1,\"\xEF\xBC\xA1\":3,\"\xF0\x9F\x98\x80\":2}");
}

TEST(CanonicalJson, EscapesOnlyWhatItMust) {
  Json value = Json::array({std::string("\x1f\b\t\n\f\r\"\\/\x7f") + "栗", std::string(1, '\0')});
  EXPECT_EQ(canonical_json(value), "[\"\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\x7f栗\",\"\\u0000\"]");
}

TEST(CanonicalJson, RefusesUnpairedSurrogate) {
  Json lone = std::string("\xED\xA0\x80");  // U+D800 encoded on its own
  EXPECT_THROW(canonical_json(lone), ValidationError);
  EXPECT_THROW(parse_json("\"\\ud800\""), ValidationError);
}

TEST(CanonicalJson, IntegersAndDoublesSurviveARoundTrip) {
  // A double could not hold this stamp exactly, so parsing must keep it as an integer.
  // 1700000000.0 stays a float and is written back with its .0.
  const std::uint64_t stamp = 133790000000000001ULL;  // above 2^53
  Json parsed = parse_json("{\"stamp\": 133790000000000001, \"t\": 1700000000.0, \"n\": -3}");
  EXPECT_EQ(member_uint(parsed, "stamp"), stamp);
  EXPECT_TRUE(parsed["t"].is_number_float());
  EXPECT_EQ(canonical_json(parsed), "{\"n\":-3,\"stamp\":133790000000000001,\"t\":1700000000.0}");
  EXPECT_EQ(canonical_json(parse_json(canonical_json(parsed))), canonical_json(parsed));
}

TEST(LineAndIndentedForms, KeepInsertionOrderAndWriteNonAsciiAsItself) {
  Json value = Json::object();
  value["z"] = "栗栗助手";
  value["a"] = Json::array({1, 2.0});
  value["e"] = Json::object();
  // Unlike canonical_json, these forms keep insertion order and put a space after colons and
  // commas. An empty object stays {} in both forms.
  EXPECT_EQ(dump_line(value), "{\"z\": \"栗栗助手\", \"a\": [1, 2.0], \"e\": {}}");
  EXPECT_EQ(dump_indented(value), "{\n  \"z\": \"栗栗助手\",\n  \"a\": [\n    1,\n    2.0\n  ],\n  \"e\": {}\n}");
}

TEST(RecordAccess, MissingOrMistypedMembersAreMalformed) {
  Json record = parse_json("{\"s\": \"x\", \"i\": 3, \"b\": true, \"f\": 1.5}");
  EXPECT_EQ(member_string(record, "s"), "x");
  EXPECT_EQ(member_int(record, "i"), 3);
  EXPECT_THROW(member_int(record, "b"), MalformedRecord);
  EXPECT_THROW(member_int(record, "f"), MalformedRecord);
  EXPECT_THROW(member_string(record, "missing"), MalformedRecord);
  EXPECT_THROW(member(Json::array(), "s"), MalformedRecord);
  // Text that fails to parse, whether truncated or malformed UTF-8, raises ValidationError, not
  // MalformedRecord.
  EXPECT_THROW(parse_json("{\"a\": "), ValidationError);
  EXPECT_THROW(parse_json("\"\xff\""), ValidationError);
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

TEST(Truthy, EmptyAndZeroValuesAreFalse) {
  // Only null, false, zero numbers, the empty string and empty containers are false. The string
  // "0" and containers holding false values are true.
  for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(truthy(parse_json(text))) << text;
  for (const char* text : {"true", "1", "-1", "0.5", "\"0\"", "[0]", "{\"a\":null}"})
    EXPECT_TRUE(truthy(parse_json(text))) << text;
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// A deeply nested text once overflowed the stack in the writers and in copies of the value; it is
// refused at parse time, whatever brackets stand inside strings.
TEST(ParseJson, RefusesNestingBeyondTheLimit) {
  // Input far beyond the limit and input one level past it are both refused, for arrays and for
  // objects alike.
  const std::size_t deep = 9000;
  EXPECT_THROW(parse_json(std::string(deep, '[') + std::string(deep, ']')), ValidationError);
  EXPECT_THROW(parse_json(std::string(JSON_DEPTH_LIMIT + 1, '[') + std::string(JSON_DEPTH_LIMIT + 1, ']')),
               ValidationError);
  std::string nested_objects;
  // i runs from 0 to JSON_DEPTH_LIMIT inclusive, which gives JSON_DEPTH_LIMIT + 1 nested objects.
  for (std::size_t i = 0; i <= JSON_DEPTH_LIMIT; ++i) nested_objects += "{\"a\":";
  nested_objects += "1" + std::string(JSON_DEPTH_LIMIT + 1, '}');
  EXPECT_THROW(parse_json(nested_objects), ValidationError);

  const std::string at_limit = std::string(JSON_DEPTH_LIMIT, '[') + std::string(JSON_DEPTH_LIMIT, ']');
  // Exactly JSON_DEPTH_LIMIT levels parse and write back. Brackets inside a string do not count
  // toward the depth.
  EXPECT_EQ(canonical_json(parse_json(at_limit)), at_limit);
  EXPECT_EQ(parse_json(R"({"s": "[[[[\"{{{{", "t": [1]})")["t"], Json::array({1}));
}

}  // namespace
}  // namespace kivo


namespace kivo {
namespace {

// Large objects are looked up through an index; order, lookups, erasure and copies must behave
// exactly as in a small object.
TEST(JsonObjects, LargeObjectsKeepOrderAndFindEveryMember) {
  Json object = Json::object();
  // Keys go in from 999 down to 0, so insertion order is descending and differs from sorted order.
  // Erasing file/500 and assigning it again moves it to the end.
  for (int i = 999; i >= 0; --i) object["file/" + std::to_string(i)] = i;
  object.erase("file/500");
  object["file/500"] = -1;  // back at the end
  Json copy = object;
  copy["extra"] = true;
  ASSERT_EQ(object.size(), 1000u);
  int expected = 999;
  // The walk expects 999 down to 0 with 500 skipped, since file/500 may appear only in last place.
  for (const auto& [key, value] : object.items()) {
    if (expected == 500) --expected;
    if (key == "file/500") continue;
    EXPECT_EQ(key, "file/" + std::to_string(expected)) << "insertion order";
    --expected;
  }
  EXPECT_EQ(object.back(), -1);
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "file/" + std::to_string(i);
    ASSERT_TRUE(object.contains(key)) << key;
    EXPECT_EQ(object.at(key), i == 500 ? -1 : i) << key;
  }
  EXPECT_FALSE(object.contains("extra"));
  EXPECT_TRUE(copy.contains("extra"));
  EXPECT_EQ(object.count("file/1000"), 0u);

  // A repeated member read from text keeps its first place and its last value, as before.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":99}";
  // k3 appears twice in the text: the object keeps 40 members, with k3 in fourth place and value
  // 99.
  Json parsed = parse_json(text);
  EXPECT_EQ(parsed.size(), 40u);
  EXPECT_EQ(parsed["k3"], 99);
  EXPECT_EQ(parsed.items().begin().key(), "k0");
  EXPECT_EQ(std::next(parsed.items().begin(), 3).key(), "k3");
}

}  // namespace
}  // namespace kivo

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/errors.h"

namespace orvex::json {
namespace {

std::string parse_failure(std::string_view text) {
  return test::error_message([&] { parse_document(text); });
}

TEST(JsonParse, ValueModeSortsKeysAndKeepsTheLastRepeat) {
  nlohmann::json v = parse_value(R"({"b": 1, "a": {"y": 1, "x": 2}, "b": 3})");
  EXPECT_EQ(dump_compact(v), R"({"a":{"x":2,"y":1},"b":3})");
}

TEST(JsonParse, DocumentModeKeepsOrderAndRefusesRepeats) {
  EXPECT_EQ(dump_compact(parse_document(R"({"b": 1, "a": [true, null]})")), R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(parse_failure(R"({"b": 1, "b": 2})"), "duplicate field `b` at line 1 column 10");
  EXPECT_EQ(parse_failure("{\n  \"x\": {\"k\": 1,\n    \"k\": 2}\n}"), "duplicate field `k` at line 3 column 5");
  // Large objects check repeats through a set; the rule is the same.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_EQ(parse_document(big + "\"z\":0}").size(), 41u);
  EXPECT_EQ(parse_failure(big + "\"k7\":0}"), "duplicate field `k7` at line 1 column " + std::to_string(big.size() + 1));
}

TEST(JsonParse, NumbersKeepTheirForm) {
  nlohmann::json v = parse_value(
      "[18446744073709551615, -9223372036854775808, 3.0, 1e3, 18446744073709551616, -0, 1e-400, 0]");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[0].get<uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(v[1].is_number_integer());
  EXPECT_EQ(v[1].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());  // beyond every 64-bit integer
  EXPECT_DOUBLE_EQ(v[4].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v[5].is_number_integer() && !v[5].is_number_unsigned());
  EXPECT_EQ(v[6].get<double>(), 0.0);
  EXPECT_EQ(dump_compact(v), "[18446744073709551615,-9223372036854775808,3.0,1000.0,1.8446744073709552e19,0,0.0,0]");
}

TEST(JsonParse, StringsDecodeEscapesAndUtf8) {
  nlohmann::json v = parse_value(R"(["\u00e9\ud83d\ude00", "a\/b\"\\\b\f\n\r\t", "é😀"])");
  EXPECT_EQ(v[0].get<std::string>(), "é😀");
  EXPECT_EQ(v[1].get<std::string>(), "a/b\"\\\b\f\n\r\t");
  EXPECT_EQ(v[2].get<std::string>(), "é😀");
}

TEST(JsonParse, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n   ", "EOF while parsing a value at line 2 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1]\n\n]", "trailing characters at line 3 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[tru]", "expected value at line 1 column 2"},
      {"nul", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"[01]", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u\n", "EOF while parsing a string at line 2 column 1"},
      {"[\"\\u1\n", "EOF while parsing a string at line 2 column 1"},
      {"\"\\ud800\\u1\n\n", "EOF while parsing a string at line 3 column 1"},
      {"\"\\ud800\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_failure(c.text), c.message) << c.text;
  }
}

TEST(JsonParse, ErrorsAreMarkedAndValueModeHasPositionsToo) {
  try {
    parse_value("[1,\n]");
    FAIL();
  } catch (const Error& e) {
    const JsonError* marker = e.find<JsonError>();
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->message, "trailing comma");
    EXPECT_EQ(marker->position, (Position{2, 1}));
    EXPECT_STREQ(e.what(), "trailing comma at line 2 column 1");
  }
  EXPECT_FALSE(try_parse_value("{oops").has_value());
  EXPECT_EQ(try_parse_value(" {} ").value(), nlohmann::json::object());
}

TEST(JsonParse, NestingIsBounded) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_NO_THROW(parse_value(ok));
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(parse_failure(deep), "recursion limit exceeded at line 1 column " + std::to_string(kMaxDepth + 1));
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_EQ(parse_failure(std::string(100000, '[')), parse_failure(deep));
}

}  // namespace
}  // namespace orvex::json

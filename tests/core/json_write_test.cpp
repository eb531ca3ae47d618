/*
 * Pins the exact text that the JSON layer writes, and how it parses, converts and looks up values.
 * The tests share no state and mostly compare against literal output, so a one-byte change in a
 * format fails here. The random test instead sends format_float output back through parse_value.
 * Two containers run through the later tests: ordered_json keeps members as inserted, while
 * nlohmann::json sorts them by key, and canonical must give the same bytes for both.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvex::json {
namespace {

// Plain digits cover magnitudes from 1e-5 up to just below 1e16. Outside that range the text takes
// an exponent with no plus sign, and a whole mantissa stays bare: 1e16, not 1.0e16.
TEST(JsonFloat, JsonFormAtItsBoundaries) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.001234, "0.001234"},
      {12.34, "12.34"},
      {100.5, "100.5"},
      {-2.5, "-2.5"},
      {1e-5, "0.00001"},  // lowest plain magnitude
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {9999999999999998.0, "9999999999999998.0"},  // highest plain magnitude
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.234e33, "1.234e33"},
      {-1e16, "-1e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(JsonFloat, EveryFormReadsBackToTheSameDouble) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double value;
    // Random bit patterns reach subnormals and extreme exponents that a uniform range of doubles
    // would hardly ever hit.
    std::memcpy(&value, &bits, sizeof value);
    // NaN never equals itself and JSON has no number for infinity, so neither can make the round
    // trip.
    if (!std::isfinite(value)) continue;
    for (FloatFormat format : {kFloatJson, kFloatPlain}) {
      std::string text = format_float(value, format);
      // Plain form drops the fraction of a whole number, so the text may parse as an integer;
      // get<double>() brings it back to the compared type.
      EXPECT_EQ(parse_value(text).get<double>(), value) << text;
    }
  }
}

TEST(JsonFloat, PlainAndMessageForms) {
  EXPECT_EQ(format_float(24.0, kFloatPlain), "24");
  EXPECT_EQ(format_float(-75.5, kFloatPlain), "-75.5");
  EXPECT_EQ(format_float(16.0, kFloatPlain), "16");
  EXPECT_EQ(format_float(-0.0, kFloatPlain), "-0");
  EXPECT_EQ(format_float(1e21, kFloatPlain), "1000000000000000000000");
  EXPECT_EQ(format_float(1e-7, kFloatPlain), "0.0000001");
  // M_PI is rounded, so the cosine is about 6e-17 rather than zero. The product needs 13 zeros
  // after the point, then all 17 significant digits.
  EXPECT_EQ(format_float(300 * std::cos(-M_PI / 2), kFloatPlain), "0.000000000000018369701987210297");
  EXPECT_EQ(format_float(std::nan(""), kFloatPlain), "NaN");
  EXPECT_EQ(format_float(-INFINITY, kFloatPlain), "-inf");
  EXPECT_EQ(format_float(INFINITY), "inf");

  // Message form keeps the ".0" of JSON form but, like plain form, writes 1e20 without an
  // exponent.
  EXPECT_EQ(format_float(10.0, kFloatMessage), "10.0");
  EXPECT_EQ(format_float(1.5, kFloatMessage), "1.5");
  EXPECT_EQ(format_float(1e20, kFloatMessage), "100000000000000000000.0");
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
  EXPECT_EQ(quote("a\"b\\c\nd\re\tf\bg\fh"), R"("a\"b\\c\nd\re\tf\bg\fh")");
  // The explicit length is needed because the literal starts with a NUL, where a C-string
  // constructor would stop.
  EXPECT_EQ(quote(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")");
  EXPECT_EQ(quote("</script> é 😀 \x7f"), "\"</script> é 😀 \x7f\"");
  // Bytes that are not UTF-8 never reach the output as they are.
  EXPECT_EQ(quote("a\xff" "b\xc3"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["sessionId"] = "s";
  record["title"] = nullptr;
  record["ratio"] = 2.0;
  record["count"] = -3;
  // This list becomes an array; nlohmann builds an object only when every element is itself a pair
  // led by a string.
  record["tags"] = {"a", 1u};
  record["empty"] = nlohmann::ordered_json::object();
  record["none"] = nlohmann::ordered_json::array();
  // NaN has no JSON spelling, so both layouts write null, unlike format_float, which returns
  // "NaN".
  record["bad"] = std::nan("");
  EXPECT_EQ(dump_compact(record),
            R"({"sessionId":"s","title":null,"ratio":2.0,"count":-3,"tags":["a",1],"empty":{},"none":[],"bad":null})");
  EXPECT_EQ(dump_pretty(record),
            "{\n"
            "  \"sessionId\": \"s\",\n"
            "  \"title\": null,\n"
            "  \"ratio\": 2.0,\n"
            "  \"count\": -3,\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    1\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"bad\": null\n"
            "}");
  EXPECT_EQ(dump_pretty(nlohmann::json::object()), "{}");
  EXPECT_EQ(dump_compact(nlohmann::json{{"b", 1e16}, {"a", 1}}), R"({"a":1,"b":1e16})");
}

TEST(JsonWrite, CanonicalFormSortsByBytesAtEveryDepth) {
  // Byte order puts "B" (0x42) before "z" (0x7A), "a" before its extension "aa", and "é" last
  // because its UTF-8 starts at 0xC3. Array elements keep their places.
  nlohmann::ordered_json v = parse_document(R"({"b": 1, "a": [3, 1, {"z": 2.0, "B": "x\n\u001f</"}], "é": 0, "aa": 1})");
  EXPECT_EQ(canonical(v, false), R"({"a":[3,1,{"B":"x\n\u001f</","z":2.0}],"aa":1,"b":1,"é":0})");
  EXPECT_EQ(canonical(v, true), canonical(v, false) + "\n");
  // The same value from either mode, whatever the member order it was written in.
  EXPECT_EQ(canonical(parse_value(R"({"b":1,"a":2})"), false), canonical(parse_document(R"({"a":2,"b":1})"), false));
  // Numerically equal values still differ here, since a float keeps its ".0" and an integer has
  // none.
  EXPECT_NE(canonical(parse_value(R"({"a":2,"b":1.0})"), false), canonical(parse_value(R"({"a":2,"b":1})"), false));
  EXPECT_EQ(canonical(nlohmann::json::array(), true), "[]\n");
  EXPECT_EQ(canonical(nlohmann::json::object(), false), "{}");
}

TEST(JsonWrite, ConversionsBetweenModes) {
  nlohmann::ordered_json doc = parse_document(R"({"b": [1, -1, 2.5], "a": {"y": null, "x": "s"}})");
  nlohmann::json value = to_value(doc);
  EXPECT_EQ(dump_compact(value), R"({"a":{"x":"s","y":null},"b":[1,-1,2.5]})");
  EXPECT_TRUE(value["b"][0].is_number_unsigned());
  // Going back to a document does not restore the original b, a order; the sorted order stays.
  EXPECT_EQ(dump_compact(to_document(value)), dump_compact(value));
}

TEST(JsonPointer, LookupFollowsRfc6901) {
  nlohmann::json v = parse_value(R"({"a": {"b/c": [10, 20], "m~n": 1}, "": 5, "s": "x"})");
  struct Case {
    const char* pointer;
    const nlohmann::json* expected;
  };
  // Expected entries are addresses inside v, so a match means the very same node, not an equal
  // copy. The empty pointer is the root, while "/" names the member with an empty key. Array
  // indexes must be in range and have no leading zero, and "~" must be followed by 0 or 1.
  const Case cases[] = {
      {"", &v},
      {"/a/b~1c/1", &v["a"]["b/c"][1]},
      {"/a/m~0n", &v["a"]["m~n"]},
      {"/", &v[""]},
      {"/a/b~1c/2", nullptr},
      {"/a/b~1c/01", nullptr},
      {"/a/b~1c/-", nullptr},
      {"/a/b~1c/x", nullptr},
      {"/a/b~1c/0/x", nullptr},
      {"/s/0", nullptr},
      {"/missing", nullptr},
      {"a", nullptr},
      {"/a/~2", nullptr},
      {"/a/m~", nullptr},
  };
  const nlohmann::json& root = v;
  for (const auto& c : cases) EXPECT_EQ(lookup(root, c.pointer), c.expected) << c.pointer;

  nlohmann::ordered_json doc = parse_document(R"({"k": [{"x": true}]})");
  // ASSERT stops the test on null, because the next line dereferences the result.
  ASSERT_NE(lookup(doc, "/k/0/x"), nullptr);
  EXPECT_TRUE(lookup(doc, "/k/0/x")->get<bool>());
}

}  // namespace
}  // namespace orvex::json

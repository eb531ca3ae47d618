// Reading a diagnostic query object: defaults, lists and identifiers, ids, the time window,
// the limit and the cursor, and the exact refusal texts.
#include "diagnostics/query.h"

#include <gtest/gtest.h>

#include "support/errors.h"

namespace orvex::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

DiagnosticQuery parsed(const char* text) { return query::parse(json::parse(text)); }

TEST(DiagnosticQuery, NullAndAnEmptyObjectGiveTheDefaults) {
  for (const char* text : {"null", "{}"}) {
    DiagnosticQuery q = parsed(text);
    EXPECT_EQ(q, DiagnosticQuery{});
    EXPECT_EQ(q.since, 3600s);
    EXPECT_EQ(q.limit, 100u);
    EXPECT_FALSE(q.until);
    EXPECT_FALSE(q.cursor);
  }
}

TEST(DiagnosticQuery, ReadsListsIdsWindowLimitAndCursor) {
  DiagnosticQuery q = parsed(R"({"scope":"containers","component":[" mcp ","","containers"],
      "severity":["warning","warn","error"],"code":"tool_failed","event":["a.b-c_d","a.b-c_d"],
      "session_id":"  ses_1  ","since":" 2H","until":"1h","limit":500,"cursor":"42"})");
  EXPECT_EQ(q.components, (std::vector<std::string>{"container-stream", "containers", "mcp"}));
  EXPECT_EQ(q.severities, (std::vector<Severity>{Severity::warn, Severity::error}));
  EXPECT_EQ(q.codes, std::vector<std::string>{"tool_failed"});
  EXPECT_EQ(q.events, (std::vector<std::string>{"a.b-c_d", "a.b-c_d"}));
  EXPECT_EQ(q.correlation.session_id, "ses_1");
  EXPECT_EQ(q.since, 7200s);
  EXPECT_EQ(q.until, 3600s);
  EXPECT_EQ(q.limit, 500u);
  EXPECT_EQ(q.cursor, 42);

  EXPECT_EQ(parsed(R"({"component":"mcp"})").components, parsed(R"({"component":["mcp"]})").components);
  EXPECT_EQ(parsed(R"({"cursor":42})").cursor, 42);
  EXPECT_EQ(parsed(R"({"cursor":null})").cursor, std::nullopt);
  EXPECT_EQ(parsed(R"({"since":"7d"})").since, 604800s);
  EXPECT_EQ(parsed(R"({"since":0})").since, 0s);
}

TEST(DiagnosticQuery, ReadsDurations) {
  const std::vector<std::pair<json, std::uint64_t>> accepted = {
      {90, 90},           {"90", 90},         {"15s", 15},          {"2secs", 2},
      {"20m", 1200},      {"3 ", 3},          {"5MIN", 300},        {"1hr", 3600},
      {"2hrs", 7200},     {"1day", 86400},    {"2days", 172800},    {"99999999999999999d", UINT64_MAX},
  };
  for (const auto& [value, seconds] : accepted) EXPECT_EQ(query::parse_duration(value), seconds) << value;

  const std::vector<std::pair<json, std::string>> refused = {
      {-1, "must be a positive number of seconds"},
      {1.5, "must be a positive number of seconds"},
      {"", "must not be empty"},
      {"  ", "must not be empty"},
      {"h", "must start with a number"},
      {"99999999999999999999", "must start with a number"},
      {"2 h", "unknown duration unit ` h`"},
      {"2w", "unknown duration unit `w`"},
      {nullptr, "must be a duration such as `20m`, `2h`, or `7d`"},
      {true, "must be a duration such as `20m`, `2h`, or `7d`"},
  };
  for (const auto& [value, message] : refused) {
    EXPECT_EQ(orvex::test::error_message([&] { query::parse_duration(value); }), message) << value;
  }
}

TEST(DiagnosticQuery, RefusesWithTheTextThatNamesTheKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "diagnostic query must be an object"},
      {R"("scope")", "diagnostic query must be an object"},
      {R"({"visual_revision":1,"sessionId":"x"})", "diagnostic query rejects unknown field `sessionId`"},
      {R"({"zzz":1,"limit":0})", "diagnostic query rejects unknown field `zzz`"},
      {R"({"scope":"everything"})", "unknown diagnostic scope `everything`"},
      {R"({"component":"Renderer"})", "unknown diagnostic component `Renderer`"},
      {R"({"severity":"loud"})", "unknown diagnostic severity `loud`"},
      {R"({"component":7})", "diagnostic query `component` must be a string or array of strings"},
      {R"({"code":["a",1]})", "diagnostic query `code` must contain strings"},
      {R"({"code":"Bad"})", "diagnostic query `code` value `Bad` is not an identifier"},
      {R"({"event":"a b"})", "diagnostic query `event` value `a b` is not an identifier"},
      {R"({"session_id":""})", "diagnostic query field `session_id` must be a non-empty string"},
      {R"({"trace_id":null})", "diagnostic query field `trace_id` must be a non-empty string"},
      {R"({"turn_id":5})", "diagnostic query field `turn_id` must be a non-empty string"},
      {R"({"since":"8d"})", "diagnostic query `since` exceeds the 7 day maximum"},
      {R"({"since":604801})", "diagnostic query `since` exceeds the 7 day maximum"},
      {R"({"since":"soon"})", "`since`: must start with a number"},
      {R"({"until":"1h"})", "diagnostic query `until` must be more recent than `since`"},
      {R"({"until":[]})", "`until`: must be a duration such as `20m`, `2h`, or `7d`"},
      {R"({"limit":501})", "diagnostic query `limit` exceeds the maximum of 500"},
      {R"({"limit":0})", "diagnostic query `limit` must be at least 1"},
      {R"({"limit":-1})", "diagnostic query `limit` must be a number"},
      {R"({"limit":"10"})", "diagnostic query `limit` must be a number"},
      {R"({"limit":10.0})", "diagnostic query `limit` must be a number"},
      {R"({"limit":null})", "diagnostic query `limit` must be a number"},
      {R"({"cursor":-1})", "diagnostic query `cursor` must not be negative"},
      {R"({"cursor":"-1"})", "diagnostic query `cursor` must not be negative"},
      {R"({"cursor":"4x"})", "diagnostic query `cursor` must be a sequence"},
      {R"({"cursor":1.5})", "diagnostic query `cursor` must be a sequence"},
      {R"({"cursor":18446744073709551615})", "diagnostic query `cursor` must be a sequence"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(orvex::test::error_message([&] { parsed(text.c_str()); }), message) << text;
  }

  // List bounds count the elements as given; too long an id is refused after trimming.
  json many = json::array();
  for (int i = 0; i < 33; ++i) many.push_back("c" + std::to_string(i));
  EXPECT_EQ(orvex::test::error_message([&] { query::parse({{"code", many}}); }),
            "diagnostic query `code` accepts at most 32 values");
  json numbers = json::array();
  for (int i = 0; i < 33; ++i) numbers.push_back(i);
  EXPECT_EQ(orvex::test::error_message([&] { query::parse({{"code", numbers}}); }),
            "diagnostic query `code` must contain strings");
  EXPECT_EQ(query::parse({{"session_id", " " + std::string(200, 's') + " "}}).correlation.session_id,
            std::string(200, 's'));
  EXPECT_EQ(orvex::test::error_message([&] { query::parse({{"session_id", std::string(201, 's')}}); }),
            "diagnostic query field `session_id` is too long");
}

}  // namespace
}  // namespace orvex::diagnostics

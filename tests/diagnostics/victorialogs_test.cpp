// The log index client: the LogsQL text a query becomes, the reading of a query answer, and the
// search request against a loopback server.
#include "diagnostics/victorialogs.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/url.h"
#include "support/errors.h"
#include "support/http_server.h"

namespace orvex::diagnostics {
namespace {

using nlohmann::json;

// A fixed clock lets the expected window texts be written out in full; nothing here depends on the
// time of the run.
const time::Instant kNow = time::parse_rfc3339("2026-03-04T05:06:07Z");
// The window of a query that names no bounds: the hour that ends at `kNow`.
const std::string kWindow = "_time:[2026-03-04T04:06:07+00:00, 2026-03-04T05:06:07+00:00]";
// Left open after "limit " so that each case adds its own number, which is four times the query's
// limit: 500 gives 2000 and 1 gives 4. The 400 of a query without a limit therefore stands for a
// default of 100.
const std::string kPipes = " | fields journal_sequence | sort by (journal_sequence) desc | limit ";

TEST(LogIndexClient, CompilesAQueryIntoLogsQL) {
  struct Case {
    json request;
    std::string expected;
  };
  // Both bounds count back from `kNow`: "2h" gives 03:06:07 and "30m" gives 04:36:07. Values
  // inside a list come out sorted, so mcp, containers turns into containers, mcp.
  const std::vector<Case> cases = {
      {nullptr, kWindow + kPipes + "400"},
      {{{"limit", 500}}, kWindow + kPipes + "2000"},
      {{{"limit", 1}, {"since", "2h"}, {"until", "30m"}},
       "_time:[2026-03-04T03:06:07+00:00, 2026-03-04T04:36:07+00:00]" + kPipes + "4"},
      {{{"component", {"mcp", "containers"}}},
       kWindow + R"( component:in("containers","mcp"))" + kPipes + "400"},
      // Lists in their fixed order, then the ids in theirs, whatever order the request used.
      {{{"trace_id", "tr-1"},
        {"session_id", "ses_1"},
        {"event", "mcp.request.failed"},
        {"code", {"a_code", "b_code"}},
        {"severity", {"error", "warn"}},
        {"instance_id", "dev"}},
       kWindow + R"( severity:in("error","warn") code:in("a_code","b_code") event:in("mcp.request.failed"))" +
           R"( instance_id:="dev" session_id:="ses_1" trace_id:="tr-1")" + kPipes + "400"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile(query::parse(c.request), kNow), c.expected) << c.request;
  }

  // The window keeps the fraction of `now` when it has one.
  const time::Instant fractional{kNow.seconds, 250'000'000};
  // 250'000'000 nanoseconds print as .250 on both bounds, since the start is derived from the same
  // instant.
  EXPECT_EQ(compile(query::parse(nullptr), fractional),
            "_time:[2026-03-04T04:06:07.250+00:00, 2026-03-04T05:06:07.250+00:00]" + kPipes + "400");
}

TEST(LogIndexClient, RefusesValuesThatAreNotIdentities) {
  struct Case {
    std::string value;
    std::string error;
  };
  // A quote or a bracket in a value could end the filter it is written into, so such values are
  // refused rather than escaped. Empty and 201 characters share one message.
  const std::vector<Case> cases = {
      {"ses 1", "diagnostic filter value `ses 1` is not an identity"},
      {"a\"b", "diagnostic filter value `a\"b` is not an identity"},
      {"a)|b", "diagnostic filter value `a)|b` is not an identity"},
      {"", "diagnostic filter value has an unusable length"},
      {std::string(201, 'a'), "diagnostic filter value has an unusable length"},
  };
  for (const Case& c : cases) {
    DiagnosticQuery query;
    // Set on the query directly, without `query::parse`, so the refusal has to come from `compile`
    // itself.
    query.correlation.set("session_id", c.value);
    EXPECT_EQ(orvex::test::error_message([&] { compile(query, kNow); }), c.error) << c.value;
    EXPECT_EQ(orvex::test::error_message([&] { in_filter("code", {"ok", c.value}); }), c.error) << c.value;
  }
  // The accepted characters, at the longest allowed length.
  const std::string widest = "aZ09+-./:@_" + std::string(189, 'x');
  // 11 listed characters and 189 more make 200, one below the refused 201.
  EXPECT_EQ(in_filter("code", {widest}), "code:in(\"" + widest + "\")");
}

TEST(LogIndexClient, ReadsTheSequencesOfAnAnswer) {
  struct Case {
    std::string body;
    std::vector<std::int64_t> expected;
  };
  // The result is distinct and in descending order: 7, 9, 7 becomes 9, 7. A sequence may be a JSON
  // integer or a string holding one, sign included. A line that gives no whole 64-bit number is
  // skipped without failing the rest, and a value one past INT64_MAX is left out rather than
  // wrapped.
  const std::vector<Case> cases = {
      {"{\"journal_sequence\":7}\n{\"journal_sequence\":9}\r\n{\"journal_sequence\":7}\n\n   \nnot json\n", {9, 7}},
      {R"({"journal_sequence":"12"})", {12}},
      {"{\"journal_sequence\":\"+5\"}\n{\"journal_sequence\":\"-3\"}", {5, -3}},
      {"{\"journal_sequence\":12.5}\n{\"journal_sequence\":\"12x\"}\n{\"journal_sequence\":\"\"}\n"
       "{\"journal_sequence\":true}\n{\"other\":1}\n[1]\n{\"journal_sequence\":18446744073709551615}\n"
       "{\"journal_sequence\":\"9223372036854775808\"}",
       {}},
      {"{\"journal_sequence\":\"9223372036854775807\"}\n{\"journal_sequence\":\"-9223372036854775808\"}",
       {INT64_MAX, INT64_MIN}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sequences(c.body), c.expected) << c.body;
}

TEST(LogIndexClient, SearchesWithAFormRequestAndNamesTheFailures) {
  orvex::test::HttpServer server;
  // The reply lists 4 before 6, so the expected 6, 4 shows that the client orders the answer
  // itself.
  server.on("POST", "/select/logsql/query",
            orvex::test::Reply::text(200, "{\"journal_sequence\":\"4\"}\n{\"journal_sequence\":\"6\"}\n"));

  // A trailing slash on the base address makes no difference to the path.
  VictoriaLogsClient client(server.base_url() + "//");
  EXPECT_EQ(client.base_url(), server.base_url());
  const std::string logsql = kWindow + R"( code:in("a","b"))" + kPipes + "400";
  EXPECT_EQ(client.search_sequences(logsql, 400), (std::vector<std::int64_t>{6, 4}));

  std::vector<orvex::test::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/select/logsql/query");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  // The body is decoded before the comparison because the query text holds quotes, blanks and
  // brackets that a form must encode. The limit travels as a field of its own besides the one in
  // the text.
  EXPECT_EQ(parse_query(requests[0].body), (QueryPairs{{"query", logsql}, {"limit", "400"}}));

  // The same route now answers 503. The error names the status and leaves out the body "busy".
  server.on("POST", "/select/logsql/query", orvex::test::Reply::text(503, "busy"));
  EXPECT_EQ(orvex::test::error_message([&] { client.search_sequences(logsql, 4); }),
            "VictoriaLogs query failed with 503 Service Unavailable");

  // Nothing listening: the send fails under its context.
  VictoriaLogsClient nowhere("http://127.0.0.1:1");
  EXPECT_EQ(orvex::test::error_message([&] { nowhere.search_sequences(logsql, 4); }), "query VictoriaLogs");
  // The health check reports an unreachable server as false, where the search throws.
  EXPECT_FALSE(nowhere.healthy());
}

}  // namespace
}  // namespace orvex::diagnostics

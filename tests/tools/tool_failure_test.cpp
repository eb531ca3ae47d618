// Tool error results (plain and structured failures) and the repeated-failure breaker.
#include "tools/tool_failure.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvex::tools {
namespace {

using nlohmann::json;

// A text counts as structured only if it parses to an object whose `code` is a string. The samples
// each miss that in their own way: an array, a number, a numeric code, a cut-off object and a JSON
// string.
TEST(ToolErrorResult, APlainFailureIsUsedUnchangedInCompactSortedForm) {
  EXPECT_EQ(orvex::json::dump_compact(tool_error_result("visual_id required", false)),
            R"({"content":[{"text":"visual_id required","type":"text"}],"isError":true,)"
            R"("structuredContent":{"error":"visual_id required","terminal":false}})");

  // Text that is JSON but not a structured error stays plain text, and so does malformed JSON.
  for (const char* text : {"[1,2]", "42", R"({"code":7,"missing":["a"]})", R"({"code":"x")", "\"quoted\""}) {
    json result = tool_error_result(text, true);
    // The quoted sample keeps its quotation marks: a text that merely parses is not replaced by
    // its parsed value.
    EXPECT_EQ(result["structuredContent"], json({{"error", text}, {"terminal", true}})) << text;
    EXPECT_EQ(result["content"][0]["text"], text);
  }
}

TEST(ToolErrorResult, AStructuredErrorIsUnfoldedAndKeptWhole) {
  // Keys out of order, a number among the missing names and an unknown member, so that the
  // summary, the kept object and the printed text each have something to get wrong.
  const std::string failure =
      R"({"remediation":"bind the stream first","code":"MissingInputs","missing":["slot",7,"source"],"extra":true})";
  json result = tool_error_result(failure, false);
  json parsed = json::parse(failure);
  // The summary is built from code, missing and remediation. Only strings in `missing` are named,
  // so 7 is skipped here, though structuredError below still holds it.
  EXPECT_EQ(result["structuredContent"]["error"], "MissingInputs: missing slot, source \u2014 bind the stream first");
  EXPECT_EQ(result["structuredContent"]["structuredError"], parsed);
  EXPECT_EQ(result["structuredContent"]["terminal"], false);
  // The text shown is the parsed object printed again with sorted keys and two-space indentation,
  // not the original string.
  EXPECT_EQ(result["content"][0]["text"],
            "{\n  \"code\": \"MissingInputs\",\n  \"extra\": true,\n  \"missing\": [\n    \"slot\",\n    7,\n"
            "    \"source\"\n  ],\n  \"remediation\": \"bind the stream first\"\n}");
  EXPECT_EQ(result["isError"], true);

  // Each part of the summary disappears with its separator when it has nothing usable. For
  // [1,null] no string is left and remediation 5 is not text, so just "C" remains.
  struct Case {
    const char* failure;
    const char* error;
  } cases[] = {
      {R"({"code":"Only"})", "Only"},
      {R"({"code":"C","missing":[],"remediation":"r"})", "C \u2014 r"},
      {R"({"code":"C","missing":[1,null],"remediation":5})", "C"},
      {R"({"code":"C","missing":"slot"})", "C"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_error_result(c.failure, false)["structuredContent"]["error"], c.error) << c.failure;
  }
}

// Masking lets failures that differ only in ids, ports or counters compare as equal. A run of any
// length gives one hash, but separators split runs: 10.2.33 becomes #.#.#.
TEST(ToolLoopBreaker, MasksEachDigitRunWithOneHash) {
  EXPECT_EQ(normalize_failure("abc123456789012def345ghi"), "abc#def#ghi");
  EXPECT_EQ(normalize_failure("version 10.2.33 failed"), "version #.#.# failed");
  EXPECT_EQ(normalize_failure("no digits here"), "no digits here");
  EXPECT_EQ(normalize_failure("\u0661\u0662 stays"), "\u0661\u0662 stays");  // Arabic-Indic digits are not ASCII
}

TEST(ToolLoopBreaker, TripsOnTheSecondSameFailureInARow) {
  ToolLoopBreaker breaker;
  const json any = json::object();
  breaker.record_failure("visual_get", "visual vis_7 not found on port 52731");
  // One failure is not enough to stop the tool. terminal_error only answers whether the next call
  // must be refused; recording is a separate step.
  EXPECT_EQ(breaker.terminal_error("visual_get", any), std::nullopt);
  breaker.record_failure("visual_get", "visual vis_1234 not found on port 4");
  // Both texts mask to "visual vis_# not found on port #", which makes two in a row. The refusal
  // quotes the masked text and holds for arguments never tried before, as the failure has no
  // scope.
  EXPECT_EQ(breaker.terminal_error("visual_get", json{{"visual_id", "vis_9"}}),
            "ToolLoopBreaker: visual_get stopped before invocation after 2 repeated failures: visual vis_# not found "
            "on port #. Change approach or fix the reported cause before retrying.");
  // Another tool is not touched.
  EXPECT_EQ(breaker.terminal_error("visual_list", any), std::nullopt);
}

// "first #" and "second #" differ, so the second record starts a new count at one instead of
// raising the old one to two.
TEST(ToolLoopBreaker, ADifferentFailureOrASuccessStartsAgain) {
  ToolLoopBreaker breaker;
  const json any = json::object();
  breaker.record_failure("t", "first 1");
  breaker.record_failure("t", "second 1");
  EXPECT_EQ(breaker.terminal_error("t", any), std::nullopt);

  breaker.record_failure("t", "second 2");
  // Asserted, because the success that follows proves something only if the tool was really
  // stopped before it.
  ASSERT_TRUE(breaker.terminal_error("t", any));
  breaker.record_success("t", any);
  breaker.record_failure("t", "second 3");
  EXPECT_EQ(breaker.terminal_error("t", any), std::nullopt);
}

// A scoped failure is counted and refused for its own call only, and a success of one of its
// reads forgets it when that read names its subject.
TEST(ToolLoopBreaker, AScopedFailureStopsOnlyItsOwnCallUntilItsSubjectIsRead) {
  const json call = {{"report_id", "r1"}, {"block", {{"block_id", "findings"}}}};
  // First the tools whose success can forgive the failure, then the fields that name its subject.
  const ScopedFailure scope{{"report_get_revision"}, {{"report_id", "r1"}}};
  // Builds a new stopped breaker for each check, so no check sees what an earlier one recorded.
  auto tripped = [&] {
    ToolLoopBreaker breaker;
    breaker.record_scoped_failure("report_block_update", call, "block findings does not exist", scope);
    breaker.record_scoped_failure("report_block_update", call, "block findings does not exist", scope);
    return breaker;
  };
  EXPECT_TRUE(tripped().terminal_error("report_block_update", call));

  // Differs from `call` only in the nested block_id: the whole arguments identify a call, not just
  // its subject.
  const json other_block = {{"report_id", "r1"}, {"block", {{"block_id", "blk_findings"}}}};
  const json other_report = {{"report_id", "r2"}, {"block", {{"block_id", "findings"}}}};
  EXPECT_EQ(tripped().terminal_error("report_block_update", other_block), std::nullopt);
  EXPECT_EQ(tripped().terminal_error("report_block_update", other_report), std::nullopt);

  // A differing call in between starts the count again.
  ToolLoopBreaker breaker;
  // Tool, text and scope are the same in all three records. The other block's call in the middle
  // breaks the row, so the last one counts as the first again.
  breaker.record_scoped_failure("report_block_update", call, "block findings does not exist", scope);
  breaker.record_scoped_failure("report_block_update", other_block, "block findings does not exist", scope);
  breaker.record_scoped_failure("report_block_update", call, "block findings does not exist", scope);
  EXPECT_EQ(breaker.terminal_error("report_block_update", call), std::nullopt);

  // A read forgives when its tool is listed and its arguments hold the subject's report_id with
  // the same value. Further arguments such as revision do not matter, but a missing report_id is
  // no match.
  struct Read {
    const char* tool;
    json arguments;
    bool forgets;
  } reads[] = {
      {"report_get_revision", {{"report_id", "r1"}}, true},
      {"report_get_revision", {{"report_id", "r1"}, {"revision", 2}}, true},
      {"report_get_revision", {{"report_id", "r2"}}, false},
      {"report_get_revision", json::object(), false},
      {"report_get", {{"report_id", "r1"}}, false},  // not among its reads
  };
  for (const Read& read : reads) {
    ToolLoopBreaker stopped = tripped();
    stopped.record_success(read.tool, read.arguments);
    EXPECT_EQ(!stopped.terminal_error("report_block_update", call), read.forgets) << read.tool << read.arguments;
  }
}

}  // namespace
}  // namespace orvex::tools

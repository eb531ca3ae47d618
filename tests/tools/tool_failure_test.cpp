// Tool error results (plain and structured failures) and the repeated-failure breaker.
#include "tools/tool_failure.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvex::tools {
namespace {

using nlohmann::json;

TEST(ToolErrorResult, APlainFailureIsUsedUnchangedInCompactSortedForm) {
  EXPECT_EQ(orvex::json::dump_compact(tool_error_result("visual_id required", false)),
            R"({"content":[{"text":"visual_id required","type":"text"}],"isError":true,)"
            R"("structuredContent":{"error":"visual_id required","terminal":false}})");

  // Text that is JSON but not a structured error stays plain text, and so does malformed JSON.
  for (const char* text : {"[1,2]", "42", R"({"code":7,"missing":["a"]})", R"({"code":"x")", "\"quoted\""}) {
    json result = tool_error_result(text, true);
    EXPECT_EQ(result["structuredContent"], json({{"error", text}, {"terminal", true}})) << text;
    EXPECT_EQ(result["content"][0]["text"], text);
  }
}

TEST(ToolErrorResult, AStructuredErrorIsUnfoldedAndKeptWhole) {
  const std::string failure =
      R"({"remediation":"bind the stream first","code":"MissingInputs","missing":["slot",7,"source"],"extra":true})";
  json result = tool_error_result(failure, false);
  json parsed = json::parse(failure);
  EXPECT_EQ(result["structuredContent"]["error"], "MissingInputs: missing slot, source \u2014 bind the stream first");
  EXPECT_EQ(result["structuredContent"]["structuredError"], parsed);
  EXPECT_EQ(result["structuredContent"]["terminal"], false);
  EXPECT_EQ(result["content"][0]["text"],
            "{\n  \"code\": \"MissingInputs\",\n  \"extra\": true,\n  \"missing\": [\n    \"slot\",\n    7,\n"
            "    \"source\"\n  ],\n  \"remediation\": \"bind the stream first\"\n}");
  EXPECT_EQ(result["isError"], true);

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

TEST(ToolLoopBreaker, MasksEachDigitRunWithOneHash) {
  EXPECT_EQ(normalize_failure("abc123456789012def345ghi"), "abc#def#ghi");
  EXPECT_EQ(normalize_failure("version 10.2.33 failed"), "version #.#.# failed");
  EXPECT_EQ(normalize_failure("no digits here"), "no digits here");
  EXPECT_EQ(normalize_failure("\u0661\u0662 stays"), "\u0661\u0662 stays");  // Arabic-Indic digits are not ASCII
}

TEST(ToolLoopBreaker, TripsOnTheSecondSameFailureInARow) {
  ToolLoopBreaker breaker;
  breaker.record_failure("visual_get", "visual vis_7 not found on port 52731");
  EXPECT_EQ(breaker.terminal_error("visual_get"), std::nullopt);
  breaker.record_failure("visual_get", "visual vis_1234 not found on port 4");
  EXPECT_EQ(breaker.terminal_error("visual_get"),
            "ToolLoopBreaker: visual_get stopped before invocation after 2 repeated failures: visual vis_# not found "
            "on port #. Change approach or fix the reported cause before retrying.");
  // Another tool is not touched.
  EXPECT_EQ(breaker.terminal_error("visual_list"), std::nullopt);
}

TEST(ToolLoopBreaker, ADifferentFailureOrASuccessStartsAgain) {
  ToolLoopBreaker breaker;
  breaker.record_failure("t", "first 1");
  breaker.record_failure("t", "second 1");
  EXPECT_EQ(breaker.terminal_error("t"), std::nullopt);

  breaker.record_failure("t", "second 2");
  ASSERT_TRUE(breaker.terminal_error("t"));
  breaker.record_success("t");
  breaker.record_failure("t", "second 3");
  EXPECT_EQ(breaker.terminal_error("t"), std::nullopt);
}

}  // namespace
}  // namespace orvex::tools

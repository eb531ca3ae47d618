// What each tool server makes of a call: the request line and body it sends, or the failure it
// answers without sending anything.
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "fake_loopback.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/roots.h"
#include "tools/connection.h"
#include "tools/servers.h"

namespace orvex::tools {
namespace {

using nlohmann::json;

// One row of a table. A row is either a request row or a failure row, and the first character of
// `request` decides which, since no request line begins with "!". On a failure row `body` is never
// compared, so it is left empty.
struct Case {
  // A plain function that builds the server. run_cases calls it again for every row, so nothing
  // held in one ToolServer object carries over to the next row.
  ToolServer (*server)();
  std::string tool;
  // Nested pairs such as {{"operation", "status"}} become a JSON object, because each element is a
  // pair that starts with a string. A call without arguments must be written json::object(): bare
  // braces would give null.
  json arguments;
  // "METHOD /path" and the body sent, or "!" and the failure text (nothing sent).
  std::string request;
  // Compared character by character. Keys therefore stand in alphabetical order without spaces,
  // which is how nlohmann::json dumps an object, whatever order the arguments had.
  std::string body;
};

// Runs each case against a fake desktop application; ORVEX_SESSION_ID is `session` (unset when
// empty).
void run_cases(const std::vector<Case>& cases, const std::string& session = "") {
  test::FakeLoopback server;
  orvex::test::TempRoots roots;
  const auto file = roots.root() / "ipc.json";
  // Written before the first call, because the servers learn both the address and the token from
  // this file.
  orvex::test::spit(file, json({{"url", server.url()}, {"token", "tok"}}).dump());
  roots.env().set(kDesktopIpcFileVariable, file.string());
  // The variable is removed rather than left as found, so rows that expect a null session or a
  // missing-session failure do not depend on the environment the tests run in.
  if (session.empty()) {
    roots.env().unset("ORVEX_SESSION_ID");
  } else {
    roots.env().set("ORVEX_SESSION_ID", session);
  }
  for (const Case& c : cases) {
    // All rows share the same few expectations, so the trace is what tells which row failed.
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    // The fake keeps the requests of all rows in one growing list. Only the difference from this
    // count shows what the current row sent.
    const std::size_t before = server.requests().size();
    try {
      // The fake's answer is an empty JSON object unless a test sets another. If a failure row
      // unexpectedly succeeds, control goes on to the request checks below, where the "!" text
      // cannot match.
      EXPECT_EQ(c.server().call_tool(c.tool, c.arguments), json::object());
    } catch (const Error& error) {
      // A request row whose call throws fails here too, as its expected text has no "!". Only
      // Error is caught, so another exception type fails the test instead of passing for a
      // refusal.
      EXPECT_EQ("!" + error.message(), c.request);
      // The arguments must be judged before anything goes out: a refusal that comes after a
      // request would leave the count one higher.
      EXPECT_EQ(server.requests().size(), before);
      continue;
    }
    // Stops the table when nothing was sent, because back() on an empty list is undefined. It also
    // catches a call that sends two requests.
    ASSERT_EQ(server.requests().size(), before + 1);
    const std::string sent = server.requests().back();
    // Keeps method and path only: "GET /v1/containers HTTP/1.1" becomes "GET /v1/containers". The
    // headers are not compared.
    EXPECT_EQ(sent.substr(0, sent.find(" HTTP/1.1\r\n")), c.request);
    EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), c.body);
  }
}

// Most bodies turn snake_case arguments into camelCase and send absent ones as null, but
// get_state, watch_run and await_ready keep names such as at_seq. Defaults differ as well:
// openVisual becomes true when absent in create_run, yet null in reconcile_cloud, and after_seq
// starts at 0. Identifiers are escaped as one path segment, so "r/1" becomes r%2F1 and cannot add
// a path level.
TEST(OptimizerCalls, RenameFillDefaultsAndRouteEachTool) {
  auto s = optimizers_server;
  // A slice_id picks the path only when it is a string: 3 goes to state/batch with null slices, "a
  // b" to state/a%20b. A session_ref argument wins over the variable and is trimmed, " mine " to
  // "mine", while a blank one counts as absent and falls back to "s 1".
  run_cases(
      {
          {s, "optimizer_manage", {{"operation", "list_runs"}}, "GET /v1/optimizers/runs",
           R"({"algorithmId":null,"search":null,"source":null,"status":null})"},
          {s, "optimizer_manage", {{"operation", "finalize"}, {"arguments", {{"optimizer_run_id", "r/1"}}}},
           "GET /v1/optimizers/runs/r%2F1/result", ""},
          {s, "optimizer_manage", {{"operation", "get_run"}, {"arguments", {{"url", 1}, {"env", 2}}}},
           "!optimizer arguments reject `env`", ""},
          {s, "optimizer_manage", {{"operation", "import_local"}, {"arguments", {{"path", "/tmp/x"}}}},
           "!unknown optimizer operation import_local", ""},
          {s, "optimizer_manage", {{"operation", "get_run"}, {"arguments", {{"path", "/tmp/x"}}}},
           "!optimizer arguments reject `path`", ""},
          {s, "optimizer_manage", {{"operation", 3}}, "!operation required", ""},
          {s, "optimizer_get_run", {{"optimizer_run_id", 42}}, "!optimizer_run_id required", ""},
          {s, "optimizer_start", json::object(), "POST /v1/optimizers/runs/start",
           R"({"approvalReceiptId":null,"optimizerRunId":null,"preparationDigest":null,"sessionRef":"s 1"})"},
          {s, "optimizer_get_state", {{"optimizer_run_id", "r"}, {"slice_id", 3}}, "GET /v1/optimizers/runs/r/state/batch",
           R"({"at_seq":null,"slices":null})"},
          {s, "optimizer_get_state", {{"optimizer_run_id", "r"}, {"slice_id", "a b"}, {"at_seq", 4}},
           "GET /v1/optimizers/runs/r/state/a%20b", R"({"at_seq":4})"},
          {s, "optimizer_watch_run", {{"optimizer_run_id", "r"}}, "GET /v1/optimizers/runs/r/events",
           R"({"after_seq":0,"limit":null})"},
          {s, "optimizer_reconcile_cloud", {{"optimizer_run_id", "r"}}, "POST /v1/optimizers/reconcile_cloud",
           R"({"afterSeq":null,"openVisual":null,"optimizerRunId":"r"})"},
          {s, "optimizer_create_run", {{"algorithm_id", "gepa"}}, "POST /v1/optimizers/runs",
           R"({"algorithmId":"gepa","cloudConfig":null,"localPath":null,"objective":null,"openVisual":true,"seedFixture":null,"sessionRef":"s 1","source":null})"},
          {s, "optimizer_start_recipe", {{"recipe_id", "eval.fixture.policy-smoke.v1"}, {"session_ref", "   "}},
           "POST /v1/optimizers/recipes/run",
           R"({"baseModel":null,"candidateSetId":null,"datasetShard":null,"openVisual":true,"recipeId":"eval.fixture.policy-smoke.v1","sessionRef":"s 1"})"},
          {s, "optimizer_start_recipe", json::object(), "POST /v1/optimizers/recipes/prepare",
           R"({"baseModel":null,"candidateSetId":null,"datasetShard":null,"openVisual":true,"recipeId":null,"sessionRef":"s 1"})"},
          {s, "optimizer_open_visual", {{"optimizer_run_id", "r"}, {"session_ref", " mine "}},
           "POST /v1/optimizers/runs/r/open_visual", R"({"sessionRef":"mine"})"},
          {s, "optimizer_await_ready", {{"optimizer_run_id", "r"}, {"timeout_ms", 10}}, "GET /v1/optimizers/runs/r/ready",
           R"({"timeout_ms":10})"},
          {s, "optimizer_cancel_run", {{"optimizer_run_id", "r"}}, "POST /v1/optimizers/runs/r/cancel", ""},
          {s, "optimizer_list_algorithmz", json::object(), "!unknown tool optimizer_list_algorithmz", ""},
      },
      // The server sends the variable trimmed: "s 1".
      "  s 1");
}

// With neither argument nor variable, sessionRef stays in the body as null; the key is not dropped
// and the call is not refused, unlike session_present.
TEST(OptimizerCalls, SendNullWithoutAnySession) {
  run_cases({{optimizers_server, "optimizer_open_visual", {{"optimizer_run_id", "r"}},
              "POST /v1/optimizers/runs/r/open_visual", R"({"sessionRef":null})"}});
}

// container_register sends a fixed set of fields: `extra` is dropped, an absent location becomes
// "local" and absent metadata {}, but an explicit null stays null. The rollout calls that post
// forward their arguments whole, `extra` included, with the identifiers repeated in the body.
TEST(ContainerCalls, CheckIdentifiersAndShapeEachRequest) {
  auto s = containers_server;
  // An identifier must be a string, yet it may be empty: "" gives the path /v1/containers/ while
  // null is refused. container_get_rollout checks rollout_id first, so an empty call names that
  // one. Escaping covers control characters too: "r 1\n" becomes r%201%0A.
  run_cases({
      {s, "container_list", {{"anything", 1}}, "GET /v1/containers", ""},
      {s, "container_register", {{"base_url", "http://127.0.0.1:8100"}, {"extra", 1}}, "POST /v1/containers",
       R"({"baseUrl":"http://127.0.0.1:8100","location":"local","metadata":{},"name":null,"taskFamily":null})"},
      {s, "container_register", {{"base_url", "http://h"}, {"location", nullptr}, {"metadata", nullptr}},
       "POST /v1/containers", R"({"baseUrl":"http://h","location":null,"metadata":null,"name":null,"taskFamily":null})"},
      {s, "container_register", {{"base_url", 5}}, "!base_url required", ""},
      {s, "container_get", {{"container_id", "a/b?c"}}, "GET /v1/containers/a%2Fb%3Fc", ""},
      {s, "container_get", {{"container_id", ""}}, "GET /v1/containers/", ""},
      {s, "container_get", {{"container_id", nullptr}}, "!container_id required", ""},
      {s, "container_probe", {{"container_id", "c1"}, {"x", 1}}, "POST /v1/containers/c1/probe", "{}"},
      {s, "container_prepare_rollout", {{"container_id", "c1"}, {"rollout_id", "r1"}, {"extra", true}},
       "POST /v1/containers/c1/rollouts/prepare", R"({"container_id":"c1","extra":true,"rollout_id":"r1"})"},
      {s, "container_get_rollout", json::object(), "!rollout_id required", ""},
      {s, "container_get_rollout", {{"rollout_id", "r 1\n"}}, "!container_id required", ""},
      {s, "container_get_rollout", {{"rollout_id", "r 1\n"}, {"container_id", "c1"}},
       "GET /v1/containers/c1/rollouts/r%201%0A", ""},
      {s, "container_poll_rollout", {{"container_id", "c1"}, {"rollout_id", "r1"}, {"after", -2}},
       "POST /v1/containers/c1/rollouts/poll", R"({"after":-2,"container_id":"c1","rollout_id":"r1"})"},
      {s, "container_poll_rollout", {{"rollout_id", "r1"}}, "!container_id required", ""},
      {s, "container_run_rollouts", {{"container_id", "c1"}, {"count", 11}}, "POST /v1/containers/c1/rollouts",
       R"({"container_id":"c1","count":11})"},
      {s, "", json::object(), "!unknown tool ", ""},
  });
}

// The desktop application goes away while a prepared rollout is being started and comes back on
// another port with another token. The same server process reaches it on the next call (the
// connection file is read for every request), replays the start with the identical body and
// restores the rollout's state without starting anything.
TEST(ContainerCalls, AStartCutOffByARestartIsReplayedAgainstTheRestartedDesktop) {
  orvex::test::TempRoots roots;
  const auto file = roots.root() / "ipc.json";
  roots.env().set(kDesktopIpcFileVariable, file.string());
  // Built once, before the connection file exists, and used for every call below. An address or
  // token kept inside the server would make the calls after the restart fail.
  const ToolServer server = containers_server();
  const json start = {{"container_id", "c1"},
                      {"rollout_id", "r-7"},
                      {"stream", {{"transport", "poll"}, {"cursor", 0}}},
                      {"visual_id", "v1"},
                      {"policy_ref", {{"harness", "h"}, {"config", "c"}}}};
  // Declared outside the block because the first fake, with its list of requests, is gone when the
  // block ends.
  std::string sent_first;
  {
    test::FakeLoopback before;
    orvex::test::spit(file, json({{"url", before.url()}, {"token", "first-token"}}).dump());
    before.reply_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");  // cut off: no JSON body
    // The status is 200, but an empty body is no JSON answer, so the call must fail rather than
    // report a start that nobody confirmed. The wording of the failure is left open.
    EXPECT_NE(orvex::test::error_message([&] { server.call_tool("container_start_prepared_rollout", start); }),
              orvex::test::kNoError);
    // Exactly one request: the server does not resend a start by itself. Replaying it is the
    // caller's decision, made below.
    ASSERT_EQ(before.requests().size(), 1u);
    sent_first = before.requests()[0];
  }
  EXPECT_NE(orvex::test::error_message([&] { server.call_tool("container_get_rollout", start); }),
            orvex::test::kNoError);  // nobody listens on the old port any more

  test::FakeLoopback after;
  // Only the file changes between the failed call and the next one; server and environment
  // variable stay as they are.
  orvex::test::spit(file, json({{"url", after.url()}, {"token", "second-token"}}).dump());
  EXPECT_EQ(server.call_tool("container_start_prepared_rollout", start), json::object());
  EXPECT_EQ(server.call_tool("container_get_rollout", start), json::object());
  const std::vector<std::string> sent = after.requests();
  // Guards the indexing below, and shows that the replay and the state read cost one request each.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("POST /v1/containers/c1/rollouts/start HTTP/1.1\r\n"));
  EXPECT_NE(sent[0].find("second-token"), std::string::npos);
  // Searches the whole request, so the old token may not linger in any header or in the body.
  EXPECT_EQ(sent[0].find("first-token"), std::string::npos);
  const auto body = [](const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); };
  // Only the bodies can be equal, since the two requests carry different tokens.
  EXPECT_EQ(body(sent[0]), body(sent_first));
  // Compares parsed values, which shows that nested members such as stream and policy_ref arrive
  // complete, with both identifiers still in the body.
  EXPECT_EQ(json::parse(body(sent[0])), start);
  EXPECT_TRUE(sent[1].starts_with("GET /v1/containers/c1/rollouts/r-7 HTTP/1.1\r\n"));
}

// A field counts as given when its key is present: a null summary is enough and is sent as null,
// while absent fields are left out instead of filled with null. Values are not checked for type,
// so title 7 passes. Unknown keys are dropped, and a call with nothing else is refused.
TEST(SessionCalls, SendTheTrimmedSessionAndOnlyTheGivenFields) {
  auto s = session_server;
  run_cases(
      {
          {s, "session_present", {{"summary", nullptr}, {"extra", 1}}, "POST /v1/sessions/present",
           R"({"sessionId":"s1","summary":null})"},
          {s, "session_present", {{"title", 7}, {"emotion", "happy"}}, "POST /v1/sessions/present",
           R"({"emotion":"happy","sessionId":"s1","title":7})"},
          {s, "session_present", {{"other", 1}}, "!session_present requires title, emotion, or summary", ""},
          {s, "session_presentx", {{"title", "t"}}, "!unknown tool session_presentx", ""},
      },
      " s1 ");
  // Without a session an unknown tool is still reported as unknown, so the name is checked before
  // the session.
  run_cases({{s, "session_present", {{"title", "t"}}, "!ORVEX_SESSION_ID is required", ""},
             {s, "session_presentx", {{"title", "t"}}, "!unknown tool session_presentx", ""}});
}

// plugin_id is added inside `arguments`, even when the call has none. A sessionRef given there is
// passed on as plain data; the outer sessionRef comes from the variable and is not replaced by it.
TEST(PluginCalls, KeepTheAgentToThePluginAndItsVersion) {
  auto s = plugins_server;
  // Arguments that are not an object are forwarded as they are, without plugin_id. The operation
  // is checked before the argument names: operation 1 together with `url` yields "operation
  // required".
  run_cases(
      {
          {s, "plugin_manage", {{"operation", "status"}}, "POST /v1/plugins/manage",
           R"({"arguments":{"plugin_id":"optimizers"},"operation":"status","sessionRef":"s1"})"},
          {s, "plugin_manage", {{"operation", "update"}, {"arguments", {{"version", 2}, {"sessionRef", "x"}}}},
           "POST /v1/plugins/manage",
           R"({"arguments":{"plugin_id":"optimizers","sessionRef":"x","version":2},"operation":"update","sessionRef":"s1"})"},
          {s, "plugin_manage", {{"operation", "install"}, {"arguments", {{"token", 1}, {"command", 2}}}},
           "!plugin arguments reject `command`", ""},
          {s, "plugin_manage", {{"operation", "status"}, {"arguments", "text"}}, "POST /v1/plugins/manage",
           R"({"arguments":"text","operation":"status","sessionRef":"s1"})"},
          {s, "plugin_manage", {{"operation", 1}, {"arguments", {{"url", 1}}}}, "!operation required", ""},
      },
      "s1");
}

// Two operations do not forward their arguments: diagnostics status and trace list check the
// names, then send {}. Elsewhere absent arguments become {}, while an explicit null is sent as
// null. Of two unknown names the alphabetically first is reported, `alpha` before `zeta`.
TEST(DiagnosticsAndTraceCalls, CheckArgumentNamesThenForwardThemUnchanged) {
  auto d = diagnostics_server;
  auto t = traces_server;
  // The two servers differ on odd input. Diagnostics refuses an array, while traces sends the
  // string "text" on as a JSON string. Diagnostics takes diagnostics_query for query, but
  // trace_list is unknown to traces. Operation names are case-sensitive.
  run_cases({
      {d, "diagnostics_manage", {{"operation", "status"}, {"arguments", {{"limit", 5}}}},
       "POST /v1/diagnostics/status", "{}"},
      {d, "diagnostics_manage", {{"operation", "diagnostics_query"}, {"arguments", {{"limit", 100000}}}},
       "POST /v1/diagnostics/query", R"({"limit":100000})"},
      {d, "diagnostics_manage", {{"operation", "tail"}, {"arguments", nullptr}}, "POST /v1/diagnostics/tail", "null"},
      {d, "diagnostics_manage", {{"operation", "explain"}}, "POST /v1/diagnostics/explain", "{}"},
      {d, "diagnostics_manage", {{"operation", "status"}, {"arguments", {{"zeta", 1}, {"alpha", 2}}}},
       "!diagnostics arguments reject `alpha`", ""},
      {d, "diagnostics_manage", {{"operation", "Status"}}, "!unknown diagnostics operation `Status`", ""},
      {d, "diagnostics_manage", {{"operation", "query"}, {"arguments", json::array()}},
       "!diagnostics arguments must be an object", ""},
      {t, "trace_manage", {{"operation", "list"}, {"arguments", {{"trace_id", "x"}}}}, "GET /v1/traces", "{}"},
      {t, "trace_manage", {{"operation", "get"}, {"arguments", {{"trace_id", "t1"}, {"session_id", "s"}}}},
       "POST /v1/traces/get", R"({"session_id":"s","trace_id":"t1"})"},
      {t, "trace_manage", {{"operation", "query"}, {"arguments", "text"}}, "POST /v1/traces/query", R"("text")"},
      {t, "trace_manage", {{"operation", "get"}, {"arguments", {{"where", 1}}}}, "!trace arguments reject `where`", ""},
      {t, "trace_manage", {{"operation", "trace_list"}}, "!unknown trace operation `trace_list`", ""},
      {t, "trace_manage", {{"operation", 3}}, "!operation required", ""},
  });
}

}  // namespace
}  // namespace orvex::tools

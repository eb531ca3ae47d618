// The tool servers as the agent runs them: the real executables, speaking JSON-RPC on their
// standard streams, against the real tool loopback server of a core opened on a temporary data
// root (the connection file found in the data root, as the agent's entries leave it).
#include <gtest/gtest.h>

#include <cstdlib>

#include "codex/commands.h"
#include "codex/home.h"
#include "contract/shared.h"
#include "core/json.h"
#include "core/process.h"
#include "core/url.h"
#include "data/container_hydration.h"
#include "diagnostics/event.h"
#include "ipc/tool_loopback_server.h"
#include "runtime/core_runtime.h"
#include "runtime/routes.h"
#include "runtime/shared_objects.h"
#include "session/session_service.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/roots.h"
#include "tool_loopback_core.h"
#include "tools/desktop_request.h"

namespace orvex::runtime {
namespace {

using nlohmann::json;

// Each test seeds or changes state in an open core, has a server executable or a direct route
// request act on it, and compares the answer with expected values or with what the core stored.
// call() starts a new process per tool call, so successive calls share state only through the core
// and its data root, which the fixture keeps open for the whole test. Odd paths, malformed bodies
// and bare routes go through tools::desktop_request instead. There the profile decides how a
// refusal arrives: the containers profile throws an Error, the optimizers profile returns the JSON
// answer.
class ToolServersTest : public ::testing::Test {
 protected:
  // Runs `program` for one tool call and answers the call's result.
  json call(const std::string& program, const std::string& tool, const json& arguments) {
    // Throwing here stops the test with the variable's name in the message; a path built from a
    // null pointer would be undefined behaviour.
    const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
    if (bin == nullptr) throw std::runtime_error("ORVEX_TEST_BIN_DIR is not set");
    RunOptions run;
    // Both requests are prepared up front, one JSON message per line, with nothing waiting for the
    // first reply. Line breaks inside argument strings are escaped by the dump, so a message
    // cannot be split in two.
    run.input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                "\n" +
                orvex::json::dump_compact(json{{"jsonrpc", "2.0"},
                                               {"id", 2},
                                               {"method", "tools/call"},
                                               {"params", {{"name", tool}, {"arguments", arguments}}}}) +
                "\n";
    RunOutput output = run_to_completion({(std::filesystem::path(bin) / program).string()}, SpawnOptions{},
                                         std::chrono::seconds(60), run);
    // The code is optional: a server ended by a signal has none, and that fails this comparison
    // just as a non-zero code does.
    EXPECT_EQ(output.status.code(), 0);
    // Drops the reply to initialize, which is the first line, and keeps the reply to the tool
    // call. From "A\nB\n" it leaves "B\n", whose trailing newline JSON parsing skips. With no
    // newline at all, npos + 1 wraps to 0 and the whole output is kept.
    const std::string second = output.out.substr(output.out.find('\n') + 1);
    const json result = orvex::json::parse_value(second)["result"];
    // A missing isError counts as success. Refusals by the application pass here too: they arrive
    // as an "error" member of the structured content, which the tests compare themselves. EXPECT
    // is needed because ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    return result["structuredContent"];
  }

  // Must stay the first member: the references below bind to its fields, and members are
  // initialised in declaration order. The session id given here is the one the tests expect back
  // when a call names no conversation.
  ToolLoopbackCore core_{"sess_tools", "Tools"};
  orvex::test::TempRoots& roots_ = core_.roots;
  std::shared_ptr<CoreRuntime>& runtime_ = core_.runtime;
  std::shared_ptr<contract::SharedObjects>& shared_ = core_.shared;
};

TEST_F(ToolServersTest, ContainersAreRegisteredListedAndReadByTheirEncodedId) {
  // Nothing listens on port 1: the container is kept, unhealthy, with the reason.
  json registered = call("orvex-containers-mcp", "container_register", {{"base_url", "http://127.0.0.1:1"}});
  const json& container = registered["container"];
  EXPECT_EQ(container["baseUrl"], "http://127.0.0.1:1");
  EXPECT_EQ(container["status"], "unhealthy");
  EXPECT_EQ(container["health"]["ok"], false);
  // Holds for an explicit null and for an absent key alike, since operator[] on a non-const json
  // object adds a missing key as null.
  EXPECT_EQ(registered["liveEval"], nullptr);
  const std::string id = container["id"];

  json listed = call("orvex-containers-mcp", "container_list", json::object());
  // ASSERT rather than EXPECT, so that an empty list ends the test before element 0 is read.
  ASSERT_EQ(listed["containers"].size(), 1u);
  EXPECT_EQ(listed["containers"][0]["id"], id);
  EXPECT_EQ(call("orvex-containers-mcp", "container_get", {{"container_id", id}})["container"]["id"], id);

  // The route decodes the segment: every byte of the id encoded still finds it, and an id that
  // tries to leave its segment is looked up whole.
  std::string encoded;
  // Writes each byte as a percent sign and two hex digits: 'c' is 0x63, so c >> 4 gives 6, c & 15
  // gives 3, and the result is "%63". The unsigned type keeps both indexes within 0 to 15 even for
  // bytes above 0x7F.
  for (unsigned char c : id) encoded += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  auto& profile = tools::containers_profile();
  EXPECT_EQ(tools::desktop_request(profile, "GET", "/v1/containers/" + encoded)["container"]["id"], id);
  try {
    // percent_encode also encodes the slashes, so "/../x" travels inside the one segment instead
    // of changing the path. If the call returned, ADD_FAILURE would record it; it throws nothing
    // itself, so the catch below sees only the refusal.
    tools::desktop_request(profile, "GET", "/v1/containers/" + percent_encode(id + "/../x"));
    ADD_FAILURE() << "an unknown id was found";
  } catch (const Error& error) {
    // The message quotes the decoded id with its slashes and dots, which shows that the lookup
    // received them as plain characters.
    EXPECT_EQ(error.message(), "container not found: " + id + "/../x");
  }
}

// Registering and probing ask the container itself each time: a probe right after the
// registration reads the description the container has gained meanwhile, keeps the registered
// contract hint and takes the family the description reports.
TEST_F(ToolServersTest, AProbeAsksTheContainerAgainAndKeepsTheRegisteredHint) {
  orvex::test::HttpServer container;
  // The replies have to be in place before the registration, which asks the container at once.
  // /info is left out on purpose, so that the first description lacks it.
  container.on("GET", "/health", orvex::test::Reply::text(200, "fine"));
  container.on("GET", "/task_catalog", orvex::test::Reply::json(200, R"({"tasks":["t1"]})"));
  auto& profile = tools::containers_profile();
  // The base URL is sent with a trailing slash and must still reach /health and /task_catalog. The
  // metadata is an array where an object is expected; the check for a key "0" below makes sure its
  // elements are not merged in by index.
  const json registered = tools::desktop_request(
      profile, "POST", "/v1/containers",
      json{{"baseUrl", container.base_url() + "/"}, {"taskFamily", "mine"}, {"metadata", json::array({1, 2})}});
  const json& first = registered["container"];
  EXPECT_EQ(first["status"], "ready");
  // The body "fine" is not JSON, so the payload is an empty object, while the status alone makes
  // the container healthy.
  EXPECT_EQ(first["health"], json({{"ok", true}, {"status", 200}, {"payload", json::object()}}));
  // No /info has answered yet, so the family given by the caller stands; the probe below replaces
  // it with "x".
  EXPECT_EQ(first["taskFamily"], "mine");
  EXPECT_EQ(first["metadata"]["contractHint"], "health-only");
  EXPECT_EQ(first["metadata"]["taskCatalog"], json({{"tasks", {"t1"}}}));
  EXPECT_FALSE(first["metadata"].contains("info"));
  EXPECT_FALSE(first["metadata"].contains("0"));

  container.on("GET", "/info", orvex::test::Reply::json(200, R"({"env_family":"x"})"));
  const json probed =
      tools::desktop_request(profile, "POST", "/v1/containers/" + percent_encode(first["id"].get<std::string>()) + "/probe",
                         json::object())["container"];
  EXPECT_EQ(probed["metadata"]["info"], json({{"env_family", "x"}}));
  EXPECT_EQ(probed["metadata"]["contractHint"], "health-only");
  EXPECT_EQ(probed["taskFamily"], "x");
  EXPECT_EQ(probed["metadata"]["taskCatalog"], json({{"tasks", {"t1"}}}));
  // Counts requests by adding a bool for each: one from the registration, when /info had no reply
  // set, and one from the probe. A total of 2 shows that the earlier miss was not remembered.
  std::size_t info_asked = 0;
  for (const auto& request : container.requests()) info_asked += request.path == "/info";
  EXPECT_EQ(info_asked, 2u);
}

TEST_F(ToolServersTest, TracesAreListedQueriedAndReadBack) {
  // The rows are written directly, without an import. The two tables are tied by the digest, so
  // trace_digest must equal the digest in traces. The reward is NULL to check that the listing
  // reports null and not a number.
  runtime_->data.database().with_conn([](storage::Connection& c) {
    c.execute("INSERT INTO traces (id, digest, title, source, created_at) VALUES ('t1', 'sha256:d1', 'first', "
              "'import', '2026-01-01T00:00:00+00:00')");
    c.execute("INSERT INTO trace_index (trace_digest, projector_version, model, reward, started_at, has_media, "
              "search_text, event_count) VALUES ('sha256:d1', 'v', 'm', NULL, '2026-01-01T00:00:00+00:00', 0, '', 3)");
  });

  json listed = call("orvex-traces-mcp", "trace_manage", {{"operation", "list"}});
  ASSERT_EQ(listed["count"], 1);
  const json& row = listed["traces"][0];
  EXPECT_EQ(row["title"], "first");
  EXPECT_EQ(row["reward"], nullptr);

  // The trace is asked for by its digest here and by its id "t1" in the open call below; either
  // one finds it.
  json got = call("orvex-traces-mcp", "trace_manage",
                  {{"operation", "get"}, {"arguments", {{"trace_id", row["digest"]}}}});
  EXPECT_EQ(got["trace"]["id"], row["traceId"]);

  json result = call("orvex-traces-mcp", "trace_manage",
                     {{"operation", "query"}, {"arguments", {{"query", {{"limit", 1}}}}}});
  EXPECT_EQ(result["schemaVersion"], "orvex.trace-query-result.v1");
  EXPECT_EQ(result["resultCount"], 1);
  // One trace matches and the limit is 1, so the result counts as truncated: filling the limit is
  // enough, no second match has to exist.
  EXPECT_EQ(result["truncated"], true);
  // This call is a new process, so the snapshot can only come from what the core kept under its
  // id.
  json again = call("orvex-traces-mcp", "trace_manage",
                    {{"operation", "snapshot"}, {"arguments", {{"snapshot_id", result["snapshotId"]}}}});
  EXPECT_EQ(again["resultIds"], result["resultIds"]);

  // The trace opens in the agent's own conversation; its catalog visual once per snapshot.
  json opened = call("orvex-traces-mcp", "trace_manage", {{"operation", "open"}, {"arguments", {{"trace_id", "t1"}}}});
  EXPECT_EQ(opened["digest"], "sha256:d1");
  // The open call named only the trace, so the session id on the event was supplied on the way.
  // The check comes before open_query, while the trace's own visual is the one shown.
  EXPECT_EQ(runtime_->data.database().with_conn([&](storage::Connection& c) {
    return c.query_value<std::string>("SELECT session_id FROM events WHERE kind = 'visual.show'");
  }),
            "sess_tools");
  json catalog = call("orvex-traces-mcp", "trace_manage",
                      {{"operation", "open_query"}, {"arguments", {{"snapshot_id", result["snapshotId"]}}}});
  // The visual's id is built from the snapshot's id, which is why opening the same snapshot again
  // answers the same visual.
  EXPECT_EQ(catalog["visualId"], "vis_query_" + result["snapshotId"].get<std::string>());
  EXPECT_EQ(catalog["visual"]["title"], "1 trace matched");
  EXPECT_EQ(call("orvex-traces-mcp", "trace_manage",
                 {{"operation", "open_query"}, {"arguments", {{"snapshot_id", result["snapshotId"]}}}})["visualId"],
            catalog["visualId"]);

  // The application's refusal is an ordinary result for the agent to read.
  EXPECT_EQ(call("orvex-traces-mcp", "trace_manage", {{"operation", "get"}}), json({{"error", "trace_id required"}}));
}

TEST_F(ToolServersTest, DiagnosticsAreReadAndQueried) {
  diagnostics::DiagnosticInput input =
      diagnostics::DiagnosticInput::make(diagnostics::Severity::error, "mcp", "tool.failed", "mcp_call_failed", "boom");
  // The query and the bundle below select by this id, so this event is the one they are expected
  // to count.
  input.correlation.visual_id = "vis_1";
  runtime_->diagnostics->emit(input);

  json status = call("orvex-diagnostics-mcp", "diagnostics_manage", {{"operation", "status"}});
  EXPECT_TRUE(status.is_object());
  json found = call("orvex-diagnostics-mcp", "diagnostics_manage",
                    {{"operation", "query"}, {"arguments", {{"visual_id", "vis_1"}, {"limit", 5}}}});
  ASSERT_EQ(found["count"], 1) << found.dump();
  json tail = call("orvex-diagnostics-mcp", "diagnostics_manage", {{"operation", "tail"}, {"arguments", {{"limit", 200}}}});
  // The tail is not filtered, so events the runtime reports by itself may be in it; only a lower
  // bound can be checked.
  EXPECT_GE(tail["count"].get<int>(), 1);
  json refused = call("orvex-diagnostics-mcp", "diagnostics_manage", {{"operation", "explain"}});
  EXPECT_EQ(refused, json({{"error", "diagnostics explain requires at least one correlation identity"}}));
  json bundled = call("orvex-diagnostics-mcp", "diagnostics_manage", {{"operation", "bundle"}, {"arguments", {{"visual_id", "vis_1"}}}});
  EXPECT_EQ(bundled["events"], 1);
  EXPECT_TRUE(std::filesystem::exists(bundled["path"].get<std::string>()));

  // The routes the tool does not reach answer as any caller sees them.
  auto& profile = tools::optimizers_profile();  // any status is a result
  EXPECT_EQ(tools::desktop_request(profile, "GET", "/v1/diagnostics/status")["schema"], "orvex.diagnostics-status.v1");
  // The method is part of the route: the query path asked with GET is refused. This profile hands
  // the refusal back as JSON, so it is compared as a value and not caught.
  EXPECT_EQ(tools::desktop_request(profile, "GET", "/v1/diagnostics/query"),
            json({{"error", "unknown diagnostics route GET /v1/diagnostics/query"}}));
  // Clearing has to come after the queries, the tail and the bundle, which all need the stored
  // event.
  EXPECT_EQ(tools::desktop_request(profile, "POST", "/v1/diagnostics/clear-index")["cleared"], true);
  EXPECT_EQ(tools::desktop_request(profile, "PUT", "/v1/optimizers/runs"),
            json({{"error", "unsupported optimizer IPC route PUT /v1/optimizers/runs"}}));
}

// The tool offers the scope "sessions", the diagnostics service calls it "session": the agent's
// query by the scope it was offered answers the conversation's diagnostics and nothing else.
TEST_F(ToolServersTest, TheSessionsScopeTheToolOffersAnswersTheSessionDiagnostics) {
  // Two diagnostics go in and only one belongs to a session, so the count of 1 below shows that
  // the scope really filters.
  diagnostics::DiagnosticInput agent = diagnostics::DiagnosticInput::make(
      diagnostics::Severity::error, "session", "session.sandbox.unavailable", "agent_sandbox_unavailable", "no sandbox");
  agent.correlation.session_id = "sess_diag";
  runtime_->diagnostics->emit(agent);
  runtime_->diagnostics->emit(
      diagnostics::DiagnosticInput::make(diagnostics::Severity::error, "storage", "storage.write", "disk_full", "full"));

  // The inner braces around one string make a JSON array, so the scope is sent as a list with a
  // single name.
  const json query = {{"operation", "query"}, {"arguments", {{"scope", {"sessions"}}, {"limit", 50}}}};
  json found;
  // The service stores what it is given in the background.
  ASSERT_TRUE(test::eventually([&] {
    found = call("orvex-diagnostics-mcp", "diagnostics_manage", query);
    return found.value("count", 0) >= 1;
  })) << found.dump();
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["events"][0]["code"], "agent_sandbox_unavailable") << found.dump();
  // The two answers are compared whole, so both spellings must give the same events and the same
  // surrounding fields.
  EXPECT_EQ(found, call("orvex-diagnostics-mcp", "diagnostics_manage",
                        {{"operation", "query"}, {"arguments", {{"scope", {"session"}}, {"limit", 50}}}}));
  EXPECT_EQ(call("orvex-diagnostics-mcp", "diagnostics_manage",
                 {{"operation", "query"}, {"arguments", {{"scope", {"conversations"}}}}}),
            json({{"error", "unknown diagnostic scope `conversations`"}}));
}

TEST_F(ToolServersTest, TheAgentPresentsItsOwnConversation) {
  json presented = call("orvex-session-mcp", "session_present",
                        {{"title", "  Tuning run  "}, {"emotion", "working"}, {"summary", " Tuning the banking prompt "}});
  EXPECT_EQ(presented, json({{"sessionId", "sess_tools"},
                             {"title", "Tuning run"},
                             {"emotion", "working"},
                             {"summary", "Tuning the banking prompt"}}));
  // Reads the core's own session store, so the trimmed title must have been saved and not merely
  // echoed in the answer.
  std::optional<session::SessionRecord> stored = runtime_->sessions.get("sess_tools");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Tuning run");
  EXPECT_EQ(stored->metadata["presentationEmotion"], "working");

  // A null clears a field, while a field left out keeps its value: the emotion goes and the
  // summary stays.
  json cleared = call("orvex-session-mcp", "session_present", {{"emotion", nullptr}});
  EXPECT_EQ(cleared["emotion"], nullptr);
  EXPECT_EQ(cleared["summary"], "Tuning the banking prompt");
  // Eight words, one above the limit, so this tests the boundary itself.
  EXPECT_EQ(call("orvex-session-mcp", "session_present", {{"summary", "one two three four five six seven eight"}}),
            json({{"error", "summary must be at most 7 words"}}));
}

// In the running application the agent session manager makes the changes: its record of the
// conversation (which the agent's next start writes back into the session row) keeps them too.
TEST_F(ToolServersTest, ThePresentationReachesTheAgentsRecordOfTheConversation) {
  // Set before the manager is created, so that its files stay inside the temporary root.
  roots_.env().set("ORVEX_CODEX_HOME", (roots_.root() / "codex").string());
  auto agents = std::make_shared<codex::CodexManager>(runtime_->persistence(), nullptr);
  codex::CodexSessionRecord record;
  record.session_id = "sess_tools";
  record.thread_id = "thr-1";
  record.title = "gpt-5";
  // Starts as "default" so that the change to "manual" below is visible.
  record.title_origin = "default";
  agents->records()->map["sess_tools"] = record;
  // The core is already running; from here on the route finds this presenter among the shared
  // objects and makes its changes through the manager.
  shared_->put<session::ConversationPresenter>(std::make_shared<codex::ManagerPresenter>(agents));

  json presented = call("orvex-session-mcp", "session_present", {{"title", "Tuning run"}, {"emotion", "working"}});
  EXPECT_EQ(presented, json({{"sessionId", "sess_tools"}, {"title", "Tuning run"}, {"emotion", "working"}, {"summary", nullptr}}));
  // Loads the record from its file rather than from the manager's memory, so the change must have
  // been written out.
  const codex::CodexSessionRecord stored = codex::home::load_records(agents->records_path()).at("sess_tools");
  EXPECT_EQ(stored.title, "Tuning run");
  EXPECT_EQ(stored.title_origin, "manual");
  EXPECT_EQ(stored.presentation_emotion, "working");
  EXPECT_EQ(runtime_->sessions.get("sess_tools")->metadata["titleOrigin"], "manual");
}

TEST_F(ToolServersTest, ThePresentationRouteReadsEachFieldInThreeStates) {
  // Bodies as any caller may send them; the answer as compact JSON, or "!" and the refusal (read
  // the way the containers server reads replies: a non-2xx reply fails with its "error").
  struct Case {
    json body;
    std::string expected;
  } cases[] = {
      {{{"sessionId", "   "}, {"title", "x"}}, "!sessionId is required"},
      {{{"sessionId", 5}, {"session_id", "sess_tools"}, {"title", "x"}}, "!sessionId is required"},
      {{{"sessionId", "sess_tools"}, {"title", "   "}}, "!session_present requires title, emotion, or summary"},
      {{{"sessionId", "sess_tools"}, {"title", 7}}, "!session_present requires title, emotion, or summary"},
      {{{"sessionId", "sess_tools"}, {"emotion", 3}, {"title", "Never"}}, "!presentation field must be a string or null"},
      {{{"session_id", " sess_tools "}, {"title", "Renamed"}},
       R"({"emotion":null,"sessionId":"sess_tools","summary":null,"title":"Renamed"})"},
      {{{"sessionId", "sess_tools"}, {"title", "New"}, {"emotion", "happy"}},
       "!emotion must be idle, thinking, working, or success"},
      {{{"sessionId", "sess_tools"}, {"summary", "  seven words fit in this one summary  "}},
       R"({"emotion":null,"sessionId":"sess_tools","summary":"seven words fit in this one summary","title":"New"})"},
      {{{"sessionId", "nobody"}, {"title", "x"}}, "!session not found"},
  };
  // The rows run in order on one conversation and what they store carries over. The row with title
  // "New" and emotion "happy" is refused, yet the next answer shows the title "New": the title is
  // applied before the emotion's value is checked. Reordering the rows would change the expected
  // answers.
  for (const Case& c : cases) {
    std::string got;
    try {
      // The dump sorts object keys, so the expected texts list emotion, sessionId, summary and
      // title in that order. A JSON object starts with a brace, so the "!" of a refusal cannot be
      // confused with an answer.
      got = orvex::json::dump_compact(tools::desktop_request(tools::containers_profile(), "POST", "/v1/sessions/present", c.body));
    } catch (const Error& error) {
      got = "!" + error.message();
    }
    EXPECT_EQ(got, c.expected) << c.body.dump();
  }
}

}  // namespace
}  // namespace orvex::runtime

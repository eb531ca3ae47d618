// The real coding agent driven the way the application drives it: a home written by our own
// home writer (provider pointing at the fake model server, the tool servers of the build), the
// agent started and attached by CodexManager::start, turns started by the manager, everything
// the agent says read by the event pump, journaled and forwarded to a recording page, and an
// approval answered through the approval broker as the page's command answers it. The events
// journal broadcast is forwarded to the page here as the application's runtime forwards it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stop_token>
#include <thread>

#include "approvals/commands.h"
#include "codex/home_files.h"
#include "codex/manager.h"
#include "codex/send_turn.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "pump_fixture.h"
#include "real_agent.h"
#include "session/event_origin.h"
#include "support/files.h"
#include "support/fake_model_server.h"
#include "support/recording_diagnostics.h"
#include "tools/tool_servers.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using test::eventually;

constexpr const char* kKey = "test-provider-key";
// How long a step of the real agent may take on a loaded machine before the test gives up;
// each wait ends as soon as the event it waits for is there.
constexpr std::chrono::minutes kAgentLimit{3};

class RealAgentTurnTest : public test::PumpTest {
 protected:
  test::AgentDir dir;
  std::filesystem::path workspace = dir.path() / "workspace";
  std::jthread forwarder;

  RealAgentTurnTest() {
    std::filesystem::create_directories(workspace);
    roots.env().set("ORVEX_CODEX_HOME", (dir.path() / "codex").string());
    roots.env().set("ORVEX_CODEX_BIN", test::real_codex_program().string());
    manager = std::make_unique<CodexManager>(core, leases, broker, receipts);
    // Committed events reach the page as the application's forwarder sends them.
    forwarder = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto received = events.second.recv_for(std::chrono::milliseconds(50), stop);
        if (received) page->emit(session::kRuntimeEvent, session::runtime_event_text(*received));
      }
    });
  }
  ~RealAgentTurnTest() override {
    try {
      manager->close(kSession);
    } catch (...) {
    }
  }

  CodexSessionStartRequest request(const orvex::test::FakeModelServer& model, std::string model_id = "gpt-5.6-luna") const {
    CodexSessionStartRequest r;
    r.session_id = kSession;
    r.workspace = workspace.string();
    r.base_url = model.base_url();
    r.api_key = kKey;
    r.model = std::move(model_id);
    r.provider_name = "orvex-test";
    r.provider_title = "Orvex test provider";
    return r;
  }

  /// The payloads of the page's "runtime:event"s of `kind`, in arrival order.
  std::vector<json> page_events(const std::string& kind) const {
    std::vector<json> out;
    for (const auto& [name, text] : page->events()) {
      if (name != "runtime:event") continue;
      json event = json::parse(text);
      if (event["payload"].value("kind", "") == kind) out.push_back(event["payload"]["payload"]);
    }
    return out;
  }
  /// Waits for the `count`th journaled event of `kind`.
  bool agent_journaled(const std::string& kind, std::size_t count = 1) const {
    return eventually([&] { return of_kind(kind).size() >= count; }, kAgentLimit);
  }
  bool turn_completed(std::size_t count) const { return agent_journaled("turn/completed", count); }
};

// Scripted answers of the fake model, in the order the agent asks.
json script(const std::filesystem::path& workspace) {
  return {{"key", kKey},
          {"answers",
           {{{"text", {"Hello", " from", " the model."}}},
            {{"exec", {{"cmd", "touch made-by-agent.txt"}, {"workdir", workspace.string()}}}},
            {{"text", {"Created ", "the file."}}}}}};
}

TEST_F(RealAgentTurnTest, ATurnStreamsToThePageAndAnApprovedCommandRunsInTheWorkspace) {
  ORVEX_REQUIRE_REAL_CODEX();
  orvex::test::FakeModelServer model(script(workspace));
  const CodexSessionInfo attached = manager->start(page, request(model));
  ASSERT_FALSE(attached.thread_id.empty());

  // First turn: a plain answer, streamed in three pieces.
  const CodexSessionInfo first = manager->start_turn({kSession, "Say hello", std::nullopt, std::string("c-1")});
  ASSERT_TRUE(first.turn_id);
  ASSERT_TRUE(turn_completed(1)) << json(kinds()).dump();
  std::string streamed;
  for (const storage::AppEvent& delta : of_kind("item/agentMessage/delta")) {
    streamed += delta.payload.value("delta", "");
  }
  EXPECT_EQ(streamed, "Hello from the model.");
  EXPECT_EQ(of_kind("message.created").at(0).payload,
            json({{"messageId", "c-1"}, {"role", "user"}, {"content", "Say hello"}}));
  EXPECT_EQ(of_kind("turn/accepted").at(0).payload["turnId"], *first.turn_id);
  EXPECT_TRUE(eventually([&] { return run_status(*first.turn_id) == "completed"; }, kAgentLimit)) << run_status(*first.turn_id);
  EXPECT_TRUE(eventually([&] { return page_events("item/agentMessage/delta").size() == 3; }, kAgentLimit));
  EXPECT_TRUE(eventually([&] { return !page_events("turn/completed").empty(); }, kAgentLimit));

  // The turn's usage record carries the token counts the model reported through the agent.
  // The pump writes it right after it journals the turn's end.
  json usage;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& [id, row] : usage_rows()) {
          if (row["run_id"] == *first.turn_id) usage = row;
        }
        return !usage.is_null();
      },
      kAgentLimit))
      << json(usage_rows()).dump();
  EXPECT_EQ(usage["input_tokens"], 120);
  EXPECT_EQ(usage["cached_input_tokens"], 20);
  EXPECT_EQ(usage["output_tokens"], 8);

  const std::vector<json> asked = model.model_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["model"], "gpt-5.6-luna");
  EXPECT_EQ(asked[0]["stream"], true);
  EXPECT_EQ(model.requests().at(0)["authorization"], std::string("Bearer ") + kKey);

  // Second turn: the model asks to run a command, which "untrusted" puts to the user.
  const CodexSessionInfo second = manager->start_turn({kSession, "Make a file", std::nullopt, std::nullopt});
  ASSERT_TRUE(agent_journaled("approval.requested")) << json(kinds()).dump();
  const json requested = of_kind("approval.requested").at(0).payload;
  EXPECT_TRUE(eventually([&] { return !page_events("approval.requested").empty(); }, kAgentLimit));
  EXPECT_FALSE(std::filesystem::exists(workspace / "made-by-agent.txt"));

  approvals::resolve_page_decision(*broker, *page,
                                   {kSession, requested.at("approvalId").get<std::string>(), "once"});
  ASSERT_TRUE(turn_completed(2)) << json(kinds()).dump();
  EXPECT_TRUE(std::filesystem::exists(workspace / "made-by-agent.txt"));
  EXPECT_EQ(of_kind("approval.granted").size(), 1u);
  EXPECT_TRUE(eventually([&] { return run_status(*second.turn_id) == "completed"; }, kAgentLimit)) << run_status(*second.turn_id);

  // The agent handed the command's outcome back to the model.
  const std::vector<json> later = model.model_requests();
  ASSERT_EQ(later.size(), 3u);
  bool output_returned = false;
  for (const json& item : later[2]["input"]) {
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == "call_2") output_returned = true;
  }
  EXPECT_TRUE(output_returned) << later[2]["input"].dump();
}

TEST_F(RealAgentTurnTest, AnImageSentWithThePromptReachesTheModelAsAPicture) {
  ORVEX_REQUIRE_REAL_CODEX();
  orvex::test::FakeModelServer model({{"key", kKey}, {"answers", {{{"text", {"A red dot."}}}}}});
  // A 1x1 PNG: the agent reads and may re-encode the picture, so it must be a real one.
  const std::filesystem::path shot = workspace / "shot.png";
  write_file_atomic(shot, base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=="));
  CodexTurnSendRequest send;
  send.start = request(model);
  send.prompt = "What is in this picture?";
  send.images = {shot.string()};
  const SendResult sent = send_turn(*manager, page, send);
  ASSERT_TRUE(std::holds_alternative<CodexSessionInfo>(sent)) << std::get<CodexTurnFailure>(sent).detail;
  ASSERT_TRUE(turn_completed(1)) << json(kinds()).dump();

  const std::vector<json> asked = model.model_requests();
  ASSERT_EQ(asked.size(), 1u);
  std::vector<std::string> pictures;
  bool prompt_names_the_file = false;
  for (const json& item : asked[0]["input"]) {
    if (!item.contains("content") || !item["content"].is_array()) continue;
    for (const json& part : item["content"]) {
      if (part.value("type", "") == "input_image") pictures.push_back(part.value("image_url", ""));
      if (part.value("text", "").find("shot.png") != std::string::npos && part.value("text", "").find("What is in") != std::string::npos) {
        prompt_names_the_file = true;
      }
    }
  }
  ASSERT_EQ(pictures.size(), 1u) << asked[0]["input"].dump();
  EXPECT_EQ(pictures[0].rfind("data:image/", 0), 0u) << pictures[0].substr(0, 64);
  EXPECT_FALSE(prompt_names_the_file);
}

// An agent whose home lies under the temporary folder cannot set up its sandbox helper. The
// user is told once, by a diagnostic and a conversation event, and a command the agent then runs
// in its sandbox (policy "never": without asking) reaches the page as failed, with its output.
TEST_F(RealAgentTurnTest, AnAgentThatCannotSandboxIsReportedAndItsFailedCommandShownAsFailed) {
  ORVEX_REQUIRE_REAL_CODEX();
  orvex::test::RecordingDiagnostics diagnostics;
  roots.env().set("ORVEX_CODEX_HOME", (roots.root() / "codex").string());  // under the temporary folder
  ASSERT_TRUE(test::under_temp_folder(roots.root()));
  manager = std::make_unique<CodexManager>(
      session::SessionPersistence{session::PersistenceRuntime{storage.database, events.first, diagnostics.service()}},
      leases, broker, receipts);
  orvex::test::FakeModelServer model(
      json{{"key", kKey},
           {"answers",
            {{{"exec", {{"cmd", "touch sandboxed.txt"}, {"workdir", workspace.string()}}}}, {{"text", {"Could not."}}}}}});
  CodexSessionStartRequest start = request(model);
  start.approval_policy = "never";
  manager->start(page, start);
  manager->start_turn({kSession, "Make a file", std::nullopt, std::nullopt});
  ASSERT_TRUE(turn_completed(1)) << json(kinds()).dump();

  // A command the agent ran in the sandbox failed there, and the page has it as failed: the
  // agent reports its items before the turn's end. (Whether 0.148.0 runs the command at all, or
  // names its whole output, varies from run to run on a loaded machine.)
  for (const json& completed : page_events("item/completed")) {
    const json& item = completed["item"];
    if (item.value("type", "") != "commandExecution") continue;
    EXPECT_NE(item.value("status", ""), "completed") << item.dump();
    if (item["exitCode"].is_number()) {
      EXPECT_NE(item["exitCode"], 0) << item.dump();
    }
    if (item["aggregatedOutput"].is_string()) {
      EXPECT_FALSE(item["aggregatedOutput"].get<std::string>().empty()) << item.dump();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(workspace / "sandboxed.txt"));

  // Told once, however often the agent says it.
  const std::vector<storage::AppEvent> refused = of_kind("app-server/stderr");
  const auto said = std::count_if(refused.begin(), refused.end(), [](const storage::AppEvent& line) {
    return line.payload.value("line", "").find(kSandboxRefusal) != std::string::npos;
  });
  EXPECT_GE(said, 1) << json(kinds()).dump();
  const std::vector<storage::AppEvent> told = of_kind(std::string(kSandboxUnavailableKind));
  ASSERT_EQ(told.size(), 1u) << json(kinds()).dump();
  EXPECT_EQ(told[0].payload["code"], "agent_sandbox_unavailable");
  EXPECT_NE(told[0].payload.value("message", "").find("temporary folder"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return page_events(std::string(kSandboxUnavailableKind)).size() == 1; }, kAgentLimit));

  std::vector<diagnostics::DiagnosticEvent> reported;
  for (diagnostics::DiagnosticEvent& event : diagnostics.events()) {
    if (event.code == "agent_sandbox_unavailable") reported.push_back(std::move(event));
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].component, "session");
  EXPECT_EQ(reported[0].correlation.session_id, kSession);
  EXPECT_NE(reported[0].details.value("remediation", "").find("out of the temporary folder"), std::string::npos);
}

/// The tool names a tool server lists itself (its pinned tools/list answer).
std::set<std::string> listed_by_server(std::string_view key) {
  const std::string name(key.substr(key.find('_') + 1));
  const json list = json::parse(orvex::test::slurp(std::filesystem::path(ORVEX_TOOL_LISTS) / (name + "_tool_list.json")));
  std::set<std::string> names;
  for (const json& tool : list["tools"]) names.insert(tool["name"].get<std::string>());
  return names;
}

// The agent offers the gpt-5.6 models its tools through a script tool, with the tool servers'
// tools left out of the request until the model looks them up; for an older model it names
// every tool in the request's "tools" member, which this test reads as well.
TEST_F(RealAgentTurnTest, StartsTheSevenToolServersItsHomeNamesAndOffersTheirEnabledTools) {
  ORVEX_REQUIRE_REAL_CODEX();
  orvex::test::FakeModelServer model(json{{"key", kKey}});
  manager->start(page, request(model, "gpt-5.1"));
  const std::shared_ptr<Session> live = manager->session(kSession);

  // The agent's own account of its tool servers, once each has started and listed its tools.
  json servers;
  const bool all_listed = eventually(
      [&] {
        servers = live->server->request("mcpServerStatus/list", json::object())["data"];
        std::size_t ready = 0;
        for (const json& server : servers) ready += server.contains("tools") && !server["tools"].empty();
        return ready == tools::kToolServers.size();
      },
      kAgentLimit);
  ASSERT_TRUE(all_listed) << servers.dump();

  manager->start_turn({kSession, "What can you do?", std::nullopt, std::nullopt});
  ASSERT_TRUE(turn_completed(1)) << json(kinds()).dump();
  const json offered_to_model = model.model_requests().at(0)["tools"];

  for (const tools::ToolServerEntry& entry : tools::kToolServers) {
    SCOPED_TRACE(entry.key);
    // An entry that enables some tools offers exactly those; one without the line offers all.
    const std::set<std::string> expected = entry.enabled_tools.empty()
                                               ? listed_by_server(entry.key)
                                               : std::set<std::string>(entry.enabled_tools.begin(), entry.enabled_tools.end());
    const json* server = nullptr;
    for (const json& candidate : servers) {
      if (candidate.value("name", "") == entry.key) server = &candidate;
    }
    ASSERT_NE(server, nullptr) << servers.dump();
    EXPECT_EQ(server->at("serverInfo").at("name"), entry.executable);
    std::set<std::string> listed;
    for (const auto& [name, tool] : server->at("tools").items()) listed.insert(name);
    EXPECT_EQ(listed, expected);

    std::set<std::string> in_request;
    for (const json& group : offered_to_model) {
      if (group.value("name", "") != "mcp__" + std::string(entry.key)) continue;
      for (const json& tool : group["tools"]) in_request.insert(tool.value("name", ""));
    }
    EXPECT_EQ(in_request, expected);
  }
}

}  // namespace
}  // namespace orvex::codex

// The real coding agent driven the way the application drives it: a home written by our own
// home writer (provider pointing at the fake model server, the tool servers of the build), the
// agent started and attached by CodexManager::start, turns started by the manager, everything
// the agent says read by the event pump, journaled and forwarded to a recording page, and an
// approval answered through the approval broker as the page's command answers it. The events
// journal broadcast is forwarded to the page here as the application's runtime forwards it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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
#include "core/text.h"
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

// An agent whose home lies under the temporary folder will not install its helpers there. What
// follows depends on the machine: on some it proceeds and its sandbox holds, on others every
// command it runs in its sandbox fails for the missing sandbox helper. The agent runs one command
// in its sandbox (policy "never": without asking), a write inside its workspace, which its
// sandbox allows.
struct SandboxedTouch {
  std::vector<json> shown;      // the command items of the page's "item/completed", in order
  std::vector<json> journaled;  // the same from the journal
  bool made = false;            // the command's file exists: the sandbox held
  std::optional<std::string> refusal;  // the agent's line saying it will not install its helpers
};

class RealAgentSandboxTest : public RealAgentTurnTest {
 protected:
  orvex::test::RecordingDiagnostics diagnostics;

  SandboxedTouch touch_in_the_sandbox() {
    roots.env().set("ORVEX_CODEX_HOME", (roots.root() / "codex").string());  // under the temporary folder
    EXPECT_TRUE(test::under_temp_folder(roots.root()));
    manager = std::make_unique<CodexManager>(
        session::SessionPersistence{session::PersistenceRuntime{storage.database, events.first, diagnostics.service()}},
        leases, broker, receipts);
    orvex::test::FakeModelServer model(
        json{{"key", kKey},
             {"answers",
              {{{"exec", {{"cmd", "touch sandboxed.txt"}, {"workdir", workspace.string()}}}}, {{"text", {"Done."}}}}}});
    CodexSessionStartRequest start = request(model);
    start.approval_policy = "never";
    manager->start(page, start);
    manager->start_turn({kSession, "Make a file", std::nullopt, std::nullopt});
    SandboxedTouch out;
    if (!turn_completed(1)) {
      ADD_FAILURE() << json(kinds()).dump();
      return out;
    }
    // Events reach the page in journal order, so once the turn's end is there, all before it are.
    EXPECT_TRUE(eventually([&] { return !page_events("turn/completed").empty(); }, kAgentLimit));
    for (const json& completed : page_events("item/completed")) {
      if (completed["item"].value("type", "") == "commandExecution") out.shown.push_back(completed["item"]);
    }
    for (const storage::AppEvent& completed : of_kind("item/completed")) {
      if (completed.payload["item"].value("type", "") == "commandExecution") out.journaled.push_back(completed.payload["item"]);
    }
    out.made = std::filesystem::exists(workspace / "sandboxed.txt");
    for (const storage::AppEvent& line : of_kind("app-server/stderr")) {
      const std::string text = line.payload.value("line", "");
      if (!out.refusal && text.find(kSandboxRefusal) != std::string::npos) out.refusal = text;
    }
    return out;
  }

  /// The diagnostics of `code` reported for the conversation.
  std::vector<diagnostics::DiagnosticEvent> reported(std::string_view code) {
    std::vector<diagnostics::DiagnosticEvent> out;
    for (diagnostics::DiagnosticEvent& event : diagnostics.events()) {
      if (event.code == code && event.correlation.session_id == kSession) out.push_back(std::move(event));
    }
    return out;
  }
};

// What the application owes on every machine: each command shown as the agent reported it, and
// the sandbox reported unavailable exactly when it is, once.
TEST_F(RealAgentSandboxTest, TheSandboxIsReportedUnavailableExactlyWhenItFails) {
  ORVEX_REQUIRE_REAL_CODEX();
  const SandboxedTouch touched = touch_in_the_sandbox();
  ASSERT_FALSE(HasFailure());

  // The page has each command as the agent reported it, and a command it ran is shown completed
  // exactly when its file was made. The sandbox failed where the write did not happen and the
  // command's output names the sandbox helper.
  EXPECT_EQ(touched.shown, touched.journaled);
  bool sandbox_failed = false;
  for (const json& item : touched.shown) {
    const bool completed = item.value("status", "") == "completed";
    EXPECT_EQ(completed, touched.made) << item.dump();
    if (completed && item["exitCode"].is_number()) {
      EXPECT_EQ(item["exitCode"], 0) << item.dump();
    }
    const std::string output = item["aggregatedOutput"].is_string() ? item["aggregatedOutput"].get<std::string>() : "";
    sandbox_failed = sandbox_failed || (!completed && output.find("codex-linux-sandbox") != std::string::npos);
  }
  // The agent's own word, whatever its command showed: without "proceeding" its sandbox is
  // unavailable.
  const bool proceeds = touched.refusal && ascii_lower(*touched.refusal).find(kSandboxRefusalProceeds) != std::string::npos;
  const bool unavailable = sandbox_failed || (touched.refusal && !proceeds);

  // The reader of the agent's standard error reports what its line brings about just after it
  // journals the line, so what is due may still be on its way.
  if (unavailable) {
    EXPECT_TRUE(agent_journaled(std::string(kSandboxUnavailableKind)));
    EXPECT_TRUE(eventually([&] { return !reported(kSandboxUnavailableCode).empty(); }, kAgentLimit));
  } else if (proceeds) {
    EXPECT_TRUE(eventually([&] { return !reported(kHomeInTempCode).empty(); }, kAgentLimit));
  }
  const std::vector<storage::AppEvent> told = of_kind(std::string(kSandboxUnavailableKind));
  ASSERT_EQ(told.size(), unavailable ? 1u : 0u)
      << "sandbox failed: " << sandbox_failed << ", the agent said: " << touched.refusal.value_or("nothing") << "\n"
      << json(kinds()).dump();
  const std::vector<diagnostics::DiagnosticEvent> errors = reported(kSandboxUnavailableCode);
  ASSERT_EQ(errors.size(), unavailable ? 1u : 0u);
  if (unavailable) {
    EXPECT_EQ(told[0].payload["code"], "agent_sandbox_unavailable");
    EXPECT_NE(told[0].payload.value("message", "").find("temporary folder"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return page_events(std::string(kSandboxUnavailableKind)).size() == 1; }, kAgentLimit));
    EXPECT_EQ(errors[0].component, "session");
    EXPECT_NE(errors[0].details.value("remediation", "").find("out of the temporary folder"), std::string::npos);
  } else if (proceeds) {
    // At most a note that the home lies under the temporary folder.
    EXPECT_EQ(reported(kHomeInTempCode).size(), 1u);
  }
}

// The agent's own behaviour where its sandbox fails: the command it ran there is reported failed,
// with its output. Only some machines show it; where the sandbox holds, the check skips itself.
TEST_F(RealAgentSandboxTest, WhereItsSandboxFailsTheAgentReportsItsCommandFailedWithItsOutput) {
  ORVEX_REQUIRE_REAL_CODEX();
  const SandboxedTouch touched = touch_in_the_sandbox();
  ASSERT_FALSE(HasFailure());
  if (touched.made || touched.shown.empty()) {
    GTEST_SKIP() << (touched.made ? "the agent's sandbox holds on this machine with its home under the temporary folder"
                                  : "the agent ran no command this time")
                 << " (it said: " << touched.refusal.value_or("nothing about its helpers") << ")";
  }
  for (const json& item : touched.shown) {
    EXPECT_NE(item.value("status", ""), "completed") << item.dump();
    if (item["exitCode"].is_number()) {
      EXPECT_NE(item["exitCode"], 0) << item.dump();
    }
    EXPECT_TRUE(item["aggregatedOutput"].is_string() && !item["aggregatedOutput"].get<std::string>().empty())
        << item.dump();
  }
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

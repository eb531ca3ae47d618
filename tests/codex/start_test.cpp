// Attaching a conversation to a live agent: the scripted fake agent started as the configured
// agent program in the conversation's home, the handshake, reuse of a matching attachment,
// restarts, and what the start writes.
#include <gtest/gtest.h>

#include "codex/home_files.h"
#include "codex/manager.h"
#include "core/files.h"
#include "core/json.h"
#include "pump_fixture.h"
#include "scope/operations.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using session::SessionStatus;

// Builds one rule of the fake agent's scenario. "times" is written only when given: a rule with
// times 2 answers the first two matching requests, and the third goes to the next rule for that
// method, so the order of the rules matters.
json rule(const std::string& method, json actions, std::optional<int> times = std::nullopt) {
  json r = {{"method", method}, {"actions", std::move(actions)}};
  if (times) r["times"] = *times;
  return r;
}
// Wraps one reply as a list of actions. Calling json::array explicitly keeps the one-element list
// an array with one object in it, however the nested braces might otherwise be read.
json reply(json value) { return json::array({{{"reply", std::move(value)}}}); }

class StartTest : public test::PumpTest {
 protected:
  orvex::test::TempDir workspace;
  std::filesystem::path home;

  // The order matters: the environment names the agent program before the manager is built anew,
  // the home is derived from that manager's root, and the scenario is written into the home. The
  // default answers give the thread id in two shapes, nested under "thread" and flat as
  // "threadId", and the start has to take both.
  StartTest() {
    roots.env().set("ORVEX_CODEX_BIN", test::fake_codex_program().string());
    manager = std::make_unique<CodexManager>(core, leases, broker, receipts);
    home = home::home_path(manager->root(), kSession);
    scenario({rule("initialize", reply(json::object())), rule("thread/start", reply({{"thread", {{"id", "thr-new"}}}})),
              rule("thread/resume", reply({{"threadId", "thr-resumed"}}))});
  }
  // Closes the conversation while the manager and the temporary folders still exist, since members
  // are destroyed only after this body. An exception leaving a destructor would end the whole test
  // program, so a close that throws is swallowed.
  ~StartTest() override {
    for (const std::string& id : {std::string(kSession)}) {
      try {
        manager->close(id);
      } catch (...) {
      }
    }
  }

  // Has to run before the start that should use it. It also deletes the log of received lines, so
  // a later received() shows only what came after this call; removing a log that does not exist is
  // no error.
  void scenario(json rules) {
    std::filesystem::create_directories(home);
    write_file_atomic(home / "fake-codex-scenario.json", json{{"rules", std::move(rules)}, {"unmatched", "ignore"}}.dump());
    std::filesystem::remove(home / "fake-codex-received.jsonl");
  }
  // Leaves the approval policy, sandbox and provider name unset, so the tests can see which
  // defaults the start fills in.
  CodexSessionStartRequest request() const {
    CodexSessionStartRequest r;
    r.session_id = kSession;
    r.workspace = workspace.path().string();
    r.base_url = "http://127.0.0.1:7333/";
    r.model = "m-1";
    return r;
  }
  /// The lines the current agent received.
  std::vector<json> received() const {
    std::vector<json> out;
    const std::string text = read_file_if_exists(home / "fake-codex-received.jsonl").value_or("");
    // Only lines ended by a newline are parsed, so a last line still being written is left out
    // instead of failing the parse. A missing log gives an empty list.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(json::parse(text.substr(start, end - start)));
    }
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    // A line without a method becomes an empty string, which keeps the positions the same as in
    // received().
    for (const json& line : received()) out.push_back(line.value("method", ""));
    return out;
  }
  // Reads the manager's record in memory and throws when the conversation has none.
  CodexSessionRecord record() const { return manager->records()->map.at(kSession); }
};

TEST_F(StartTest, ANewConversationIsStartedAndWrittenEverywhere) {
  const CodexSessionInfo info = manager->start(page, request());
  EXPECT_EQ(info.thread_id, "thr-new");
  EXPECT_EQ(info.turn_id, std::nullopt);

  // No waiting is needed here: start returns the thread id from the answer to the third message,
  // so the agent has read all three.
  const std::vector<json> lines = received();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["method"], "initialize");
  EXPECT_EQ(lines[0]["params"]["clientInfo"]["name"], "orvex-desktop");
  EXPECT_EQ(lines[0]["params"]["clientInfo"]["version"], "0.4.0");
  EXPECT_EQ(lines[0]["params"]["capabilities"], json({{"experimentalApi", true}}));
  // Comparing the whole line also proves that it has no id: it is a notification, and the agent
  // owes it no answer.
  EXPECT_EQ(lines[1], json({{"jsonrpc", "2.0"}, {"method", "initialized"}}));
  EXPECT_EQ(lines[2]["method"], "thread/start");
  EXPECT_EQ(lines[2]["params"], json({{"model", "m-1"},
                                      {"cwd", workspace.path().string()},
                                      {"approvalPolicy", "untrusted"},
                                      {"sandbox", "workspace-write"}}));

  const CodexSessionRecord r = record();
  EXPECT_EQ(r.thread_id, "thr-new");
  EXPECT_EQ(r.status, "ready");
  EXPECT_EQ(r.provider_name, "custom");
  EXPECT_EQ(r.provider_title, "Orvex Responses Provider");
  // The request gave the address with a trailing slash and no path; the slash is not doubled and
  // "/v1" is added.
  EXPECT_EQ(r.base_url, "http://127.0.0.1:7333/v1");
  // Without a title in the request the model name serves, marked "default". The origin matters
  // later: a turn may replace a default title, while a manual one survives a restart.
  EXPECT_EQ(r.title, "m-1");
  EXPECT_EQ(r.title_origin, "default");
  EXPECT_EQ(home::load_records(manager->records_path()).at(kSession), r);
  EXPECT_TRUE(std::filesystem::exists(home / "config.toml"));
  EXPECT_TRUE(std::filesystem::exists(home / "AGENTS.md"));

  const auto row = core.get_session(kSession);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "m-1");
  EXPECT_EQ(row->status, "ready");
  const auto scope = scope::get(storage.database, kSession);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->binding_status, "active");
}

TEST_F(StartTest, TheSameRequestReusesTheAttachmentAndAnotherModelRestartsIt) {
  manager->start(page, request());
  const std::shared_ptr<Session> first = manager->session(kSession);
  // The log's length is the witness for reuse: a second handshake would change the number of
  // lines.
  const std::size_t lines = received().size();
  // A request naming the defaults explicitly matches too.
  CodexSessionStartRequest same = request();
  // Unset and spelled-out defaults have to compare as equal, or this request would restart the
  // agent.
  same.approval_policy = "untrusted";
  same.sandbox = "workspace-write";
  EXPECT_EQ(manager->start(page, same).thread_id, "thr-new");
  EXPECT_EQ(manager->session(kSession), first);
  EXPECT_EQ(received().size(), lines);

  CodexSessionStartRequest other = request();
  other.model = "m-2";
  // There is no thread/start rule here, so the second start can only succeed by resuming. The log
  // is emptied too, so its last line below belongs to the restart.
  scenario({rule("initialize", reply(json::object())), rule("thread/resume", reply({{"threadId", "thr-resumed"}}))});
  EXPECT_EQ(manager->start(page, other).thread_id, "thr-resumed");
  EXPECT_NE(manager->session(kSession), first);
  // The resume asks for the recorded thread, while the id in the agent's answer is the one
  // returned.
  EXPECT_EQ(received().back()["params"]["threadId"], "thr-new");
  EXPECT_EQ(record().model, "m-2");
  EXPECT_EQ(record().status, "ready");
  EXPECT_EQ(leases->revoked, std::vector<std::string>{kSession});  // the old agent was stopped
}

TEST_F(StartTest, EveryAgentIsStoppedAtExit) {
  manager->start(page, request());
  ASSERT_TRUE(manager->attachment_id(kSession));
  manager->stop_all_agents();
  EXPECT_FALSE(manager->attachment_id(kSession));
  EXPECT_EQ(leases->revoked, std::vector<std::string>{kSession});
  // Nothing is checked afterwards; the call only has to return without throwing.
  manager->stop_all_agents();  // nothing left to stop
}

TEST_F(StartTest, AMissingRolloutFallsBackToANewThreadOnce) {
  // The record is put straight into the manager's map. Its thread id is what makes the start try a
  // resume first.
  manager->records()->map[kSession] = CodexSessionRecord{kSession, "thr-gone", "/w", "m-1", "custom", "T", "", "closed"};
  manager->records()->map[kSession].title = "Kept title";
  manager->records()->map[kSession].title_origin = "manual";
  scenario({rule("initialize", reply(json::object())),
            rule("thread/resume", json::array({{{"error", {{"code", -32600}, {"message", "no rollout found for thread id thr-gone"}}}}})),
            rule("thread/start", reply({{"threadId", "thr-fresh"}}))});
  EXPECT_EQ(manager->start(page, request()).thread_id, "thr-fresh");
  // The handshake is not repeated: the new thread is asked for right after the failed resume, and
  // without the dead thread's id.
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "initialized", "thread/resume", "thread/start"}));
  EXPECT_FALSE(received().back()["params"].contains("threadId"));
  EXPECT_EQ(record().thread_id, "thr-fresh");
  EXPECT_EQ(record().title, "Kept title");
  EXPECT_EQ(record().title_origin, "manual");
}

TEST_F(StartTest, ALockedAgentDatabaseIsRetried) {
  scenario({rule("initialize", json::array({{{"error", {{"code", -32000}, {"message", "database is locked"}}}}}), 2),
            rule("initialize", reply(json::object())), rule("thread/start", reply({{"thread", {{"id", "thr-new"}}}}))});
  EXPECT_EQ(manager->start(page, request()).thread_id, "thr-new");
  // Two refusals and one success make three initialize requests; "initialized" follows only the
  // one that succeeded.
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "initialize", "initialize", "initialized", "thread/start"}));
}

TEST_F(StartTest, AHandshakeWithoutAThreadFailsAndKillsTheAgent) {
  scenario({rule("initialize", reply(json::object())), rule("thread/start", reply({{"thread", {{"name", "x"}}}}))});
  EXPECT_EQ(test::error_message([&] { manager->start(page, request()); }),
            R"(Codex thread/start response missing thread id: {"thread":{"name":"x"}})");
  EXPECT_FALSE(attached());
  // No record may stay behind, or the next start would find a conversation that never got a
  // thread.
  EXPECT_FALSE(manager->records()->map.contains(kSession));
}

TEST_F(StartTest, AReattachInterruptsThePreviousRun) {
  // The store holds a running turn, but this manager has no agent attached for it, so the start
  // has to close that run itself.
  conversation("running", SessionStatus::Ready, "run-old");
  manager->start(page, request());
  EXPECT_EQ(run_status("run-old"), "interrupted");
  EXPECT_EQ(of_kind("run.status_changed").at(0).payload["outcome"], json({{"reason", "desktop_reattached"}}));
}

TEST_F(StartTest, AStartedConversationRunsATurnThroughItsPump) {
  scenario({rule("initialize", reply(json::object())), rule("thread/start", reply({{"thread", {{"id", "thr-new"}}}})),
            rule("thread/name/set", reply(json::object())),
            rule("turn/start", reply({{"turn", {{"id", "turn-1"}}}})),
            // The agent works on the turn once the test says "finish", after the start has
            // taken the acceptance in.
            rule("finish", json::array({{{"notify", "item/agentMessage/delta"}, {"params", {{"delta", "Done"}}}},
                                        {{"notify", "turn/completed"},
                                         {"params", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}}}))});
  manager->start(page, request());
  manager->start_turn({kSession, "please fix the build.", std::nullopt, std::nullopt});
  // Sent as a notification because the "finish" rule has no reply action; a request would wait for
  // an answer that does not come.
  manager->session(kSession)->server->notify("finish");

  // The agent's output is handled apart from this thread, so the run's status is polled before the
  // rest is checked.
  ASSERT_TRUE(test::eventually([&] { return run_status("turn-1") == "completed"; }));
  EXPECT_EQ(record().status, "ready");
  // The title comes from the message "please fix the build.": the opening "please" and the final
  // period go, and the first letter is raised.
  EXPECT_EQ(record().title, "Fix the build");
  EXPECT_EQ(record().title_origin, "automatic");
  EXPECT_EQ(core.get_session(kSession)->title, "Fix the build");
  std::vector<std::string> turn_kinds;
  for (const std::string& kind : kinds()) {
    if (kind == "message.created" || kind.starts_with("turn/") || kind.starts_with("item/")) turn_kinds.push_back(kind);
  }
  EXPECT_EQ(turn_kinds,
            (std::vector<std::string>{"message.created", "turn/accepted", "item/agentMessage/delta", "turn/completed"}));
  // The usage row is waited for separately, since a completed run does not yet prove that its row
  // is stored.
  ASSERT_TRUE(test::eventually([&] { return usage_rows().size() == 1; }));
  EXPECT_EQ(usage_rows().at("perf:custom:turn-1")["status"], "completed");
}

TEST_F(StartTest, AnInvalidRequestChangesNothing) {
  CodexSessionStartRequest bad = request();
  // The only change from a request that starts is the address: plain http to a named host instead
  // of the loopback address.
  bad.base_url = "http://models.example/v1";
  EXPECT_NE(test::error_message([&] { manager->start(page, bad); }), test::kNoError);
  EXPECT_TRUE(received().empty());
  EXPECT_FALSE(attached());
}

}  // namespace
}  // namespace orvex::codex

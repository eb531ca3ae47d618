// The JSON-RPC link to an agent child, against the scripted fake agent as a real process: the
// exact bytes written, how answers and the agent's errors come back, the time limit, a killed
// agent, capped lines, and that children are killed and reaped.
#include "codex/transport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <future>

#include "core/app_error.h"
#include "fake_agent.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using test::expect_error;
using test::eventually;
using test::FakeAgent;

// The tests script a FakeAgent with JSON rules, start it as a child process and drive the server
// handle it returns, then compare the bytes the agent received with what the caller got back.
// Answers find their waiting caller by id through the pending table, while lines that are not
// answers collect in agent.output. Reading goes on alongside the test thread, so several effects
// of the child or the reader are polled with eventually instead of being checked at once.
json scenario(std::string_view text) { return json::parse(text); }

// Signal 0 delivers nothing and just asks whether the pid exists. A killed child that nobody has
// waited for still exists as a zombie, so true here proves the child was reaped as well as killed.
// Any errno other than ESRCH counts as still present.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Transport, WritesCompactSortedLinesWithIdsFromOne) {
  // The second rule writes a raw line with id 2, which matches because thread/start is the second
  // request on this link. The notification between them carries no id and uses up no number.
  FakeAgent agent(scenario(R"({"rules": [
      {"method": "initialize", "actions": [{"reply": {"userAgent": "fake"}}]},
      {"method": "thread/start", "actions": [{"write": "{\"id\":2,\"jsonrpc\":\"2.0\"}\n"}]}]})"));
  auto server = agent.start();

  // clientInfo is given first but capabilities is expected first on the wire: nlohmann's json
  // keeps object keys sorted, so the exact-string comparison below does not depend on the order
  // used here.
  json params = {{"clientInfo", {{"name", "orvex"}, {"title", "Orvex"}, {"version", "0.4.0"}}},
                 {"capabilities", {{"experimentalApi", true}}}};
  EXPECT_EQ(server->request("initialize", params), json({{"userAgent", "fake"}}));
  server->notify("initialized");
  // An answer with neither "result" nor "error" completes the request with null.
  EXPECT_EQ(server->request("thread/start", nullptr), json(nullptr));

  EXPECT_EQ(agent.received(),
            (std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"orvex","title":"Orvex","version":"0.4.0"}}})",
                R"({"jsonrpc":"2.0","method":"initialized"})",
                R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":null})",
            }));
}

TEST(Transport, AgentErrorsBecomeMessagesWithSecretsMasked) {
  struct Case {
    // Raw JSON text, spliced unquoted into the scenario below. The row "null" therefore sends a
    // JSON null, and the call must still fail: having the member counts, not its value.
    const char* error;  // the agent's "error" member
    const char* message;
    bool database_locked;
  };
  // In the last row masking has to stop at the end of each secret: "access_token=abc&x=1" becomes
  // "access_token=<redacted>&x=1", with the next parameter and the surrounding JSON intact.
  const Case cases[] = {
      {R"({"code":-32000,"message":"database is locked"})",
       R"(codex app-server m error: {"code":-32000,"message":"database is locked"})", true},
      {R"("boom")", R"(codex app-server m error: "boom")", false},
      {"null", "codex app-server m error: null", false},
      {R"({"message":"upstream said Bearer sk-live-123 and access_token=abc&x=1"})",
       R"(codex app-server m error: {"message":"upstream said Bearer <redacted> and access_token=<redacted>&x=1"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeAgent agent(scenario(std::string(R"({"rules": [{"method": "m", "actions": [{"error": )") + c.error +
                             "}]}]}"));
    auto server = agent.start();
    Error error = expect_error([&] { server->request("m", json::object()); });
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error_is<DatabaseLocked>(error), c.database_locked);
    // An agent that answers with an error is still attached, so callers must not treat this as a
    // lost process.
    EXPECT_FALSE(is_detached_failure(error));
  }
}

// nlohmann's json compares 1.0 equal to 1, so a match by value alone would accept the float line;
// the type of the id has to be checked too. The array line is valid JSON without members, and the
// reader must get past it to reach the real answer.
TEST(Transport, OnlyANonNegativeIntegerIdCompletesARequest) {
  // Answers for id 1 written as a string, a float and a negative number must not complete it;
  // the real answer after them does.
  FakeAgent agent(scenario(R"({"rules": [{"method": "ping", "actions": [
      {"write": "{\"id\":\"1\",\"result\":\"string\"}\n{\"id\":1.0,\"result\":\"float\"}\n{\"id\":-1,\"result\":\"negative\"}\n[1,2]\n"},
      {"reply": "real"}]}]})"));
  auto server = agent.start();
  EXPECT_EQ(server->request("ping", nullptr), json("real"));
  EXPECT_EQ(server->pending()->size(), 0u);
}

TEST(Transport, ARequestGivesUpAfterItsTimeLimitAndItsLateAnswerIsDropped) {
  FakeAgent agent(scenario(R"({"rules": [
      {"method": "slow", "actions": [{"sleep_ms": 500}, {"reply": "late"}]},
      {"method": "fast", "actions": [{"reply": "quick"}]}]})"));
  // The 250 ms limit runs out while the agent is still in its 500 ms sleep. The further 600 ms
  // wait below takes the test to about 850 ms, well after the late answer was written.
  auto server = agent.start(AppServerOptions{.request_timeout = std::chrono::milliseconds(250)});

  Error error = expect_error([&] { server->request("slow", nullptr); });
  EXPECT_EQ(error.message(), "codex app-server timed out waiting for slow");
  EXPECT_FALSE(is_detached_failure(error));
  // The expired request must take its own entry out of the table, as its caller is no longer there
  // to collect an answer.
  EXPECT_EQ(server->pending()->size(), 0u);
  // Once the late answer to "slow" has come and gone, "fast" gets its own answer, not that one.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(server->request("fast", nullptr), json("quick"));
}

TEST(Transport, AKilledAgentFailsEveryWaitingRequestAsDetached) {
  // The agent reads requests but answers none, which keeps all three callers waiting until the
  // kill.
  FakeAgent agent(scenario(R"({"unmatched": "ignore"})"));
  auto server = agent.start();

  const std::vector<std::string> methods = {"turn/start", "thread/read", "turn/steer"};
  std::vector<std::future<Error>> waiting;
  for (const std::string& method : methods) {
    // Capturing server by value gives each thread its own share, so the handle outlives every
    // call. The future hands back the caught Error for checking on the test thread.
    waiting.push_back(std::async(std::launch::async, [server, method] {
      return expect_error([&] { server->request(method, json::object()); });
    }));
  }
  // Killing before all three lines have arrived could make a request fail in its write, with a
  // different message from the one expected below.
  ASSERT_TRUE(eventually([&] { return agent.received().size() == methods.size(); }));
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);

  for (std::size_t i = 0; i < methods.size(); ++i) {
    Error error = waiting[i].get();
    EXPECT_EQ(error.message(), "codex app-server " + methods[i] + " lost its process");
    EXPECT_TRUE(is_detached_failure(error));
  }
  // Checked without polling, so the end of output has to be recorded by the time the waiting
  // requests have failed.
  EXPECT_TRUE(agent.output->has_ended());
  // With the agent gone a new request fails as detached at once, whether its write still
  // found the dying agent's input open or not.
  EXPECT_TRUE(is_detached_failure(expect_error([&] { server->request("turn/interrupt", nullptr); })));
  EXPECT_EQ(server->pending()->size(), 0u);
  // The pipe may take a moment to break after the kill, so this writes until one write throws.
  // From then on the next request must fail in its write, which makes the exact chain below
  // predictable.
  ASSERT_TRUE(eventually([&] { return test::error_message([&] { server->input()->write_message(nullptr); }) != test::kNoError; }));
  const Error write_failure = expect_error([&] { server->request("turn/interrupt", nullptr); });
  EXPECT_EQ(write_failure.chain(), "the local codex app-server is not attached: write: Broken pipe");
}

TEST(Transport, ReadersCapLinesAndHandOnWhatIsNotAnAnswer) {
  FakeAgent agent(scenario(R"({"rules": [{"method": "ping", "actions": [
      {"write": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"},
      {"write": "not json\n\n"},
      {"notify": "turn/started", "params": {"turn": {"id": "t1"}}},
      {"request": "item/commandExecution/requestApproval", "id": 7, "params": {"command": "ls"}},
      {"stderr": "agent log line"},
      {"reply": "pong"}]}]})"));
  auto server = agent.start(AppServerOptions{.max_line = 128});

  EXPECT_EQ(server->request("ping", nullptr), json("pong"));
  // The reply is the agent's last action, so every earlier stdout line has been handled once
  // request returns and both lists can be compared directly. The blank line after "not json" adds
  // no skipped entry.
  EXPECT_EQ(agent.output->skipped(),
            (std::vector<std::string>{"line longer than 128 bytes", "codex app-server wrote a line that is not JSON"}));
  // The approval request has an integer id of 7, yet it is handed on as a message: a line with a
  // method is the agent's own request, not an answer.
  EXPECT_EQ(agent.output->messages(),
            (std::vector<json>{
                {{"jsonrpc", "2.0"}, {"method", "turn/started"}, {"params", {{"turn", {{"id", "t1"}}}}}},
                {{"jsonrpc", "2.0"},
                 {"id", 7},
                 {"method", "item/commandExecution/requestApproval"},
                 {"params", {{"command", "ls"}}}},
            }));
  // stderr is a separate stream with no ordering against stdout, so the log line may show up after
  // the reply.
  EXPECT_TRUE(eventually([&] { return agent.output->stderr_lines() == std::vector<std::string>{"agent log line"}; }));
}

TEST(Transport, StopKillsAndReapsAndALastReleaseKillsToo) {
  FakeAgent agent(scenario(R"({"rules": [{"method": "ping", "actions": [{"reply": "pong"}]}]})"));
  auto server = agent.start();
  ASSERT_EQ(server->request("ping", nullptr), json("pong"));
  const pid_t stopped = server->pid();
  server->stop();
  // No polling here: stop must have waited for the child before it returns. The end of output is
  // noticed by the reader, hence the polling on the next check.
  EXPECT_TRUE(process_gone(stopped));
  EXPECT_TRUE(eventually([&] { return agent.output->has_ended(); }));
  server->stop();  // already reaped: nothing to do

  FakeAgent other(scenario(R"({"rules": [{"method": "ping", "actions": [{"reply": "pong"}]}]})"));
  server = other.start();
  ASSERT_EQ(server->request("ping", nullptr), json("pong"));
  const pid_t released = server->pid();
  // Drops the test's last reference without calling stop, so releasing the handle must kill and
  // reap the child by itself. Polling allows that to finish after the assignment.
  server = nullptr;
  EXPECT_TRUE(eventually([&] { return process_gone(released); }));
  EXPECT_TRUE(eventually([&] { return other.output->has_ended(); }));
}

// Added context changes the outer message but must keep the detached mark findable further down
// the chain. A plain Error with a timeout text carries no such mark.
TEST(Transport, DetachedTestSeesThroughContext) {
  Error lookup = session_detached().context("Codex session s1");
  EXPECT_TRUE(is_detached_failure(lookup));
  EXPECT_EQ(lookup.chain(), "Codex session s1: the local codex app-server is not attached");
  EXPECT_FALSE(is_detached_failure(Error("codex app-server timed out waiting for turn/start")));
}

}  // namespace
}  // namespace orvex::codex

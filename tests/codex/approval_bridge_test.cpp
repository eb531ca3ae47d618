// The approval bridge on its own: which requests are approvals, the decisions a request
// advertises, what the user is shown, the advertised word that stands for each decision, and
// the answers a resolver writes on the agent's input (read back from a pipe), and the page's
// failure when the agent is gone.
#include "codex/approval_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "approvals/commands.h"
#include "core/json.h"
#include "session/app_page.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/test_app.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using Decisions = std::vector<std::string>;
using orvex::test::error_message;
using orvex::test::kNoError;

// The whole name is compared, capitals included. Among the refused names are near misses:
// "Permissions/request" differs in one capital, "requestApproval" is only the last segment, and
// "item/requestApproval/x" has that word in the middle.
TEST(ApprovalBridge, ApprovalMethodsAreMatchedExactly) {
  for (const char* method : {"permissions/request", "execCommandApproval", "item/commandExecution/requestApproval",
                             "item/fileChange/requestApproval", "apply_patch/request_approval"}) {
    EXPECT_TRUE(is_approval_method(method)) << method;
  }
  for (const char* method : {"Permissions/request", "execcommandapproval", "item/commandExecution/RequestApproval",
                             "requestApproval", "item/requestApproval/x", "item/tool/call"}) {
    EXPECT_FALSE(is_approval_method(method)) << method;
  }
}

// The search stops at the first key that is present, whatever its value: a string or null there
// gives an empty list, not a look at the next key. In a list only the strings are kept, in order,
// so ["yes",1,null,"no"] becomes yes, no. Capitals survive, and params that are not an object give
// nothing.
TEST(ApprovalBridge, TheFirstPlaceThatExistsGivesTheDecisions) {
  const std::pair<const char*, Decisions> cases[] = {
      {R"({"availableDecisions":["accept","decline"],"available_decisions":["no"]})", {"accept", "decline"}},
      {R"({"available_decisions":["yes",1,null,"no"]})", {"yes", "no"}},
      {R"({"item":{"available_decisions":["Accept"]}})", {"Accept"}},
      {R"({"item":{"availableDecisions":["allow"],"available_decisions":["deny"]}})", {"allow"}},
      // A first place that is not a list hides the later ones.
      {R"({"availableDecisions":"accept","item":{"availableDecisions":["accept"]}})", {}},
      {R"({"availableDecisions":null,"available_decisions":["accept"]})", {}},
      {R"({"command":"ls"})", {}},
      {R"(["accept"])", {}},
  };
  for (const auto& [params, decisions] : cases) {
    EXPECT_EQ(approval_decisions(json::parse(params)), decisions) << params;
  }
}

// The method picks the wording before the params do: "file" in any capitals gives "Modify", even
// beside a command. A "permissions/request" counts as a shell command only when its command is a
// string, so ["ls"] falls to "Use a protected capability". The folder or path may stand at the top
// or under "item".
TEST(ApprovalBridge, TheUserIsShownWhatTheRequestWouldDo) {
  struct Case {
    const char* method;
    const char* params;
    const char* detail;
    std::optional<std::string> scope;
    bool always;
  };
  const Case cases[] = {
      {"execCommandApproval", R"({"availableDecisions":["accept"]})", "Run a shell command", std::nullopt, false},
      {"execCommandApproval", R"({"cwd":"/w","availableDecisions":["always"]})", "Run a shell command in /w", "/w", true},
      {"item/commandExecution/requestApproval", R"({"item":{"command":"ls","cwd":"/w/sub"}})",
       "Run a shell command in /w/sub", "/w/sub", false},
      {"permissions/request", R"({"command":"ls"})", "Run a shell command", std::nullopt, false},
      {"permissions/request", R"({"command":["ls"]})", "Use a protected capability", std::nullopt, false},
      // "file" wins over a command; the path is the scope only without a working folder.
      {"item/fileChange/requestApproval", R"({"command":"ls","path":"/w/a.txt"})", "Modify /w/a.txt", "/w/a.txt", false},
      {"item/fileChange/requestApproval", R"({"cwd":"/w","item":{"path":"/w/a.txt"}})", "Modify /w/a.txt", "/w", false},
      {"item/FILEChange/requestApproval", R"({})", "Modify workspace files", std::nullopt, false},
      {"item/mcp/requestApproval", R"({"availableDecisions":["acceptForSession"]})", "Use a protected capability",
       std::nullopt, true},
      // The agent offers its policy amendment as an object among the words; it counts as a
      // remembered approval only where the advertised list holds it.
      {"item/commandExecution/requestApproval",
       R"({"command":"touch a","cwd":"/w","availableDecisions":["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","a"]}},"cancel"]})",
       "Run a shell command in /w", "/w", true},
      {"item/commandExecution/requestApproval",
       R"({"command":"touch a","availableDecisions":["accept","cancel"],"item":{"availableDecisions":[{"acceptWithExecpolicyAmendment":{}}]}})",
       "Run a shell command", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const json params = json::parse(c.params);
    // The params go in beside the decisions because the word list has already lost any object. In
    // the first amendment case the words are just accept and cancel, so `always` can be true only
    // through the params.
    const approvals::ApprovalKind kind = shell_approval_kind(c.method, params, approval_decisions(params));
    const approvals::ShellCommand* shell = kind.as<approvals::ShellCommand>();
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->request_method, c.method);
    EXPECT_EQ(shell->detail, c.detail);
    EXPECT_EQ(shell->scope, c.scope);
    EXPECT_EQ(shell->always_supported, c.always);
  }
}

// Preference comes from the bridge's own candidates, not from the order in the request: "accept"
// wins for once though "approve" stands before it, and "deny" wins for reject though it stands
// last. Words are case-sensitive, so "Accept" supports nothing. The last column holds either the
// chosen word or the text of the error.
TEST(ApprovalBridge, EachDecisionMapsToTheFirstAdvertisedCandidate) {
  struct Case {
    Decisions decisions;
    const char* wanted;
    const char* chosen_or_error;
  };
  const Case cases[] = {
      {{"decline", "approve", "accept"}, "once", "accept"},
      {{"yes", "no"}, "once", "yes"},
      {{"always", "allowForSession"}, "always", "allowForSession"},
      {{"no", "cancel", "deny"}, "reject", "deny"},
      {{"yes", "no"}, "always", "the app-server does not support always for this request"},
      {{"Accept", "Decline"}, "once", "the app-server does not support once for this request"},
      {{"accept"}, "sometimes", "unsupported approval decision: sometimes"},
  };
  for (const Case& c : cases) {
    std::string got;
    const std::string error = error_message([&] { got = select_approval_decision(c.decisions, c.wanted); });
    EXPECT_EQ(error == kNoError ? got : error, c.chosen_or_error) << c.wanted;
  }
}

// An automatic answer prefers a remembered approval and falls back to a single one:
// "acceptForSession" is taken over "accept", but "yes" will do. The request's id comes back with
// its JSON type kept, be it number, string or null.
TEST(ApprovalBridge, AutomaticAndRejectionAnswers) {
  const auto decided = [](json id, const char* decision) {
    return json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", {{"decision", decision}}}};
  };
  const auto refused = [](json id, const char* message) {
    return json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", {{"code", -32602}, {"message", message}}}};
  };
  EXPECT_EQ(automatic_approval_response({"accept", "acceptForSession"}, 3), decided(3, "acceptForSession"));
  EXPECT_EQ(automatic_approval_response({"decline", "yes"}, "r"), decided("r", "yes"));
  // With only "decline" on offer both the remembered and the single approval fail, and the message
  // names the last one tried, once. The agent still gets a reply, as an error under the same id.
  EXPECT_EQ(automatic_approval_response({"decline"}, nullptr),
            refused(nullptr,
                    "Cannot automatically approve this request: the app-server does not support once for this request"));
  EXPECT_EQ(rejection_response({"accept", "cancel", "no"}, 4), decided(4, "cancel"));
  EXPECT_EQ(rejection_response({"Accept", "Decline"}, 4), refused(4, "No supported rejection decision"));
}

/// A resolver whose answers land in a pipe the test reads.
class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    int fds[2];
    // The pipe must not block: the fixture keeps the write end open through `input_`, so a
    // blocking read in written() would hang once the pipe was empty instead of returning.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    read_end_ = UniqueFd(fds[0]);
    input_ = std::make_shared<AgentInput>(UniqueFd(fds[1]));
  }

  CodexResolver resolver(Decisions decisions, json id = 7) { return CodexResolver(std::move(decisions), id, input_); }

  /// The lines written so far.
  std::vector<json> written() {
    std::vector<json> out;
    char buffer[4096];
    std::string text;
    // Reading drains the pipe, so each call returns just the lines written since the previous
    // call. The loop ends when read gives -1 on an empty pipe or 0 at its end. Text after the last
    // newline would be dropped, as `text` is local.
    for (ssize_t n; (n = ::read(read_end_.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(json::parse(text.substr(start, end - start)));
    }
    return out;
  }

  UniqueFd read_end_;
  std::shared_ptr<AgentInput> input_;
};

// The return value is the advertised word, and the same word goes out on the pipe. Once maps to
// "once", while workspace and session scope both map to "always", which is why the refused session
// approval below complains of always.
TEST_F(ResolverTest, TheUsersDecisionIsSentAsTheAdvertisedWord) {
  using approvals::ApprovalDecision;
  using approvals::ApprovalScope;
  EXPECT_EQ(resolver({"yes", "no"}).resolve(ApprovalDecision::approve(ApprovalScope::once)), "yes");
  EXPECT_EQ(resolver({"accept", "acceptForSession"}, "req-1").resolve(ApprovalDecision::approve(ApprovalScope::workspace)),
            "acceptForSession");
  EXPECT_EQ(resolver({"yes", "no"}).resolve(ApprovalDecision::reject()), "no");
  EXPECT_EQ(written(), (std::vector<json>{{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"decision", "yes"}}}},
                                          {{"jsonrpc", "2.0"}, {"id", "req-1"}, {"result", {{"decision", "acceptForSession"}}}},
                                          {{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"decision", "no"}}}}}));

  // Nothing is written for a decision the request does not offer, nor for a capped one.
  EXPECT_EQ(error_message([&] { resolver({"yes", "no"}).resolve(ApprovalDecision::approve(ApprovalScope::session)); }),
            "the app-server does not support always for this request");
  EXPECT_EQ(error_message([&] { resolver({"accept"}).resolve(ApprovalDecision::approve_with_cap({1000, {}})); }),
            "Codex cannot resolve a capped paid-compute approval");
  // The three earlier answers were already drained by the previous written(), so an empty result
  // here shows that both failures came before any write.
  EXPECT_TRUE(written().empty());
}

TEST_F(ResolverTest, ARememberedApprovalIsTheAdvertisedAmendmentWhenNoWordOffersOne) {
  using approvals::ApprovalDecision;
  using approvals::ApprovalScope;
  const json amendment = {{"acceptWithExecpolicyAmendment", {{"execpolicy_amendment", {"touch", "a"}}}}};
  const json params = {{"availableDecisions", {"accept", amendment, "cancel"}}};
  // The request is read twice because the two parts are kept apart: approval_decisions yields the
  // strings, advertised_amendment the object that the strings leave out. The resolver needs both
  // to choose between a remembered word and the amendment.
  const auto agent_resolver = [&](json request) {
    return CodexResolver(approval_decisions(request), 7, input_, advertised_amendment(request));
  };
  // The returned name is just the amendment's key, but the line sent carries the whole object,
  // with its ["touch","a"], as the decision. The comparison of written lines below depends on that
  // difference.
  EXPECT_EQ(agent_resolver(params).resolve(ApprovalDecision::approve(ApprovalScope::session)),
            "acceptWithExecpolicyAmendment");
  EXPECT_EQ(agent_resolver(params).resolve(ApprovalDecision::approve(ApprovalScope::once)), "accept");
  // With no "decline" on offer a rejection is the advertised "cancel", which ends the turn.
  EXPECT_EQ(agent_resolver(params).resolve(ApprovalDecision::reject()), "cancel");
  // A remembered word, when offered, is preferred to the amendment.
  EXPECT_EQ(agent_resolver({{"availableDecisions", {"accept", amendment, "acceptForSession"}}})
                .resolve(ApprovalDecision::approve(ApprovalScope::workspace)),
            "acceptForSession");
  EXPECT_EQ(written(), (std::vector<json>{{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"decision", amendment}}}},
                                          {{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"decision", "accept"}}}},
                                          {{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"decision", "cancel"}}}},
                                          {{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"decision", "acceptForSession"}}}}}));
}

// Expiry always leaves the agent with a reply here: the word when one fits, otherwise an error and
// no returned word. The reason passed in does not appear in either line.
TEST_F(ResolverTest, ExpiryDeclinesWithTheAdvertisedWordOrRefuses) {
  EXPECT_EQ(resolver({"yes", "no"}).expire("origin_turn_ended"), "no");
  EXPECT_EQ(resolver({"Accept", "Decline"}).expire("origin_turn_ended"), std::nullopt);
  EXPECT_EQ(written(),
            (std::vector<json>{
                {{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"decision", "no"}}}},
                {{"jsonrpc", "2.0"}, {"id", 7}, {"error", {{"code", -32602}, {"message", "No supported rejection decision"}}}}}));
}

TEST_F(ResolverTest, AnAgentThatIsGoneIsADetachedFailure) {
  // With its only reader closed, the next write to the pipe fails with EPIPE, which stands in for
  // an agent process that has exited.
  read_end_.reset();  // the agent closed its input
  const Error error = orvex::test::expect_error([&] { resolver({"yes", "no"}).expire("origin_process_exited"); });
  EXPECT_TRUE(is_detached_failure(error));
}

TEST_F(ResolverTest, TheUsersDecisionForAGoneAgentIsTheUnhealthySessionFailure) {
  auto broker = std::make_shared<approvals::ApprovalBroker>();
  auto app = std::make_shared<orvex::test::TestApp>();
  orvex::test::CommandHarness commands{approvals::register_commands, app};
  commands.shared().put(broker);
  session::AppPage page(app.get());
  const Decisions decisions = {"yes", "no"};
  // The request is registered with the broker that the commands share, so the page command can
  // find it by the returned id. The session "s1" here must be the one named in the decision sent
  // below.
  const std::string id = broker->request(page, shell_approval_kind("execCommandApproval", {{"command", "ls"}}, decisions),
                                         {"s1", "agent-1"}, std::make_shared<CodexResolver>(decisions, 7, input_));
  read_end_.reset();  // the agent is gone

  const std::string decide = json{{"request", {{"sessionId", "s1"}, {"approvalId", id}, {"decision", "once"}}}}.dump();
  // A failed delivery must not use up the approval. If the first attempt removed it from the
  // broker, the second would fail for an unknown approval and not with the same code and message.
  for (int attempt = 0; attempt < 2; ++attempt) {  // the approval stays pending: the same answer again
    const orvex::test::PageAnswer answer = commands.call("codex_approval_resolve", decide);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code(), "codex_session_unhealthy");
    EXPECT_EQ(answer.message(), "This task's local agent is no longer running. Start a new turn to reconnect.");
    EXPECT_NE(answer.value["detail"].get<std::string>().find("Caused by:"), std::string::npos) << answer.body;
  }
}

}  // namespace
}  // namespace orvex::codex

// Which decision each kind of approval accepts, the page's decision texts, the page-safe
// payloads and the remembered keys.
#include "approvals/approval_kind.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "kinds.h"

namespace orvex::approvals {
namespace {

using nlohmann::json;
using D = ApprovalDecision;
using namespace test_kinds;

// Turns the throw-or-return result of validate_decision into a string a table can compare: the
// Error's message for a refusal, "" when the call returns normally. Only Error is caught, so any
// other exception escapes and fails the calling test.
std::string refusal(const ApprovalKind& kind, const ApprovalDecision& decision) {
  try {
    kind.validate_decision(decision);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// Crosses kinds with decisions. Paid compute refuses a bare "once" and both remembered scopes, so
// a non-zero cap is the one form of approval it takes here. One non-zero limit is enough: {5,
// nullopt} passes, while {} and {0, 0} get the same refusal.
TEST(ApprovalKind, DecisionMatrix) {
  const D once = D::approve(ApprovalScope::once);
  const D session = D::approve(ApprovalScope::session);
  const D workspace = D::approve(ApprovalScope::workspace);
  // A cap holds two optional limits, cost in micros first and rollouts second. This one allows a
  // single rollout and sets no cost limit.
  const D capped = D::approve_with_cap({std::nullopt, 1});
  // Expected for the shell requests built with false, the ones whose payload says alwaysSupported
  // false. The same scopes pass with shell(true).
  const std::string no_remember = "this request does not offer a remembered approval; approve once or reject";
  struct Case {
    ApprovalKind kind;
    D decision;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {shell(false), D::reject(), ""},
      {shell(false), once, ""},
      {shell(false), session, no_remember},
      {shell(false), workspace, no_remember},
      {shell(true), session, ""},
      {shell(true), workspace, ""},
      {shell(true), capped, "shell_command does not support decision approve-with-cap"},
      {compute(), D::reject(), ""},
      {compute(), once, "paid_compute does not support decision once"},
      {compute(), session, "paid_compute approvals cannot be remembered"},
      {compute(), workspace, "paid_compute approvals cannot be remembered"},
      {compute(), capped, ""},
      {compute(), D::approve_with_cap({}), "paid_compute approval requires a non-zero cap"},
      {compute(), D::approve_with_cap({0, 0}), "paid_compute approval requires a non-zero cap"},
      {compute(), D::approve_with_cap({5, std::nullopt}), ""},
      {sidecar(), once, ""},
      {sidecar(), session, ""},
      {sidecar(), workspace, ""},
      {sidecar(), capped, "sidecar_lifecycle does not support decision approve-with-cap"},
      {plugin(false), session, ""},  // plugins accept remembered scopes whatever they offer
      {plugin(false), capped, "plugin_lifecycle does not support decision approve-with-cap"},
      {credential(), once, ""},
      {credential(), D::reject(), ""},
      {credential(), workspace, "credential_access approvals cannot be remembered"},
      {credential(), capped, "credential_access does not support decision approve-with-cap"},
  };
  for (const Case& c : cases) {
    // The rows share this one line, so the kind and the decision's event text are printed to
    // identify a failing row. EXPECT lets the remaining rows run.
    EXPECT_EQ(refusal(c.kind, c.decision), c.refusal) << c.kind.name() << " / " << c.decision.event_value();
  }
}

// Checks page text to decision and decision to event text. The round trip is not an identity:
// "always" is an alias that parses to the session scope and comes back as "always-this-session".
TEST(ApprovalDecision, PageTextsAndEventTexts) {
  struct Case {
    std::string text;
    D decision;
    std::string event;
  } cases[] = {
      {"once", D::approve(ApprovalScope::once), "once"},
      {"reject", D::reject(), "reject"},
      {"always", D::approve(ApprovalScope::session), "always-this-session"},
      {"always-this-session", D::approve(ApprovalScope::session), "always-this-session"},
      {"always-this-workspace", D::approve(ApprovalScope::workspace), "always-this-workspace"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D::from_shell_wire(c.text), c.decision) << c.text;
    EXPECT_EQ(D::from_shell_wire(c.text).event_value(), c.event) << c.text;
  }
  // A capped approval has an event text although from_shell_wire refuses that same text below. The
  // page therefore cannot name a cap by this route.
  EXPECT_EQ(D::approve_with_cap({1, 2}).event_value(), "approve-with-cap");
  // Matching is exact: a change of letter case is refused, and an empty text is an error, not a
  // default.
  for (const char* text : {"Always", "ONCE", "", "approve-with-cap"}) {
    try {
      D::from_shell_wire(text);
      // The message check sits in the catch block, so without this line a text that parsed
      // normally would pass unnoticed.
      ADD_FAILURE() << text << " was accepted";
    } catch (const Error& e) {
      // The refused text is appended unchanged, so for "" the message ends right after the colon
      // and space.
      EXPECT_EQ(e.message(), std::string("unsupported approval decision: ") + text);
    }
  }
}

// Whole objects are compared, so a field that is added, dropped or renamed in a payload fails
// here. Only the first check compares serialized text and so also fixes the key order; comparing
// json objects ignores the order in which keys are listed.
TEST(ApprovalKind, SafePayloadsCopyEveryFieldAndNothingElse) {
  // A sidecar request: exactly five keys, serialized in ascending order.
  EXPECT_EQ(orvex::json::dump_compact(ApprovalKind(sidecar()).safe_payload("approval-1")),
            R"({"action":"start","alwaysSupported":true,"approvalId":"approval-1","kind":"sidecar_lifecycle",)"
            R"("sidecar":"optimizers"})");

  // A scope that is not set appears as null and its key stays. Readers can rely on the key being
  // there.
  EXPECT_EQ(ApprovalKind(shell(false)).safe_payload("a"),
            (json{{"approvalId", "a"}, {"kind", "shell_command"}, {"alwaysSupported", false},
                  {"requestMethod", "item/commandExecution/requestApproval"}, {"detail", "ls"}, {"scope", nullptr}}));

  // Unset values are written in two ways. Inside requestedCap a missing limit is left out, so
  // {nullopt, 5} becomes {"maxRollouts": 5}, while unset top-level fields such as dataset or
  // timeoutSeconds stay as null.
  PaidCompute paid = compute({std::nullopt, 5});
  paid.credential_names = {"OPENROUTER_API_KEY"};
  paid.recipe_id = "gepa.banking77.smoke.v1";
  // 2500000 micros is 2.5 dollars, the same amount as maxCostUsd in the parameters below. The
  // payload keeps each in its own unit and converts neither.
  paid.estimated_cost_usd_micros = 2500000;
  // Nested parameters must come through with their structure intact.
  paid.parameters = {{"limits", {{"maxCostUsd", 2.5}}}};
  EXPECT_EQ(ApprovalKind(paid).safe_payload("p"),
            (json{{"approvalId", "p"},
                  {"kind", "paid_compute"},
                  {"alwaysSupported", false},
                  {"operation", "optimizer.recipe.start"},
                  {"parameters", {{"limits", {{"maxCostUsd", 2.5}}}}},
                  {"estimatedCostUsdMicros", 2500000},
                  {"requestedCap", {{"maxRollouts", 5}}},
                  {"requestingAgent", "Forgeway operator"},
                  {"recipeId", "gepa.banking77.smoke.v1"},
                  {"dataset", nullptr},
                  {"proposerModel", nullptr},
                  {"evaluatorModel", nullptr},
                  {"timeoutSeconds", nullptr},
                  {"credentialNames", {"OPENROUTER_API_KEY"}},
                  {"preparationDigest", nullptr}}));

  PluginLifecycle change = plugin(true);
  // Setting one optional field shows both outcomes in a single payload: downloadSizeBytes becomes
  // a number, while version, digest and networkHost stay null.
  change.download_size_bytes = 1024;
  EXPECT_EQ(ApprovalKind(change).safe_payload("g"),
            (json{{"approvalId", "g"}, {"kind", "plugin_lifecycle"}, {"alwaysSupported", true}, {"pluginId", "optimizers"},
                  {"action", "install"}, {"version", nullptr}, {"publisher", "maker"}, {"digest", nullptr},
                  {"downloadSizeBytes", 1024}, {"networkHost", nullptr}, {"serviceEffect", "restart"},
                  {"activeRuns", 0}, {"retention", "keep"}}));

  // alwaysSupported is false here, in line with the matrix, where a workspace approval of this
  // kind is refused as one that cannot be remembered.
  EXPECT_EQ(ApprovalKind(credential()).safe_payload("c"),
            (json{{"approvalId", "c"}, {"kind", "credential_access"}, {"alwaysSupported", false},
                  {"provider", "openrouter"}, {"purpose", "run bounded optimizer recipe r"}}));
}

// The key joins the sidecar and the action, so "start" and "stop" are remembered separately.
// Plugin and shell requests may accept a session approval and still have no key, which leaves
// nothing to store the decision under.
TEST(ApprovalKind, OnlySidecarActionsHaveARememberedKey) {
  EXPECT_EQ(ApprovalKind(sidecar("stop")).remembered_key(), "sidecar:optimizers:stop");
  EXPECT_EQ(ApprovalKind(plugin(true)).remembered_key(), std::nullopt);
  EXPECT_EQ(ApprovalKind(shell(true)).remembered_key(), std::nullopt);
}

}  // namespace
}  // namespace orvex::approvals

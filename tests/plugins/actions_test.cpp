// Plugin operations through PluginService::manage: the reading operations, and the actions with
// their safety checks, approvals (by policy, by the user, rejected, timed out), effects on the
// registry and the optimizer manager, and the receipts they leave.
#include <gtest/gtest.h>

#include <future>

#include "core/json.h"
#include "fixture.h"
#include "plugins/policy.h"
#include "support/errors.h"

namespace orvex::plugins {
namespace {

using nlohmann::json;
using test::error_message;

// Helpers for driving plugin operations from the test thread or from a second one. A call that has
// to ask the user blocks its thread until a decision, an expiry or the timeout, so tests that
// answer a request start the call with manage_later and play the user themselves.
class Actions : public test_support::PluginTest {
 protected:
  // Without a session argument the call belongs to no conversation, so it can succeed only where
  // nobody has to be asked.
  json manage(const std::string& operation, json arguments = json::object(),
              std::optional<std::string> session = std::nullopt) {
    return service().manage(operation, arguments, session);
  }
  /// Runs manage on another thread, as a second caller would.
  std::future<json> manage_later(std::string operation, std::optional<std::string> session,
                                 std::chrono::milliseconds wait = kApprovalWait) {
    // The launch policy forces a real thread; a deferred call would not run until get() and the
    // request being waited for would not appear. Operation, session and wait are captured by copy
    // because the parameters are gone once this returns. The fixture is captured by pointer, which
    // holds because the destructor of a future from std::async blocks until its call ends.
    return std::async(std::launch::async, [this, operation, session, wait] {
      return service(wait).manage(operation, json::object(), session);
    });
  }
  // Folds both endings into one string: the dumped JSON on success, or the message behind "error:
  // ". It consumes the future, so call it once per call. Passing an error text on to json::parse
  // throws, which fails the test.
  static std::string outcome(std::future<json>& call) {
    try {
      return call.get().dump();
    } catch (const Error& e) {
      return "error: " + e.message();
    }
  }
  // Loads the registry anew, so the count is of recorded receipts and not of answers given to
  // callers.
  std::size_t receipts() const { return registry.load().receipts.size(); }
};

TEST_F(Actions, ReadingOperations) {
  // A null plugin_id is accepted like a missing one and selects the built-in plugin.
  json status = manage("status", {{"plugin_id", nullptr}});
  EXPECT_EQ(status["pluginId"], "optimizers");
  EXPECT_EQ(status["phase"], "not_installed");
  // The list wraps the very same status object in a one-element array, so the two readings must
  // agree field for field.
  EXPECT_EQ(manage("list"), json({{"plugins", {status}}}));

  // The plugin id is checked before the operation; the operation before anything runs.
  EXPECT_EQ(error_message([&] { manage("frobnicate", {{"plugin_id", "other"}}); }), "unknown plugin_id `other`");
  // Operation names are matched with their case.
  EXPECT_EQ(error_message([&] { manage("Status"); }), "unknown plugin operation `Status`");
  // An unknown argument is refused by name even for an operation that only reads.
  EXPECT_EQ(error_message([&] { manage("status", {{"url", "http://x"}}); }), "plugin arguments reject `url`");
  EXPECT_EQ(error_message([&] { manage("status", "optimizers"); }), "plugin arguments must be an object");
  // A plugin id that is not text counts as the built-in one.
  EXPECT_EQ(manage("status", {{"plugin_id", 5}})["pluginId"], "optimizers");
}

TEST_F(Actions, CapabilitiesNeedAnInstalledRuntime) {
  // Keeps the error itself rather than its text, because the typed PluginNotReady has to be found
  // in it.
  std::optional<Error> refused = test::error_from([&] { manage("capabilities"); });
  ASSERT_TRUE(refused);
  // Must stop the test when the detail is absent, since the next line dereferences the pointer.
  ASSERT_NE(find_plugin_not_ready(*refused), nullptr);
  EXPECT_EQ(*find_plugin_not_ready(*refused), PluginNotReady("not_installed", "install"));

  // The service is installed but stopped: being installed is enough to read capabilities, it need
  // not be running.
  manager->sidecar = {"stopped", std::nullopt, "0.2.14"};
  manager->capabilities = {{"algorithms", {"gepa"}}, {"digest", "sha256:c"}};
  EXPECT_EQ(manage("capabilities"), manager->capabilities);
}

TEST_F(Actions, EnableUnderOnRequestIsGrantedByPolicyAndRecorded) {
  set_policy("on-request");
  // Start from disabled, so that the enabled state checked below can only come from the action.
  registry.set_enabled(false);
  json receipt = manage("enable", {{"plugin_id", "optimizers"}, {"version", nullptr}}, "s1");

  EXPECT_EQ(receipt["result"], "ok");
  EXPECT_EQ(receipt["action"], "enable");
  EXPECT_EQ(receipt["schemaVersion"], "orvex.plugin-action-receipt.v1");
  EXPECT_TRUE(receipt["receiptId"].get<std::string>().starts_with("plugin_action_"));
  // The prefix "plugin_action_" has 14 characters and 32 more follow it, 46 in total.
  EXPECT_EQ(receipt["receiptId"].get<std::string>().size(), 14u + 32u);
  EXPECT_TRUE(receipt["approvalReceiptId"].get<std::string>().starts_with("approval-auto-"));
  EXPECT_EQ(receipt["retainedData"], "Does not start, stop, install, or delete the optimizer service or retained data.");
  EXPECT_EQ(receipt["version"], "0.2.14");  // nothing installed: the catalog entry's version
  // The digest key is left out altogether rather than written as null; the install test below
  // shows it present.
  EXPECT_FALSE(receipt.contains("digest"));
  EXPECT_EQ(receipt["status"]["enabled"], true);
  EXPECT_TRUE(registry.is_enabled());

  // The file holds exactly the state with this receipt, in its pretty form.
  RegistryState expected;
  // The expected state starts from the defaults, so any other field the action changed would show
  // up in the text comparison.
  expected.last_action_receipt_id = receipt["receiptId"].get<std::string>();
  // Reading the answered receipt back through the spec ties the two together: what the caller got
  // must encode to the same text as what was stored.
  expected.receipts.push_back(receipt_spec().read(receipt));
  EXPECT_EQ(file_text(), encode_registry(expected));
  EXPECT_TRUE(file_text()->starts_with("{\n  \"pluginId\": \"optimizers\",\n  \"enabled\": true,\n"
                                       "  \"releaseChannel\": \"official\",\n  \"lastActionReceiptId\": \"plugin_action_"));
  EXPECT_NE(file_text()->find("\n  \"receipts\": [\n    {\n      \"schemaVersion\": "), std::string::npos);

  std::vector<storage::AppEvent> granted = approval_events("approval.granted");
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].session_id, "s1");
  // The receipt and the event carry the same approval id, which is how an action is traced to the
  // grant that allowed it.
  EXPECT_EQ(granted[0].payload["approvalId"], receipt["approvalReceiptId"]);
  EXPECT_EQ(granted[0].payload["decision"], "always-this-session");
  EXPECT_EQ(granted[0].payload["approvalPolicy"], "on-request");
  EXPECT_EQ(granted[0].payload["policyAuto"], true);
}

TEST_F(Actions, WithoutASessionTheUserCannotBeAskedAndNothingChanges) {
  set_policy("untrusted");
  for (const char* action : {"enable", "disable", "install", "update", "start", "stop", "remove"}) {
    // A session of nothing but whitespace counts as no session, so seven actions with two sessions
    // each give fourteen refusals.
    for (std::optional<std::string> session : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
      EXPECT_EQ(error_message([&] { manage(action, json::object(), session); }),
                "plugin mutations require a session to request approval")
          << action;
    }
  }
  // There is no registry file at all: the refusal comes before a receipt is written, a request is
  // raised or the manager is touched.
  EXPECT_FALSE(file_text());
  EXPECT_TRUE(approval_events("approval.requested").empty());
  EXPECT_TRUE(manager->effects().empty());
}

TEST_F(Actions, ActiveRunsRefuseStopAndRemoveAndMakeStartAsk) {
  set_policy("on-request");
  manager->sidecar = {"ready", std::nullopt, "0.2.14"};
  manager->active_runs = {"r1", "r2"};
  // The policy is not consulted for this: active runs refuse the action outright, and the checks
  // below show that neither a request nor a receipt results.
  EXPECT_EQ(error_message([&] { manage("stop", json::object(), "s1"); }),
            "refusing to stop Optimizers while 2 run(s) are active");
  EXPECT_EQ(error_message([&] { manage("remove", json::object(), "s1"); }),
            "refusing to remove Optimizers while 2 run(s) are active");
  EXPECT_FALSE(file_text());
  EXPECT_TRUE(approval_events("approval.requested").empty());

  manager->active_runs = {"r1"};
  // Unlike stop and remove, start is still possible with an active run, but "on-request" no longer
  // grants it by itself and the user has to decide.
  auto start = manage_later("start", "s1");
  std::string id = wait_for_request();
  EXPECT_EQ(approval_events("approval.requested")[0].payload["activeRuns"], 1);
  decide("s1", id, "once");
  // For a user's decision the receipt names the request's own id, where a grant by policy has an
  // "approval-auto-" id.
  EXPECT_EQ(json::parse(outcome(start))["approvalReceiptId"], id);
  EXPECT_EQ(manager->effects(), std::vector<std::string>{"start"});
}

TEST_F(Actions, TheUserApprovesAnInstallThatRunsItsPhases) {
  set_policy("untrusted");
  auto install = manage_later("install", "  s1  ");
  std::string id = wait_for_request();
  // Reading the event here is sound because the install is blocked on the decision, so the request
  // must already exist and nothing later has run.
  const storage::AppEvent requested = approval_events("approval.requested")[0];
  EXPECT_EQ(requested.session_id, "s1");  // the reference is trimmed
  EXPECT_EQ(requested.payload["networkHost"], "pypi.org");
  EXPECT_EQ(requested.payload["downloadSizeBytes"], 12'000'000);
  decide("s1", id, "once");

  json receipt = json::parse(outcome(install));
  EXPECT_EQ(receipt["result"], "ok");
  EXPECT_EQ(receipt["approvalReceiptId"], id);
  EXPECT_EQ(receipt["version"], "0.2.14");
  EXPECT_EQ(receipt["digest"], "sha256:abc");
  EXPECT_EQ(receipt["status"]["installedVersion"], "0.2.14");
  EXPECT_EQ(receipt["status"]["phase"], "installed");
  // The order matters as well as the contents: the offline check runs after the install and before
  // the installed phase is announced.
  EXPECT_EQ(manager->effects(), (std::vector<std::string>{"phase downloading: Downloading optimizer distribution\u2026",
                                                          "install 0.2.14",
                                                          "phase verifying: Verifying digest, signature, and offline "
                                                          "runtime\u2026",
                                                          "offline 0.2.14",
                                                          "phase installed: Optimizer distribution installed"}));
  // Compared as times rather than as text, and equal values pass because a fast action may start
  // and finish at the same instant.
  EXPECT_LE(time::parse_rfc3339(receipt["startedAt"].get<std::string>()),
            time::parse_rfc3339(receipt["finishedAt"].get<std::string>()));
}

TEST_F(Actions, ARejectionIsAnsweredButNotRecorded) {
  set_policy("untrusted");
  registry.set_release_channel("official");
  auto remove = manage_later("remove", "s1");
  std::string id = wait_for_request();
  decide("s1", id, "reject");
  // Whole-object equality also proves what is missing: a rejection has no receiptId, no status and
  // no times.
  EXPECT_EQ(json::parse(outcome(remove)), json({{"action", "remove"},
                                                {"approvalReceiptId", id},
                                                {"pluginId", "optimizers"},
                                                {"result", "approval_rejected"},
                                                {"schemaVersion", "orvex.plugin-action-receipt.v1"}}));
  EXPECT_EQ(registry.load().last_action_receipt_id, std::nullopt);
  EXPECT_EQ(receipts(), 0u);
  EXPECT_TRUE(manager->effects().empty());
}

TEST_F(Actions, ATimedOutApprovalExpiresOnlyItself) {
  set_policy("untrusted");
  // Another approval of the same conversation and origin waits at the same time.
  auto patient = std::async(std::launch::async, [this] {
    // Calls authorize directly, which does not hold back other actions on the plugin; through
    // manage, the install below would have to wait its turn instead of asking.
    return service().authorize(policy::plugin_kind("start", PluginRegistry::catalog_entry(std::nullopt), 0,
                                                   std::nullopt, "kept"),
                               std::string("s1"), 0);
  });
  // Waiting here fixes the order, so that the first request is known to be the patient one before
  // the second is raised.
  std::string patient_id = wait_for_request(0);

  // The 50 ms replace the default approval wait for this call only, so it gives up while the other
  // is still waiting.
  auto hasty = manage_later("install", "s1", std::chrono::milliseconds(50));
  EXPECT_EQ(outcome(hasty), "error: plugin approval timed out");
  std::vector<storage::AppEvent> expired = approval_events("approval.expired");
  ASSERT_EQ(expired.size(), 1u);
  // Both requests share the session, so expiry has to go by approval id and not by conversation.
  EXPECT_NE(expired[0].payload["approvalId"], patient_id);
  EXPECT_EQ(expired[0].payload["reason"], "approval_timed_out");
  EXPECT_EQ(expired[0].session_id, "s1");
  EXPECT_EQ(receipts(), 0u);

  EXPECT_TRUE(broker->is_pending(patient_id));
  // The surviving request can still be answered, and its waiter gets that answer.
  decide("s1", patient_id, "once");
  PluginService::Authorization granted = patient.get();
  EXPECT_EQ(granted.approval_receipt_id, patient_id);
  EXPECT_FALSE(granted.rejected);
}

TEST_F(Actions, AnApprovalThatExpiresOrLosesItsWaiterEndsTheAction) {
  set_policy("untrusted");
  auto expiring = manage_later("start", "s1");
  // The request must be pending before the session is expired, otherwise there would be nothing
  // for the expiry to end.
  wait_for_request(0);
  broker->expire_session(page, "s1", "origin_turn_ended");
  // The reason given to expire_session reaches the caller in the message, which sets this apart
  // from a timeout.
  EXPECT_EQ(outcome(expiring), "error: plugin approval expired: origin_turn_ended");
  EXPECT_EQ(receipts(), 0u);
  EXPECT_TRUE(manager->effects().empty());
}

TEST_F(Actions, PaidComputeUnderNeverNeedsANonZeroCap) {
  set_policy("never");
  // Both limits are zero here: no rollouts and no cost.
  approvals::ApprovalKind uncapped = policy::compute_kind("gepa.banking77.smoke.v1", "d", 0, "m", 300, 0.0);
  EXPECT_EQ(error_message([&] { service().authorize(uncapped, std::string("s1"), 0); }),
            "paid_compute approval requires a non-zero cap");
  EXPECT_TRUE(approval_events("approval.granted").empty());

  approvals::ApprovalKind capped = policy::compute_kind("gepa.banking77.smoke.v1", "d", 10, "m", 300, 0.5);
  // No session is needed when the policy decides alone; the event is then filed under
  // "policy-auto" in place of a session id.
  PluginService::Authorization granted = service().authorize(capped, std::nullopt, 0);
  EXPECT_TRUE(granted.approval_receipt_id.starts_with("approval-auto-"));
  EXPECT_EQ(approval_events("approval.granted")[0].session_id, "policy-auto");
  // The cost cap is stored in millionths of a dollar: 0.5 becomes 500000.
  EXPECT_EQ(approval_events("approval.granted")[0].payload["cap"], json({{"maxCostUsdMicros", 500000}, {"maxRollouts", 10}}));
}

TEST_F(Actions, FailedActionsAreRecordedWithARedactedError) {
  // Under this policy the actions are granted without asking, so each case runs on the test thread
  // straight to its failure.
  set_policy("never");
  struct Case {
    std::string action;
    std::function<void()> arrange;
    // The message the caller receives, unredacted, next to the one that is written to the receipt.
    std::string thrown;
    std::string recorded;
    std::vector<std::string> effects;
  } cases[] = {
      {"install", [&] { manager->offline_runtime = false; }, "installed optimizer distribution cannot start offline",
       "installed optimizer distribution cannot start offline",
       {"phase downloading: Downloading optimizer distribution\u2026", "install 0.2.14",
        "phase verifying: Verifying digest, signature, and offline runtime\u2026", "offline 0.2.14",
        "phase error: Installed distribution is missing an offline runtime"}},
      {"update", [&] { manager->install_error = "fetch http://127.0.0.1:8123/wheel with Bearer t0k failed"; },
       "fetch http://127.0.0.1:8123/wheel with Bearer t0k failed", "fetch [redacted] with [redacted] failed",
       {"phase downloading: Downloading optimizer distribution\u2026", "install 0.2.14",
        "phase error: fetch [redacted] with [redacted] failed"}},
      {"start", [&] { manager->start_error = "Optimizer sidecar is not installed"; },
       "Optimizer sidecar is not installed", "Optimizer sidecar is not installed", {"start"}},
  };
  std::size_t n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.action);
    // A fresh manager gives each case an empty effect list and no leftover failure. The registry
    // is kept, so receipts add up over the cases: 1, 2, 3.
    manager = std::make_shared<test_support::FakeOptimizerManager>();
    // Must follow the replacement: the lambdas look up the manager when they run, so arranging
    // earlier would set the failure on the discarded one.
    c.arrange();
    EXPECT_EQ(error_message([&] { manage(c.action, json::object(), "s1"); }), c.thrown);
    RegistryState state = registry.load();
    ASSERT_EQ(state.receipts.size(), ++n);
    const PluginActionReceipt& receipt = state.receipts.back();
    EXPECT_EQ(receipt.result, "error");
    // In the update case the address and the bearer token are both replaced by "[redacted]" here,
    // while the thrown message keeps them.
    EXPECT_EQ(receipt.error, c.recorded);
    // A failed action becomes the last action just as a successful one does.
    EXPECT_EQ(state.last_action_receipt_id, receipt.receipt_id);
    EXPECT_EQ(manager->effects(), c.effects);
  }
}

TEST_F(Actions, VersionsSelectTheirCatalogEntry) {
  set_policy("never");
  // An explicit version installs its own entry whatever channel is selected.
  json updated = manage("update", {{"version", "0.2.9.dev20260814"}}, "s1");
  EXPECT_EQ(updated["version"], "0.2.9.dev20260814");
  // Index 1, because the downloading phase is the first effect of an update.
  EXPECT_EQ(manager->effects()[1], "install 0.2.9.dev20260814");
  EXPECT_EQ(error_message([&] { manage("install", {{"version", "0.2.15"}}, "s1"); }),
            "unknown optimizer catalog version `0.2.15`");

  // Removing the only installed version leaves no installed version: the receipt names the
  // catalog entry's.
  json removed = manage("remove", {{"version", "0.2.9.dev20260814"}}, "s1");
  EXPECT_EQ(removed["result"], "ok");
  EXPECT_EQ(removed["version"], "0.2.9.dev20260814");
  // The key is absent rather than null once nothing is installed.
  EXPECT_FALSE(removed["status"].contains("installedVersion"));
  EXPECT_EQ(manager->effects().back(), "uninstall 0.2.9.dev20260814");
}

TEST_F(Actions, ARecordingFailureFailsTheActionButKeepsItsEffect) {
  set_policy("never");
  std::filesystem::create_directories(roots.root());
  // A plain file where the registry's folder belongs makes creating that folder fail, so the state
  // cannot be written while the manager still works.
  write_file_atomic(roots.root() / "plugins", "not a folder");
  std::string chain = test::error_chain([&] { manage("start", json::object(), "s1"); });
  EXPECT_TRUE(chain.starts_with("create plugin registry directory")) << chain;
  // Recording comes after the action, so the service has started by the time the error is thrown,
  // and it is not rolled back.
  EXPECT_EQ(manager->effects(), std::vector<std::string>{"start"});
  EXPECT_EQ(manager->sidecar.phase, "ready");

  // When the action failed too, the recording's failure is answered and the action's is reported.
  manager->stop_error = "stop timed out";
  ::testing::internal::CaptureStderr();
  chain = test::error_chain([&] { manage("stop", json::object(), "s1"); });
  std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(chain.starts_with("create plugin registry directory")) << chain;
  // Exact equality means this one line is the whole output: the action's own error would otherwise
  // be lost, as the caller gets only the recording's.
  EXPECT_EQ(reported, "orvex-desktop: plugin stop failed: stop timed out\n");
}

TEST_F(Actions, ActionsOnOnePluginRunOneAfterAnother) {
  set_policy("untrusted");
  auto first = manage_later("start", "s1");
  std::string first_id = wait_for_request(0);
  // The second action waits for the first to finish before it checks anything or asks.
  auto second = manage_later("stop", "s1");
  // Gives the second call ample time to raise a request if it were not held back; the check that
  // follows is for something that must not happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(approval_events("approval.requested").size(), 1u);
  // A zero wait only polls the future, showing the second call still unfinished without blocking
  // on it.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  decide("s1", first_id, "once");
  EXPECT_EQ(json::parse(outcome(first))["result"], "ok");
  // Index 1 is the second request, which can appear only after the first action has finished.
  std::string second_id = wait_for_request(1);
  // It saw the first action's effect when it checked: stopping a ready service.
  EXPECT_EQ(approval_events("approval.requested")[1].payload["serviceEffect"],
            "Stop the idle optimizer service; retain runs and visuals");
  decide("s1", second_id, "once");
  json stopped = json::parse(outcome(second));
  EXPECT_EQ(stopped["status"]["service"]["phase"], "stopped");
  RegistryState state = registry.load();
  ASSERT_EQ(state.receipts.size(), 2u);
  EXPECT_EQ(state.receipts[0].action, "start");
  EXPECT_EQ(state.receipts[1].action, "stop");
  // The second receipt's start time is taken after its turn came, not when the call was made, so
  // the recorded spans do not overlap.
  EXPECT_LE(time::parse_rfc3339(state.receipts[0].finished_at), time::parse_rfc3339(state.receipts[1].started_at));
}

}  // namespace
}  // namespace orvex::plugins

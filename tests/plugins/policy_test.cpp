// The approval policy of plugin actions and paid recipe starts: the requests they become, the
// decisions each approval policy takes without asking, and the check of an operation's arguments.
#include "plugins/policy.h"

#include <gtest/gtest.h>

#include <limits>

#include "plugins/service.h"
#include "support/errors.h"

namespace orvex::plugins {
namespace {

using approvals::ApprovalDecision;
using approvals::ApprovalKind;
using approvals::ApprovalScope;
using approvals::PaidCompute;
using approvals::PluginLifecycle;
using test::error_message;

// Checks the approval rules mostly as tables of inputs and expected results. The catalog's default
// entry feeds lifecycle(), whose plugin requests are first checked field by field and later handed
// to auto_decision together with paid compute requests from compute_kind. The last two tests turn
// to helpers of the service: the key check on an operation's arguments and the folding of flag,
// runtime phase and installation into one phase.
const CatalogEntry kOfficial = PluginRegistry::catalog_entry(std::nullopt);

// Returns a copy because as<>() points into `kind`, which ends with this function. The digest and
// retention texts are fixed so that the tests can see them passed through unchanged.
PluginLifecycle lifecycle(const std::string& action, std::uint32_t runs = 0) {
  ApprovalKind kind = policy::plugin_kind(action, kOfficial, runs, std::string("sha256:d"), "kept");
  return *kind.as<PluginLifecycle>();
}

// The run count changes the description only for stop: with 0 runs it is the idle text and
// always_supported, with 3 it is the warning text and not. Enable with 4 runs keeps its usual
// text. Action names are matched with their case, so "Start" falls to the general text and loses
// always_supported.
TEST(PluginKind, DescribesEachActionForTheUser) {
  struct Case {
    std::string action;
    std::uint32_t runs;
    std::string effect;
    bool always;
    bool download;
  } cases[] = {
      {"enable", 4, "Enable Optimizers navigation and new-session MCP advertisement", true, false},
      {"disable", 0,
       "Disable Optimizers navigation and new-session MCP advertisement; running service is left unchanged", true,
       false},
      {"install", 0, "Download, verify, and materialize an offline-startable optimizer distribution", true, true},
      {"update", 0, "Download, verify, and materialize an offline-startable optimizer distribution", true, true},
      {"start", 0, "Start the installed optimizer service", true, false},
      {"stop", 0, "Stop the idle optimizer service; retain runs and visuals", true, false},
      {"stop", 3, "Stop the optimizer service while jobs are active; product safety may refuse", false, false},
      {"remove", 0, "Remove the installed optimizer runtime; retained runs and visuals are kept", false, false},
      {"Start", 0, "Mutate the Optimizers product plugin", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + std::to_string(c.runs));
    PluginLifecycle kind = lifecycle(c.action, c.runs);
    EXPECT_EQ(kind.service_effect, c.effect);
    EXPECT_EQ(kind.always_supported, c.always);
    EXPECT_EQ(kind.active_runs, c.runs);
    EXPECT_EQ(kind.plugin_id, "optimizers");
    EXPECT_EQ(kind.version, "0.2.14");
    EXPECT_EQ(kind.publisher, "Orvex Laboratories");
    EXPECT_EQ(kind.digest, "sha256:d");
    EXPECT_EQ(kind.retention, "kept");
    // Size and host are filled in for install and update alone; the other actions fetch nothing
    // and must leave both empty, not zero or blank.
    EXPECT_EQ(kind.download_size_bytes, c.download ? std::optional<std::uint64_t>(12'000'000) : std::nullopt);
    EXPECT_EQ(kind.network_host, c.download ? std::optional<std::string>("pypi.org") : std::nullopt);
  }
}

TEST(ComputeKind, DescribesAPaidRecipeStart) {
  ApprovalKind kind = policy::compute_kind("gepa.craftax.smoke.v1", "sha256:p", 40, "gpt-x", 300, 2.5);
  const PaidCompute& compute = *kind.as<PaidCompute>();
  EXPECT_EQ(compute.operation, "gepa.craftax.smoke.v1");
  EXPECT_EQ(compute.parameters, (nlohmann::json{{"preparationDigest", "sha256:p"}, {"recipeId", "gepa.craftax.smoke.v1"}}));
  // 2.5 dollars times 1,000,000 gives 2,500,000 micro-dollars. The same amount is both the
  // estimate and the cost part of the cap, whose other part is the 40 passed in.
  EXPECT_EQ(compute.estimated_cost_usd_micros, 2'500'000u);
  EXPECT_EQ(compute.requested_cap, (approvals::PaidComputeCap{2'500'000, 40}));
  EXPECT_EQ(compute.requesting_agent, "agent");
  EXPECT_EQ(compute.dataset, "craftax");
  EXPECT_EQ(compute.evaluator_model, "craftax_gpt_4_1_nano");
  EXPECT_EQ(compute.proposer_model, "gpt-x");
  EXPECT_EQ(compute.timeout_seconds, 300u);
  EXPECT_EQ(compute.credential_names, std::vector<std::string>{"OPENAI_API_KEY"});
  EXPECT_EQ(compute.preparation_digest, "sha256:p");
  EXPECT_EQ(compute.recipe_id, "gepa.craftax.smoke.v1");

  // The recipe id is compared as a whole: a v2 of the craftax recipe, or an empty id, gets the
  // banking77 values. The cost of -1.0 shows that a negative estimate becomes a cap of 0 and does
  // not wrap to a huge unsigned number.
  for (const char* other : {"gepa.craftax.smoke.v2", "gepa.banking77.luna.v1", ""}) {
    const PaidCompute banking = *policy::compute_kind(other, "d", 1, "m", 1, -1.0).as<PaidCompute>();
    EXPECT_EQ(banking.dataset, "banking77") << other;
    EXPECT_EQ(banking.evaluator_model, "banking77_candidate") << other;
    EXPECT_EQ(banking.requested_cap.max_cost_usd_micros, 0u) << other;
  }
}

// Halves round up: 0.0000025 dollars is 2.5 micro-dollars and gives 3, 0.0000005 gives 1, and
// 0.0000004 gives 0. Negative amounts and NaN give 0, and 1e300 gives the largest uint64. The
// range must be settled before the conversion, since casting a double that does not fit an integer
// is undefined in C++.
TEST(ComputeKind, DollarsBecomeMicroDollarsRoundedAndSaturated) {
  const std::pair<double, std::uint64_t> cases[] = {
      {0.25, 250'000},
      {0.0000025, 3},
      {0.0000005, 1},
      {0.0000004, 0},
      {-3.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [usd, micros] : cases) EXPECT_EQ(policy::usd_to_micros(usd), micros) << usd;
}

TEST(AutoDecision, EachPolicyGrantsWhatItMaySafelyGrant) {
  // An empty result means that the policy does not decide and the user has to be asked.
  const std::optional<ApprovalDecision> ask;
  const auto session = ApprovalDecision::approve(ApprovalScope::session);
  const auto once = ApprovalDecision::approve(ApprovalScope::once);
  ApprovalKind compute = policy::compute_kind("r", "d", 7, "m", 1, 1.0);
  // A granted compute request carries its own cap: 1.0 dollar becomes 1,000,000 and the 7 is taken
  // over.
  const auto capped = ApprovalDecision::approve_with_cap({1'000'000, 7});
  approvals::SidecarLifecycle sidecar{"optimizers", "start"};
  // Under never each request here is granted, but remove only once. Under on-request, enable and
  // disable pass even with 3 runs, while start, stop and the sidecar start pass only with 0 runs.
  // Install, update, remove and compute are asked for even when nothing runs.
  struct Case {
    std::string policy;
    ApprovalKind kind;
    std::uint32_t runs;
    std::optional<ApprovalDecision> expected;
  } cases[] = {
      {"never", compute, 0, capped},
      {"never", lifecycle("remove"), 0, once},
      {"never", lifecycle("install"), 2, session},
      {"on-request", lifecycle("enable"), 3, session},
      {"on-request", lifecycle("disable"), 3, session},
      {"on-request", lifecycle("start"), 0, session},
      {"on-request", lifecycle("stop", 0), 0, session},
      {"on-request", lifecycle("start"), 1, ask},
      {"on-request", lifecycle("stop", 1), 1, ask},
      {"on-request", lifecycle("install"), 0, ask},
      {"on-request", lifecycle("update"), 0, ask},
      {"on-request", lifecycle("remove"), 0, ask},
      {"on-request", compute, 0, ask},
      {"on-request", sidecar, 0, session},
      {"on-request", sidecar, 2, ask},
      {"untrusted", lifecycle("enable"), 0, ask},
      {"untrusted", compute, 0, ask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + " " + std::string(c.kind.name()) + " runs " + std::to_string(c.runs));
    EXPECT_EQ(policy::auto_decision(c.policy, c.kind, c.runs), c.expected);
  }
  // Policy names must match exactly. An unknown one throws, even for an enable that on-request
  // would grant, and does not fall back to asking.
  for (const char* policy : {"On-Request", "", "always"}) {
    EXPECT_EQ(error_message([&] { policy::auto_decision(policy, lifecycle("enable"), 0); }),
              "unsupported approval policy `" + std::string(policy) + "`");
  }
}

TEST(ValidatePluginArguments, AcceptsOnlyTheFourKeys) {
  EXPECT_EQ(error_message([] { service::validate_plugin_arguments(nlohmann::json::object()); }), test::kNoError);
  EXPECT_EQ(error_message([] {
              // Only the key names are checked here, not the values: a null version and a number
              // as sessionRef both pass.
              service::validate_plugin_arguments(
                  {{"plugin_id", "optimizers"}, {"version", nullptr}, {"session_id", "s1"}, {"sessionRef", 3}});
            }),
            test::kNoError);
  EXPECT_EQ(error_message([] { service::validate_plugin_arguments(nlohmann::json::array({1})); }),
            "plugin arguments must be an object");
  // The first offending key in ascending order.
  EXPECT_EQ(error_message([] { service::validate_plugin_arguments({{"zeta", 1}, {"path", "/etc"}, {"url", "x"}}); }),
            "plugin arguments reject `path`");
}

TEST(MapPhase, FoldsTheEnabledFlagIntoTheRuntimePhase) {
  // A "ready" runtime is reported as ready even when the plugin is disabled; the other disabled
  // rows give "disabled". When enabled, "unknown" is replaced according to `installed`, and an
  // empty phase is replaced only when nothing is installed, so {true, "", true} stays empty. Other
  // phases pass through, including "Unknown" with a capital.
  struct Case {
    bool enabled;
    std::string runtime;
    bool installed;
    std::string expected;
  } cases[] = {
      {false, "ready", false, "ready"},     {false, "stopped", true, "disabled"}, {false, "", false, "disabled"},
      {true, "unknown", true, "installed"}, {true, "unknown", false, "not_installed"},
      {true, "", false, "not_installed"},   {true, "", true, ""},                 {true, "starting", true, "starting"},
      {true, "Unknown", false, "Unknown"},  {true, "error", true, "error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::map_phase(c.enabled, c.runtime, c.installed), c.expected)
        << c.enabled << " " << c.runtime << " " << c.installed;
  }
}

}  // namespace
}  // namespace orvex::plugins

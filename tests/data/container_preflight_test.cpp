// The rollout preflight: the refusal table in its order, freshness bounds, policy matching and
// the JSON bodies of refusals.
#include "data/container_preflight.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvex::data {
namespace {

using Json = nlohmann::json;

const time::Instant kNow = time::parse_rfc3339("2025-03-01T10:00:00Z");
const std::string kMinuteAgo = "2025-03-01T09:59:00+00:00";

const std::string kNotReady =
    "Start or repair the registered pool at this URL, then call container_probe. Do not switch to another port, a "
    "raw engine, or archived evidence.";

// A ready container whose capability record (probed a minute ago) has these states and policies.
ContainerDeployment container_with(const std::map<std::string, std::string>& operations,
                                   const std::string& source = "info", const Json& policy_refs = Json::array()) {
  ContainerDeployment c;
  c.id = "ctr_1";
  c.name = "n";
  c.location = "local";
  c.status = "ready";
  c.base_url = "http://127.0.0.1:9";
  c.health = {{"ok", true}, {"status", 200}, {"payload", Json::object()}};
  Json capabilities = ContainerCapabilities::empty();
  for (const auto& [name, state] : operations) capabilities["operations"][name] = state;
  capabilities["source"] = source;
  capabilities["observed_at"] = kMinuteAgo;
  capabilities["policy_refs"] = policy_refs;
  c.metadata = {{"healthCheckedAt", kMinuteAgo}, {"capabilities", capabilities}};
  return c;
}

std::map<std::string, std::string> five(const std::string& state) {
  return {{"rollouts.prepare", state},
          {"rollouts.start_prepared", state},
          {"rollouts.get", state},
          {"rollouts.poll", state},
          {"reward.get", state}};
}

// The refusal's JSON body, "passed", or the plain error's message.
Json outcome(const ContainerDeployment& c, const Json& body = Json::object(), time::Instant now = kNow) {
  try {
    preflight_prepare_request(c, body, now);
    return "passed";
  } catch (const Error& e) {
    if (const ContainerPreflightError* refusal = preflight_refusal(e)) {
      EXPECT_EQ(e.message(), json::dump_compact(refusal->to_json()));
      return Json::parse(json::dump_compact(refusal->to_json()));
    }
    return e.message();
  }
}

TEST(Preflight, RefusesRecordsThatAreNotReady) {
  ContainerDeployment blank = container_with(five("supported"));
  blank.base_url = "   ";
  blank.status = "down";
  Json refused = outcome(blank);
  EXPECT_EQ(refused["code"], "container_unhealthy");
  EXPECT_EQ(refused["retryable"], false);
  EXPECT_EQ(refused["base_url"], "   ");
  EXPECT_EQ(refused["remediation"],
            "This record has no base URL. Re-register the container with an explicit URL supplied by the user or "
            "workspace.");

  ContainerDeployment none = blank;
  none.base_url.reset();
  EXPECT_FALSE(outcome(none).contains("base_url"));

  ContainerDeployment capital = container_with(five("supported"));
  capital.status = "Ready";
  capital.health = {{"status", 503}};
  EXPECT_EQ(outcome(capital), Json({{"code", "container_unhealthy"},
                                    {"container_id", "ctr_1"},
                                    {"base_url", "http://127.0.0.1:9"},
                                    {"status", "Ready"},
                                    {"last_probe_at", kMinuteAgo},
                                    {"last_probe_error", "health returned HTTP 503"},
                                    {"retryable", true},
                                    {"remediation", kNotReady}}));

  ContainerDeployment not_ok = container_with(five("supported"));
  not_ok.health = {{"ok", false}, {"error", "connection refused"}};
  EXPECT_EQ(outcome(not_ok)["last_probe_error"], "connection refused");

  ContainerDeployment odd_ok = container_with(five("supported"));
  odd_ok.health = {{"ok", "no"}, {"status", 204}};
  EXPECT_EQ(outcome(odd_ok), "passed");
}

TEST(Preflight, LastProbeErrorComesFromTheHealthDocument) {
  for (const auto& [health, expected] :
       std::vector<std::pair<std::string, Json>>{{R"({"status":503})", "health returned HTTP 503"},
                                                 {R"({"status":204})", nullptr},
                                                 {R"({"status":"503"})", nullptr},
                                                 {R"({"status":-1})", nullptr},
                                                 {R"({"error":"boom","status":500})", "boom"}}) {
    ContainerDeployment c = container_with({});
    c.health = Json::parse(health);
    ContainerPreflightError refusal = ContainerPreflightError::make("x", c, "r", false);
    EXPECT_EQ(refusal.last_probe_error ? Json(*refusal.last_probe_error) : Json(nullptr), expected) << health;
  }
}

TEST(Preflight, CapabilityDataMustBeWrittenAndObservedWithin900Seconds) {
  const std::string edge = "2025-03-01T09:45:00+00:00";            // exactly 900 s before kNow
  const std::string past_edge = "2025-03-01T09:44:59.999999999Z";  // 900 s and 1 ns
  struct Case {
    std::optional<std::string> checked_at;
    std::optional<std::string> observed_at;
    std::string result;
  };
  const std::vector<Case> cases = {
      {edge, edge, "passed"},
      {past_edge, kMinuteAgo, "container_capabilities_stale"},
      {kMinuteAgo, past_edge, "container_capabilities_stale"},
      {"2025-03-01T10:00:01Z", kMinuteAgo, "container_capabilities_stale"},  // in the future
      {kMinuteAgo, "2025-03-01T11:00:00+01:00", "passed"},                   // any offset parses
      {kMinuteAgo, std::nullopt, "container_capabilities_stale"},
      {std::nullopt, kMinuteAgo, "container_capabilities_stale"},
      {"yesterday", kMinuteAgo, "container_capabilities_stale"},
  };
  for (const Case& c : cases) {
    ContainerDeployment container = container_with(five("supported"));
    if (c.checked_at)
      container.metadata["healthCheckedAt"] = *c.checked_at;
    else
      container.metadata.erase("healthCheckedAt");
    container.metadata["capabilities"]["observed_at"] = c.observed_at ? Json(*c.observed_at) : Json(nullptr);
    Json got = outcome(container);
    EXPECT_EQ(got.is_string() ? got : got["code"], c.result)
        << c.checked_at.value_or("-") << " " << c.observed_at.value_or("-");
  }

  ContainerDeployment unreadable = container_with(five("supported"));
  unreadable.metadata["capabilities"] = "garbage";
  Json stale = outcome(unreadable);
  EXPECT_EQ(stale["code"], "container_capabilities_stale");
  EXPECT_EQ(stale["capability_source"], "none");
  EXPECT_FALSE(stale.contains("observed_at"));
  EXPECT_EQ(stale["retryable"], true);
  EXPECT_EQ(stale["remediation"], "Call container_probe before preparing a rollout.");
}

TEST(Preflight, OperationMismatchesPickTheirRemediation) {
  const std::vector<std::string> all = {"rollouts.prepare", "rollouts.start_prepared", "rollouts.get", "rollouts.poll",
                                        "reward.get"};
  Json nothing = outcome(container_with({}, "none"));
  EXPECT_EQ(nothing["code"], "container_capability_mismatch");
  EXPECT_EQ(nothing["required"], all);
  EXPECT_EQ(nothing["missing"], all);
  EXPECT_EQ(nothing["unknown"], all);
  EXPECT_EQ(nothing["retryable"], false);
  EXPECT_TRUE(nothing["remediation"].get<std::string>().starts_with("This record advertises no normalized"));

  Json partial = outcome(container_with({{"rollouts.prepare", "supported"}}, "info"));
  EXPECT_EQ(partial["missing"].size(), 4u);
  EXPECT_EQ(partial["unknown"], partial["missing"]);
  EXPECT_TRUE(partial["remediation"].get<std::string>().starts_with("This record's capabilities are incomplete"));

  Json unsupported = outcome(container_with(five("unsupported"), "compatibility"));
  EXPECT_EQ(unsupported["missing"], all);
  EXPECT_FALSE(unsupported.contains("unknown"));
  EXPECT_EQ(unsupported["remediation"],
            "Select a normalized live-policy pool; this record does not implement the requested operations.");

  // Trace capture counts only when asked for, and only as a boolean true.
  std::map<std::string, std::string> no_trace = five("supported");
  no_trace["trace_v5.capture"] = "unsupported";
  EXPECT_EQ(outcome(container_with(no_trace), {{"require_trace_v5", "true"}}), "passed");
  Json traced = outcome(container_with(no_trace), {{"requireTraceV5", true}});
  EXPECT_EQ(traced["missing"], Json::array({"trace_v5.capture"}));
  EXPECT_EQ(traced["required"].size(), 6u);
}

TEST(Preflight, RequestedPolicyMustBeAdvertised) {
  const Json advertised = Json::parse(R"([{"harness":"h","model":"m"},{"harness":"k","config":"c"}])");
  ContainerDeployment c = container_with(five("supported"), "info", advertised);
  EXPECT_EQ(outcome(c, Json::parse(R"({"policy_ref":{"harness":" h "}})")), "passed");
  EXPECT_EQ(outcome(c, Json::parse(R"({"policy_ref":{"harness":"k","config":"c","extra":1}})")), "passed");

  Json refused = outcome(c, Json::parse(R"({"policyRef":{"harness":"k","model":"m"}})"));
  EXPECT_EQ(refused["code"], "container_capability_mismatch");
  EXPECT_EQ(refused["requested_policy_ref"], Json::parse(R"({"harness":"k","model":"m"})"));
  EXPECT_EQ(refused["available_policy_refs"], advertised);
  EXPECT_FALSE(refused.contains("missing"));
  EXPECT_TRUE(refused["remediation"].get<std::string>().starts_with("This pool does not advertise the requested"));

  // "policy_ref" present (even null) hides "policyRef".
  EXPECT_EQ(outcome(c, Json::parse(R"({"policy_ref":null,"policyRef":{"harness":"zzz"}})")), "passed");
  EXPECT_EQ(outcome(c, Json::parse(R"({"policy_ref":{"harness":"   "}})")), "policy_ref requires a non-empty harness");
  EXPECT_EQ(outcome(c, Json::parse(R"({"policy_ref":"h"})")), "policy_ref requires a non-empty harness");
  EXPECT_EQ(outcome(c, Json::parse(R"(["not an object"])")), "passed");
}

TEST(Preflight, ErrorBodiesFindTheRefusalUnderContext) {
  ContainerDeployment c = container_with({});
  Error wrapped = ContainerPreflightError::make("container_unhealthy", c, "r", false).to_error();
  wrapped.context("prepare rollout");
  EXPECT_EQ(preflight_error_body(wrapped)["code"], "container_unhealthy");

  Error plain = Error("policy_ref requires a non-empty harness").caused_by(Error("inner"));
  EXPECT_EQ(json::dump_compact(preflight_error_body(plain)), R"({"error":"policy_ref requires a non-empty harness"})");
}

}  // namespace
}  // namespace orvex::data

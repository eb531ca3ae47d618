// Live-evaluation family classification, binding metadata, Glimmerbench pins and the refusal of
// guessed stream addresses.
#include "visuals/live_eval_policy.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace orvex::visuals {
namespace {

using nlohmann::json;

// The description is JSON text and the hint is separate, as in the classifier's own parameters. An
// empty result prints as none, which keeps it apart from the family names.
std::string family_of(const std::string& description, std::optional<std::string> hint = std::nullopt) {
  auto family = classify_live_eval_family(json::parse(description), hint);
  return family ? std::string(live_eval_family_text(*family)) : "none";
}

// The binding metadata as compact text, or the failure's message.
std::string bind(LiveEvalFamily family, const std::string& description,
                 std::optional<std::string> refs = std::nullopt) {
  try {
    std::optional<json> given;
    // Refs left out stay an empty optional, which lets the binder fill in its defaults. Text that
    // is given, even an empty array, reaches it as a value to be checked.
    if (refs) given = json::parse(*refs);
    return live_eval_bind_metadata(family, json::parse(description), given).dump();
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(LiveEvalFamily, FirstMatchingCandidateDecides) {
  struct Case {
    std::string description;
    std::optional<std::string> hint;
    std::string family;
  };
  // Names match as parts of a longer text and without regard to case, so HarborLite is harbor.
  // Values that aren't strings are passed over: with a runtime_family of 7 and a chain starting
  // with 1, the chain's second entry decides. The hint is used when the description names no
  // family, and a description that isn't an object gives none even with harbor inside it.
  const std::vector<Case> cases = {
      {R"({"env_family":"Zorozi-Vudu","runtime_family":"craftax"})", {}, "craftax"},
      {R"({"env_family":"craftax","runtime_family":"HarborLite"})", {}, "harbor"},  // runtime_family first
      {R"({})", "My delve.bench run", "delvebench"},
      {R"({"target_id":"x-DelveBench-1"})", {}, "delvebench"},
      {R"({})", {}, "none"},
      {R"({"task_family":"craftax-on-harbor"})", {}, "harbor"},  // harbor is tested before craftax
      {R"({"runtime_family":7,"adapter_chain":[1,"Craftax-Classic"]})", {}, "craftax"},
      {R"({"env_family":"other"})", "also other", "none"},
      {R"(["harbor"])", {}, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(family_of(c.description, c.hint), c.family) << c.description;
}

TEST(LiveEvalBind, HarborFramesAndPolicyRefs) {
  // The comparison ignores case while the message repeats the caller's spelling, hence Native here
  // and TRUE below.
  EXPECT_EQ(bind(LiveEvalFamily::harbor, R"({"live_frames":"Native"})"),
            "Harbor must not advertise live_frames=Native");
  EXPECT_EQ(bind(LiveEvalFamily::delvebench, R"({"live_frames":"TRUE"})"),
            "delve.bench must not advertise live_frames=TRUE");
  // Only a text is read: a boolean true passes, and the defaults fill the references.
  EXPECT_EQ(bind(LiveEvalFamily::harbor, R"({"live_frames":true})"),
            R"({"family":"harbor","liveFrames":"unsupported","policyRefs":[{"config":"luna_med","harness":)"
            R"("harbor_fused"},{"config":"sol_med","harness":"harbor_fused"}],"slot":"stream",)"
            R"("templateId":"live.harbor_eval.v1"})");
  EXPECT_EQ(bind(LiveEvalFamily::harbor, "{}", R"([{"harness":"h","config":"c"}])"),
            "C5-02: Harbor requires two policy_refs registered before start");
  // A null config is treated like a missing one, and the next case shows the same for an empty
  // harness. Both lists hold two refs, so they get past the count check first.
  EXPECT_EQ(bind(LiveEvalFamily::harbor, "{}", R"([{"harness":"h","config":"c"},{"harness":"h","config":null}])"),
            "C5-02: Harbor policy_ref requires config");
  EXPECT_EQ(bind(LiveEvalFamily::harbor, "{}", R"([{"harness":"","config":"c"},{"harness":"h","config":"c"}])"),
            "C5-02: Harbor policy_ref requires harness");
  EXPECT_EQ(bind(LiveEvalFamily::harbor, "{}", R"({"harness":"h"})"),
            "Harbor policyRefs must be an array of policy_ref objects");
}

TEST(LiveEvalBind, CraftaxCopiesWhatItIsGiven) {
  // Craftax has no default refs and no rule on their shape: without refs the key is left out, and
  // a bare string is copied through. The same holds for live_frames, where native is accepted
  // although Harbor refuses it.
  EXPECT_EQ(bind(LiveEvalFamily::craftax, R"({"live_frames":"native"})"),
            R"({"family":"craftax","liveFrames":"native","slot":"stream","templateId":"live.craftax.v1"})");
  EXPECT_EQ(bind(LiveEvalFamily::craftax, "{}", R"("anything")"),
            R"({"family":"craftax","policyRefs":"anything","slot":"stream","templateId":"live.craftax.v1"})");
}

TEST(LiveEvalBind, DelvebenchNeedsBasicAndAgenticRefs) {
  std::string defaults = bind(LiveEvalFamily::delvebench, "{}");
  // Both sides are compared as parsed JSON, so the order of keys inside a ref doesn't matter, but
  // the basic ref must come before the agentic one.
  EXPECT_EQ(json::parse(defaults)["policyRefs"],
            json::parse(R"([{"harness":"react_legal_actions","config":"react_legal_actions"},)"
                        R"({"harness":"codex","config":"agentic_codex","mcp_bind":"delvebench-mcp"}])"));
  const std::string codex = R"({"harness":"codex","config":"c","mcp_bind":"delvebench-mcp"})";
  struct Case {
    std::string refs;
    std::string result;
  };
  // The number of refs is checked before their roles, so a single codex ref fails on the count and
  // two of them fail for want of a basic one. The mcp_bind may also sit inside a config object,
  // where it is held to the same rules: refused on a react ref, and required to be delvebench-mcp
  // on a codex one. An unknown harness is allowed as an extra once both roles are filled, as the
  // last case shows.
  const std::vector<Case> cases = {
      {R"([{"harness":"react","config":{"mcp_bind":"delvebench-mcp"}},)" + codex + "]",
       "C8-04: basic delve.bench harness must leave mcp_bind unused"},
      {"[" + codex + "," + codex + "]",
       "C8-04: delve.bench requires basic (ReAct/next-action) and agentic (Codex + delvebench-mcp) policy_refs"},
      {R"([{"harness":"react","config":"c"},{"harness":"codex","config":{"mcp_bind":"other"}}])",
       "C8-04: agentic delve.bench policy_ref requires mcp_bind=delvebench-mcp"},
      {"[" + codex + "]", "C8-04: delve.bench requires basic and agentic policy_refs before start_session"},
      {R"([{"config":"c"},{"harness":"x","config":"c"}])", "C8-04: delve.bench policy_ref requires harness"},
      {R"([{"harness":"react"},{"harness":"x","config":"c"}])", "C8-04: delve.bench policy_ref requires config"},
      {"{}", "delve.bench policyRefs must be an array of policy_ref objects"},
      {R"([{"harness":"react","config":"c"},{"harness":"other","config":1},)" + codex + "]", "ok"},
  };
  for (const Case& c : cases) {
    std::string got = bind(LiveEvalFamily::delvebench, "{}", c.refs);
    // Success returns a dumped object, which starts with a brace, and the refusals are plain
    // sentences. Reducing success to ok keeps the table about acceptance and not about the
    // metadata's text.
    if (got.starts_with("{")) got = "ok";
    EXPECT_EQ(got, c.result) << c.refs;
  }
}

TEST(LiveEvalBind, GlimmerbenchPinsOneCodexPolicy) {
  // A dataset name that contains glimmerbench, in whatever case, switches the harbor family to the
  // pinned setup: one Codex ref in place of Harbor's usual two, plus the benchmark and MCP fields.
  std::string got = bind(LiveEvalFamily::harbor, R"({"dataset":"Glimmerbench-Lite"})");
  EXPECT_EQ(got, R"({"benchmarkFamily":"glimmerbench","family":"harbor","liveFrames":"unsupported","mcpBind":)"
                 R"("orvex_visuals","policyRefs":[{"config":"luna_med","harness":"harbor_fused","mcp_bind":)"
                 R"("orvex_visuals","policy":"codex"}],"requiresVisualsMcp":true,"slot":"stream",)"
                 R"("templateId":"live.harbor_eval.v1"})");
  // An empty array counts as given, so the default pin doesn't fill it in and the call is refused.
  EXPECT_EQ(bind(LiveEvalFamily::harbor, R"({"dataset":"Glimmerbench-Lite"})", "[]"),
            "Glimmerbench requires an explicitly pinned Codex policy_ref");
  EXPECT_EQ(bind(LiveEvalFamily::harbor, R"({"benchmark_family":"glimmerbench"})", "{}"),
            "Glimmerbench policyRefs must be an array");

  const json pinned = json::parse(R"({"harness":"harbor_fused","config":"luna_med","policy":"codex",)"
                                  R"("mcp_bind":"orvex_visuals"})");
  EXPECT_NO_THROW(require_glimmerbench_start_policy(pinned));
  const std::string refused = "Glimmerbench policy_ref requires harbor_fused + Codex + mcp_bind=orvex_visuals";
  // Each entry spoils one field of a valid ref, and a null value means the key is removed. The
  // checks are exact: Codex with a capital fails although the dataset name above matched in mixed
  // case, and harbor is no substitute for harbor_fused.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"mcp_bind", nullptr}, {"policy", "Codex"}, {"config", ""}, {"harness", "harbor"}}) {
    // Starts again from the valid ref on each pass, so a refusal can be traced to the single field
    // changed.
    json ref = pinned;
    if (value.is_null()) {
      ref.erase(key);
    } else {
      ref[key] = value;
    }
    try {
      require_glimmerbench_start_policy(ref);
      // ADD_FAILURE records the problem and carries on, so the remaining variations still run;
      // FAIL would leave the test at the first one.
      ADD_FAILURE() << "accepted " << ref.dump();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), refused) << ref.dump();
    }
  }
}

TEST(LiveEvalBind, SecretsInsidePolicyRefsAreRefused) {
  // A key whose name contains token is refused and named in the message, while its value is not
  // repeated. Both refs are otherwise complete, so nothing else could cause the refusal.
  EXPECT_EQ(bind(LiveEvalFamily::harbor, "{}",
                 R"([{"harness":"h","config":"c","api_token":"x"},{"harness":"h","config":"c"}])"),
            "token must never appear in live eval log or bindings (api_token)");
  // Here the value gives it away and not the key, and the message leaves the text out. Craftax
  // otherwise copies its refs unchecked, so this also shows that the scan applies to that family.
  EXPECT_EQ(bind(LiveEvalFamily::craftax, "{}", R"([{"note":"Bearer abc"}])"),
            "token must never appear in live eval log or bindings");
}

TEST(DeclaredStreamSource, RefusesGuessedEventsPaths) {
  struct Case {
    std::string address;
    bool refused;
  };
  // The path alone is judged, so /events inside a query string passes, as does an address without
  // a path. An empty address passes too, which means this check doesn't stand in for requiring a
  // source.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000/events", true},
      {"http://host/events/", true},
      {"https://host/events?after=0", true},
      {"/events", true},
      {"/events#x", true},
      {"http://host/api/events", false},
      {"http://host/events/stream", false},
      {"http://host", false},
      {"http://host?x=/events", false},
      {"", false},
  };
  // Each case is asserted on both ways out: returning normally is wrong for a refused address, and
  // throwing is wrong for an accepted one, so neither can slip by unnoticed.
  for (const Case& c : cases) {
    try {
      assert_declared_stream_source(c.address);
      EXPECT_FALSE(c.refused) << c.address;
    } catch (const Error& e) {
      EXPECT_TRUE(c.refused) << c.address;
      EXPECT_EQ(std::string(e.what()),
                "Refusing guessed stream URL \"" + c.address + "\"; bind the declared stream.id from create-rollout");
    }
  }
}

}  // namespace
}  // namespace orvex::visuals

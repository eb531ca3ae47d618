// The capability record of a container: reading stored records, projecting information
// documents and declarations, writing it into metadata, and the health status words.
#include "data/container_capabilities.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvex::data {
namespace {

using nlohmann::json;

// A fixed instant lets the tests compare timestamps as exact text; it is written back with +00:00
// in place of Z.
const time::Instant kNow = time::parse_rfc3339("2025-03-01T10:00:00Z");

// The six states in operation order: S supported, U unsupported, ? unknown.
std::string states(const ContainerCapabilities& c) {
  std::string out;
  for (ContainerOperation op : kContainerOperations) {
    CapabilityState state = c.state(op);
    out += state == CapabilityState::supported ? 'S' : state == CapabilityState::unsupported ? 'U' : '?';
  }
  return out;
}

// An empty string stands for an absent document and becomes a null pointer, which also keeps it
// away from the parser, where it would throw. The optionals own the parsed values for the length
// of the call.
ContainerCapabilities project(const std::string& info, const std::string& declaration = "") {
  std::optional<json> i = info.empty() ? std::nullopt : std::optional<json>(json::parse(info));
  std::optional<json> d = declaration.empty() ? std::nullopt : std::optional<json>(json::parse(declaration));
  return project_capabilities(i ? &*i : nullptr, d ? &*d : nullptr, kNow);
}

TEST(ContainerOperationNames, AcceptUnderscoreCaseAndBlankVariants) {
  // Outer blanks, letter case and an underscore in place of the dot are forgiven, but a hyphen is
  // not.
  EXPECT_EQ(parse_container_operation("  ROLLOUTS_START_PREPARED\t"), ContainerOperation::rollouts_start_prepared);
  EXPECT_EQ(parse_container_operation("trace_v5_capture"), ContainerOperation::trace_v5_capture);
  EXPECT_EQ(parse_container_operation("Reward.Get"), ContainerOperation::reward_get);
  EXPECT_EQ(parse_container_operation("rollouts-prepare"), std::nullopt);
  EXPECT_EQ(parse_container_operation(""), std::nullopt);
  // State words ignore case yet keep their blanks, so " yes" is unknown although "YES" is
  // supported. Booleans count as answers, while the number 1 is not taken for true.
  EXPECT_EQ(capability_state_from_advertised("YES"), CapabilityState::supported);
  EXPECT_EQ(capability_state_from_advertised(" yes"), CapabilityState::unknown);
  EXPECT_EQ(capability_state_from_advertised(false), CapabilityState::unsupported);
  EXPECT_EQ(capability_state_from_advertised(1), CapabilityState::unknown);
}

TEST(ContainerCapabilitiesStored, ReadsNormalizedAndDistrustsTheStoredCompleteFlag) {
  const ContainerCapabilities empty = ContainerCapabilities::empty();
  // The JSON library sorts object keys, so the operations appear alphabetically here and not in
  // operation order. All six are written out even when nothing is known.
  EXPECT_EQ(json(empty).dump(),
            R"({"complete":false,"observed_at":null,"operations":{"reward.get":"unknown","rollouts.get":"unknown",)"
            R"("rollouts.poll":"unknown","rollouts.prepare":"unknown","rollouts.start_prepared":"unknown",)"
            R"("trace_v5.capture":"unknown"},"policy_refs":[],"protocol":null,"source":"none"})");
  EXPECT_EQ(ContainerCapabilities::from_metadata(json::object()), empty);
  EXPECT_EQ(ContainerCapabilities::from_metadata(json::parse(R"({"capabilities":{"operations":{},"policy_refs":[],)"
                                                             R"("source":"info"}})")),
            empty);  // no "complete"
  // One bad state word discards the whole stored record, including its valid source, whereas an
  // unrecognised advertised word merely reads as unknown.
  EXPECT_EQ(ContainerCapabilities::from_metadata(json::parse(R"({"capabilities":{"operations":{"x":"maybe"},)"
                                                             R"("policy_refs":[],"source":"info","complete":true}})")),
            empty);  // a state outside the three words

  ContainerCapabilities one = ContainerCapabilities::from_metadata(json::parse(
      R"({"capabilities":{"operations":{"rollouts.prepare":"supported","custom.op":"unsupported"},)"
      R"("policy_refs":[{"harness":"h","model":null}],"source":"info","complete":true,"observed_at":"t"}})"));
  EXPECT_EQ(states(one), "S?????");
  // The stored flag says true, but five operations are still unknown, so the flag is worked out
  // anew and comes out false.
  EXPECT_FALSE(one.complete);
  EXPECT_EQ(one.operations.at("custom.op"), CapabilityState::unsupported);
  // The six known operations, five of them filled in as unknown, plus custom.op make seven.
  EXPECT_EQ(one.operations.size(), 7u);
  EXPECT_EQ(one.policy_refs, (std::vector<PolicyRef>{{"h", {}, {}, {}}}));
  EXPECT_EQ(one.observed_at, "t");

  // The record may also be stored as an array read by position: here operations come second,
  // policy references third, the source fifth and the complete flag last.
  json all_unsupported = json::array({nullptr, json::object(), json::array(), nullptr, "metadata", false});
  for (ContainerOperation op : kContainerOperations)
    all_unsupported[1][std::string(operation_text(op))] = "unsupported";
  ContainerCapabilities positional = ContainerCapabilities::from_metadata({{"capabilities", all_unsupported}});
  // The stored flag is false this time and is again overruled: unsupported is a known answer, so
  // six of them make a complete record.
  EXPECT_TRUE(positional.complete);
  EXPECT_EQ(positional.source, CapabilitySource::metadata);
}

TEST(ContainerCapabilitiesProjection, PrefersInfoBlockThenDeclarationThenCompatibility) {
  // A capabilities block that carries just a protocol is enough to make the information document
  // the source, even though every operation stays unknown.
  ContainerCapabilities protocol_only = project(R"({"capabilities":{"protocol":"orvex.container.live-eval.v1"}})");
  EXPECT_EQ(protocol_only.source, CapabilitySource::info);
  EXPECT_EQ(protocol_only.protocol, "orvex.container.live-eval.v1");
  EXPECT_EQ(states(protocol_only), "??????");
  EXPECT_EQ(protocol_only.observed_at, "2025-03-01T10:00:00+00:00");

  const std::string declaration =
      R"({"protocol":"orvex.container.live-eval.v1","operations":{"rollouts.prepare":true},)"
      R"("policy_refs":[{"harness":"decl"}]})";
  // A live_eval block counts as well, and once the information document has a block the
  // declaration is not blended in: its protocol does not fill the gap, as the nullopt below shows.
  ContainerCapabilities both =
      project(R"({"live_eval":{"operations":{"ROLLOUTS_GET":"yes","rollouts.get":"no"}}})", declaration);
  EXPECT_EQ(both.source, CapabilitySource::info);
  EXPECT_EQ(both.protocol, std::nullopt);
  // "ROLLOUTS_GET" sorts before "rollouts.get", so the later key decides.
  EXPECT_EQ(both.state(ContainerOperation::rollouts_get), CapabilityState::unsupported);

  // Policy references at the root do not make a block, so the declaration is the source here. Its
  // own list is not empty and therefore wins over info-h.
  ContainerCapabilities declared = project(R"({"policyRefs":[{"harness":" info-h ","config":" "}]})", declaration);
  EXPECT_EQ(declared.source, CapabilitySource::metadata);
  EXPECT_EQ(declared.state(ContainerOperation::rollouts_prepare), CapabilityState::supported);
  EXPECT_EQ(declared.policy_refs, (std::vector<PolicyRef>{{"decl", {}, {}, {}}}));

  // With no block, the declaration's empty policy list is filled from the information document.
  ContainerCapabilities merged = project(R"({"policyRefs":[{"harness":" info-h ","config":" "}]})",
                                         R"({"capabilities":{"operations":{"reward.get":"supported"}}})");
  EXPECT_EQ(merged.source, CapabilitySource::metadata);
  // The harness name is trimmed, and the blank config becomes an absent one instead of an empty
  // string.
  EXPECT_EQ(merged.policy_refs, (std::vector<PolicyRef>{{"info-h", {}, {}, {}}}));
}

TEST(ContainerCapabilitiesProjection, DerivesCompatibilityFromRouteLists) {
  // An entry may be an operation name, a method with a path, or a path alone, giving S for
  // prepare, start_prepared and reward.get. The number is passed over, and the GET entry with its
  // {id} placeholder leaves rollouts.get unknown.
  ContainerCapabilities routes = project(
      R"({"features":["rollouts.prepare","POST /rollouts/start_prepared","/reward/get",7,"GET /rollouts/{id}"]})");
  EXPECT_EQ(routes.source, CapabilitySource::compatibility);
  EXPECT_EQ(states(routes), "SS??S?");

  // Operations at the root, outside a block, are still read, but the source is then compatibility
  // and not info.
  ContainerCapabilities root_operations =
      project(R"({"operations":{"rollouts.poll":"supported","trace_v5.capture":"no"},"protocol":"other"})");
  EXPECT_EQ(root_operations.source, CapabilitySource::compatibility);
  EXPECT_EQ(states(root_operations), "???S?U");

  // A route that matches no operation leaves the source at none, the same as having no document at
  // all.
  ContainerCapabilities nothing = project(R"({"routes":["/health"]})");
  EXPECT_EQ(nothing.source, CapabilitySource::none);
  EXPECT_EQ(project("").source, CapabilitySource::none);

  // Blank harnesses under policy_refs fall through to policyRefs.
  ContainerCapabilities refs = project(R"({"capabilities":{"operations":{},"policy_refs":[{"harness":" "}],)"
                                       R"("policyRefs":[{"harness":"h","auth":"a"}]}})");
  EXPECT_EQ(refs.policy_refs, (std::vector<PolicyRef>{{"h", {}, {}, "a"}}));
}

TEST(ContainerCapabilitiesMetadata, WriteKeepsTheObservationUnlessRefreshed) {
  // Both spellings of the declared key are planted to show that a write without a declaration
  // drops them, while unrelated keys survive.
  json metadata = {{"keep", 1}, {"declaredCapabilities", 1}, {"declared_capabilities", 2}};
  write_capability_metadata(metadata, nullptr, nullptr, false, kNow);
  EXPECT_FALSE(metadata.contains("declaredCapabilities"));
  EXPECT_FALSE(metadata.contains("declared_capabilities"));
  EXPECT_EQ(metadata["keep"], 1);
  EXPECT_EQ(metadata["healthCheckedAt"], "2025-03-01T10:00:00+00:00");
  // Refresh is false, but there is no earlier observation to keep, so the current time is stored.
  EXPECT_EQ(metadata["capabilities"]["observed_at"], "2025-03-01T10:00:00+00:00");

  const time::Instant later = time::parse_rfc3339("2025-03-01T10:05:00.25Z");
  write_capability_metadata(metadata, nullptr, nullptr, false, later);
  // The earlier observation is read back from the metadata and kept, while the health check time
  // moves on with each write. The quarter second is printed as three digits, .250; whole seconds
  // get no fraction.
  EXPECT_EQ(metadata["capabilities"]["observed_at"], "2025-03-01T10:00:00+00:00");
  EXPECT_EQ(metadata["healthCheckedAt"], "2025-03-01T10:05:00.250+00:00");

  write_capability_metadata(metadata, nullptr, nullptr, true, later);
  EXPECT_EQ(metadata["capabilities"]["observed_at"], "2025-03-01T10:05:00.250+00:00");
}

TEST(ObservedStatus, MapsHealthAnswersToReadyOrUnhealthy) {
  struct Case {
    int status;
    std::string body;
    std::string result;
  };
  // A status outside the 2xx codes tried here is unhealthy whatever the body says, so 503 with ok
  // true fails. Within them, a false boolean or a bad state word is enough: "Degraded" outweighs
  // ok true, in whatever case it is written. Values of the wrong shape do not count against the
  // container: the string "false", the padded " down " and an array body all leave it ready.
  const std::vector<Case> cases = {
      {503, R"({"ok":true})", "unhealthy"},
      {200, R"({"ok":true,"status":"Degraded"})", "unhealthy"},
      {200, R"({"ready":false})", "unhealthy"},
      {200, R"({"healthy":"false"})", "ready"},
      {200, R"({})", "ready"},
      {200, R"({"status":" down "})", "ready"},
      {200, R"({"status":5,"state":"down"})", "ready"},
      {200, R"({"state":"STOPPED"})", "unhealthy"},
      {204, R"([1])", "ready"},
      {301, R"({})", "unhealthy"},
  };
  for (const Case& c : cases) {
    // The table holds plain ints, so the cast narrows them to the 16-bit status type; each code
    // listed fits.
    EXPECT_EQ(observed_status(static_cast<std::uint16_t>(c.status), json::parse(c.body)), c.result)
        << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace orvex::data

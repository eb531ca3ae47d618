// Template observation and readiness contracts as template.json states them.
#include "visuals/template_contracts.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/errors.h"

namespace orvex::visuals {
namespace {

using nlohmann::json;

// Gives the text of the error that reading `input` raises, or test::kNoError when the read
// succeeds. The input has to be well-formed JSON, so that the message comes from the contract
// reader and not from the parser.
std::string failure(const std::string& input) {
  return test::error_message([&] { template_observation_contract_spec().read(json::parse(input)); });
}

TEST(TemplateContracts, ReadinessDefaultsAndPositionalForms) {
  TemplateObservationContract plain = template_observation_contract_spec().read(
      json::parse(R"({"schemaVersion":"x","readiness":{"extra":[1]},"other":null})"));
  // The unknown keys "extra" and "other" leave no trace: the result equals a contract whose
  // readiness holds only defaults.
  EXPECT_EQ(plain, (TemplateObservationContract{"x", TemplateReadinessContract{}}));

  // An array fills the fields in declaration order. The inner array gives two of the five
  // readiness fields and the other three keep their defaults, while the outer array must hold both
  // of its elements.
  TemplateObservationContract positional =
      template_observation_contract_spec().read(json::parse(R"(["x",[["closed"],2]])"));
  EXPECT_EQ(positional.readiness.reject_transport_states, std::vector<std::string>{"closed"});
  EXPECT_EQ(positional.readiness.minimum_rollout_count, 2u);
  EXPECT_EQ(positional.readiness.minimum_rendered_frame_count, 0u);
  EXPECT_FALSE(positional.readiness.require_terminal);

  // 18446744073709551615 is 2^64 - 1, the largest u64. A detour through a signed integer or a
  // double would change it.
  TemplateReadinessContract full = template_readiness_contract_spec().read(
      json::parse(R"({"minimumRolloutCount":3,"minimumSemanticEventCount":18446744073709551615,)"
                  R"("requireTerminal":true})"));
  EXPECT_EQ(full.minimum_rollout_count, 3u);
  EXPECT_EQ(full.minimum_semantic_event_count, 18446744073709551615u);
  EXPECT_TRUE(full.require_terminal);
}

TEST(TemplateContracts, RefusalsNameTheCause) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Both outer fields are required, while readiness fields may be missing; a null is a value of
  // the wrong type, not an absent field. In `["x",[],1]` the empty inner array is accepted as all
  // defaults, so the error comes from the third outer element.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":"x"})", "missing field `readiness`"},
      {R"({"readiness":{}})", "missing field `schemaVersion`"},
      {R"({"schemaVersion":"x","readiness":{"minimumRolloutCount":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"schemaVersion":"x","readiness":{"minimumRolloutCount":2.5}})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"schemaVersion":"x","readiness":{"minimumRolloutCount":"3"}})", "invalid type: string \"3\", expected u64"},
      {R"({"schemaVersion":"x","readiness":{"requireTerminal":null}})", "invalid type: null, expected a boolean"},
      {R"({"schemaVersion":"x","readiness":{"rejectTransportStates":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"schemaVersion":"x","readiness":null})", "invalid type: null, expected struct TemplateReadinessContract"},
      {R"(["x"])", "invalid length 1, expected struct TemplateObservationContract with 2 elements"},
      {R"(["x",[],1])", "invalid length 3, expected fewer elements in array"},
      {R"(["x",[[],0,0,0,false,1]])", "invalid length 6, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct TemplateObservationContract"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace orvex::visuals

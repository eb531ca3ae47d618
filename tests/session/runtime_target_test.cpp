// Runtime targets: strict reading with its exact messages, the lenient fallback to the default
// local target, the written form (derived provider, sorted keys) and the provider mapping.
#include "session/runtime_target.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"

namespace orvex::session {
namespace {

// Checks how a runtime target is read from JSON, written back and derived from a provider name.
// The strict reader either returns a target or throws an Error with a fixed message, and the
// lenient reader turns the same refused inputs into the default local target. Comparisons go
// through this helper, whose compact text makes key order and omitted members visible. Since
// stored targets are read again later, each accepted input must also survive a write and a second
// read unchanged.
std::string written(const RuntimeTarget& target) { return json::dump_compact(target.to_json_value()); }

TEST(RuntimeTargetParse, ReadsAndWritesBackAsSpecified) {
  // For a local target a missing or non-string model becomes the default, but an empty string is
  // kept as given. An adapter that is not a string is kept as its compact JSON text: 5 becomes
  // "5", and an object is written with its keys sorted. A null adapter stays null.
  struct Case {
    const char* input;
    const char* written;
  } cases[] = {
      {R"({"kind":"codex"})", R"({"adapter":null,"kind":"local","model":"devure-xs-2.1"})"},
      {R"({"kind":"local"})", R"({"adapter":null,"kind":"local","model":"devure-xs-2.1"})"},
      {R"({"kind":"local","model":7})", R"({"adapter":null,"kind":"local","model":"devure-xs-2.1"})"},
      {R"({"kind":"local","model":"","adapter":5})", R"({"adapter":"5","kind":"local","model":""})"},
      {R"({"kind":"codex","model":"m","adapter":{"b":1,"a":true}})",
       R"({"adapter":"{\"a\":true,\"b\":1}","kind":"local","model":"m"})"},
      {R"({"kind":"local","model":"m","adapter":null,"extra":1})", R"({"adapter":null,"kind":"local","model":"m"})"},
      {R"({"kind":"remote","model":"m","provider":"orvex-cloud"})", R"({"adapter":null,"kind":"cloud","model":"m"})"},
      {R"({"kind":"remote","model":"m","provider":"openai-codex-oauth"})",
       R"({"adapter":"openai-codex-oauth","kind":"remote","model":"m","provider":"openai-codex-oauth"})"},
      {R"({"kind":"remote","model":"m","provider":"openai-codex-oauth","adapter":"x"})",
       R"({"adapter":"x","kind":"remote","model":"m","provider":"openrouter"})"},
      {R"({"kind":"remote","model":"m","provider":"groq"})",
       R"({"adapter":null,"kind":"remote","model":"m","provider":"openrouter"})"},
      {R"({"kind":"remote","model":"m","provider":3})",
       R"({"adapter":null,"kind":"remote","model":"m","provider":"openrouter"})"},
      {R"({"kind":"cloud","model":"c","provider":"groq","adapter":true})",
       R"({"adapter":"true","kind":"cloud","model":"c"})"},
      {R"({"kind":"vantel","mode":"async","binding":null})", R"({"kind":"vantel","mode":"async"})"},
      {R"({"kind":"vantel","mode":"sync","binding":{}})", R"({"binding":{},"kind":"vantel","mode":"sync"})"},
      {R"({"kind":"vantel","mode":"sync","binding":{"runId":"r","factoryId":null,"other":5}})",
       R"({"binding":{"runId":"r"},"kind":"vantel","mode":"sync"})"},
      {R"({"kind":"vantel","mode":"sync","binding":["f",null,"e"]})",
       R"({"binding":{"effortId":"e","factoryId":"f"},"kind":"vantel","mode":"sync"})"},
  };
  // A remote target with provider "orvex-cloud" turns into a cloud target. For other remotes the
  // provider is not kept but derived from the adapter: "openai-codex-oauth" without an adapter
  // fills the adapter and so comes back, while the same provider with adapter "x" is written as
  // "openrouter".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A null binding reads as no binding, but an empty object stays an empty binding. Null and
    // unknown members are dropped, and an array is read by position, so ["f",null,"e"] gives
    // factoryId "f" and effortId "e".
    RuntimeTarget target = RuntimeTarget::from_json_value(json::parse_value(c.input));
    EXPECT_EQ(written(target), c.written);
    // What is written reads back as the same target.
    EXPECT_EQ(RuntimeTarget::from_json_value(target.to_json_value()), target);
  }
}

TEST(RuntimeTargetParse, RefusesWithExactMessages) {
  // The checks have an order: the kind comes first, and for a remote target the model is checked
  // before the provider can turn it into a cloud target. That is why a numeric model with
  // "orvex-cloud" gets the remote/cloud message, not the cloud one.
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"([1])", "RuntimeTarget must be a JSON object"},
      {R"(null)", "RuntimeTarget must be a JSON object"},
      {R"({})", "RuntimeTarget.kind is required"},
      {R"({"kind":3})", "RuntimeTarget.kind is required"},
      {R"({"kind":null})", "RuntimeTarget.kind is required"},
      {R"({"kind":"Local"})", "unknown RuntimeTarget.kind: Local"},
      {R"({"kind":"remote"})", "RuntimeTarget.model is required for remote/cloud"},
      {R"({"kind":"remote","model":1,"provider":"orvex-cloud"})", "RuntimeTarget.model is required for remote/cloud"},
      {R"({"kind":"cloud"})", "RuntimeTarget.model is required for cloud"},
      {R"({"kind":"vantel"})", "RuntimeTarget.mode is required for vantel"},
      {R"({"kind":"vantel","mode":"SYNC"})", "invalid Vantel mode: SYNC"},
      {R"({"kind":"vantel","mode":"async","binding":5})",
       "invalid Vantel binding: invalid type: integer `5`, expected struct VantelBinding"},
      {R"({"kind":"vantel","mode":"async","binding":{"runId":1}})",
       "invalid Vantel binding: invalid type: integer `1`, expected a string"},
      {R"({"kind":"vantel","mode":"async","binding":["a","b","c","d","e"]})",
       "invalid Vantel binding: invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      RuntimeTarget::from_json_value(json::parse_value(c.input));
      // Reached only when nothing was thrown; without it an input that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // The lenient reader never fails and falls back to the default target.
    EXPECT_EQ(RuntimeTarget::from_json_value_lenient(json::parse_value(c.input)), RuntimeTarget());
  }
  // Spells out the default, because the fallback check above compares with RuntimeTarget() and
  // would follow any change to it.
  EXPECT_EQ(written(RuntimeTarget()), R"({"adapter":null,"kind":"local","model":"devure-xs-2.1"})");
}

TEST(RuntimeTargetParse, VantelModeWordsAreExact) {
  EXPECT_EQ(parse_vantel_mode("sync"), VantelMode::Sync);
  EXPECT_EQ(parse_vantel_mode("async"), VantelMode::Async);
  // The word parser reports an unknown word as nullopt; the strict reader is what turns that into
  // an "invalid Vantel mode" error.
  EXPECT_EQ(parse_vantel_mode("Async"), std::nullopt);
  EXPECT_EQ(parse_vantel_mode(""), std::nullopt);
}

TEST(RuntimeTargetProvider, MapsTheAgentsConfiguredProvider) {
  EXPECT_EQ(RuntimeTarget::from_codex_provider("orvex-cloud", "m"), RuntimeTarget(CloudTarget{"m", std::nullopt}));
  // The local provider ignores the model it is given and yields the default target.
  EXPECT_EQ(RuntimeTarget::from_codex_provider("local-devure", "anything"), RuntimeTarget());
  // The provider name is carried in the adapter, from which the written provider is later derived.
  EXPECT_EQ(RuntimeTarget::from_codex_provider("openai-codex-oauth", "gpt"),
            RuntimeTarget(RemoteTarget{"gpt", "openai-codex-oauth"}));
  EXPECT_EQ(RuntimeTarget::from_codex_provider("openrouter", "m"), RuntimeTarget(RemoteTarget{"m", std::nullopt}));
  // Provider names match by exact case, so this one is treated like any other name and becomes a
  // remote target without an adapter.
  EXPECT_EQ(RuntimeTarget::from_codex_provider("Orvex-Cloud", "m"), RuntimeTarget(RemoteTarget{"m", std::nullopt}));
  EXPECT_EQ(RuntimeTarget::from_codex_provider("openai-codex-oauth", "gpt").kind_word(), "remote");
}

}  // namespace
}  // namespace orvex::session

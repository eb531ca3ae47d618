// The local model catalogue: the strict check of the local server's answer, the service tier it
// gives the start request, and the one-entry file written into the agent home.
#include "codex/local_catalog.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using orvex::test::error_message;

constexpr const char* kModel = "razavevi/devure-xs";

// A complete entry that passes the check; the defect cases below each change one key of it. The
// defaults agree with the lists: "medium" is among the reasoning levels and "fast" among the
// service tiers. vendor_extra stands for keys the check does not know and has to keep.
json entry(const std::string& slug = kModel) {
  return {{"slug", slug},
          {"display_name", "Devure XS"},
          {"description", "Local model"},
          {"base_instructions", "You are a coding agent."},
          {"default_reasoning_level", "medium"},
          {"default_service_tier", "fast"},
          {"shell_type", "default"},
          {"supported_reasoning_levels", {{{"effort", "low"}}, {{"effort", "medium"}, {"description", "x"}}}},
          {"service_tiers", json::array({"default", "fast"})},
          {"input_modalities", json::array({"text"})},
          {"context_window", 131072},
          {"max_context_window", 262144},
          {"supported_in_api", false},
          {"supports_parallel_tool_calls", true},
          {"supports_search_tool", false},
          {"vendor_extra", {{"kept", true}}}};
}

// Puts the wanted model at index 1, between another model and an element that is no object, so
// selection has to pass over both. The preparation test relies on that index.
json answer_with(const json& model) { return {{"models", {entry("other/model"), model, "not an entry"}}}; }

TEST(LocalCatalog, TheSelectedEntryIsCheckedAndKeptAlone) {
  // Equality covers both halves of the rule: vendor_extra is still in the chosen entry, and the
  // neighbours are gone.
  EXPECT_EQ(local_devure_catalog(answer_with(entry()), kModel), json({{"models", {entry()}}}));
}

TEST(LocalCatalog, EachDefectHasItsMessage) {
  // Returns a full answer with one key of the chosen entry replaced, or removed when the value is
  // discarded. The discarded state serves as the signal because null is itself a JSON value that a
  // case could want to set.
  const auto changed = [](const char* key, json value) {
    json e = entry();
    if (value.is_discarded()) {
      e.erase(key);
    } else {
      e[key] = std::move(value);
    }
    return answer_with(e);
  };
  const json gone = json(json::value_t::discarded);
  // In the first case models is an object instead of an array; in the second the answer has no
  // envelope at all. Two equal slugs and a slug in other letter case both fail the "exactly one"
  // rule, with two matches and none. In the reasoning case "medium" does appear, but as a bare
  // string and not as an effort, so the default counts as unsupported.
  const std::pair<json, std::string> cases[] = {
      {{{"models", {{"a", 1}}}}, "Devure /v1/models omitted its native Codex `models` envelope"},
      {json::array({entry()}), "Devure /v1/models omitted its native Codex `models` envelope"},
      {{{"models", {entry(), entry()}}}, "Devure /v1/models must contain exactly one native Codex entry for `razavevi/devure-xs`"},
      {{{"models", {entry("RAZAVEVI/devure-xs")}}}, "Devure /v1/models must contain exactly one native Codex entry for `razavevi/devure-xs`"},
      {changed("display_name", "   "), "Devure native Codex model omitted required `display_name`"},
      {changed("shell_type", gone), "Devure native Codex model omitted required `shell_type`"},
      {changed("service_tiers", "fast"), "Devure native Codex model omitted required `service_tiers`"},
      {changed("context_window", 0), "Devure native Codex model had invalid required `context_window`"},
      {changed("context_window", -1), "Devure native Codex model had invalid required `context_window`"},
      {changed("context_window", 131072.5), "Devure native Codex model had invalid required `context_window`"},
      {changed("max_context_window", gone), "Devure native Codex model had invalid required `max_context_window`"},
      {changed("supported_in_api", "true"), "Devure native Codex model omitted required `supported_in_api`"},
      {changed("supported_reasoning_levels", json::parse(R"([{"effort":"low"},{"effort":"high"},"medium"])")),
       "Devure native Codex model default reasoning level is not advertised as supported"},
      {changed("input_modalities", json::array()), "Devure native Codex model advertised no input modalities"},
  };
  for (const auto& [answer, message] : cases) {
    // The dumped answer tells which case failed, as several share a message.
    EXPECT_EQ(error_message([&] { local_devure_catalog(answer, kModel); }), message) << answer.dump();
  }
}

TEST(LocalCatalog, PreparationTakesTheServiceTierAndKeepsTheAnswer) {
  CodexSessionStartRequest request;
  request.model = kModel;
  // Differs from the "fast" of the entry, so a tier taken over too early would show.
  request.service_tier = "default";
  json bad = answer_with(entry());
  bad["models"][1]["input_modalities"] = json::array();
  // The check must come before the first change to the request: after a refused answer the old
  // tier stands and no catalogue is stored.
  EXPECT_NE(error_message([&] { apply_local_devure_catalog_metadata(request, bad); }), orvex::test::kNoError);
  EXPECT_EQ(request.service_tier, "default");
  EXPECT_FALSE(request.local_model_catalog);

  apply_local_devure_catalog_metadata(request, answer_with(entry()));
  EXPECT_EQ(request.service_tier, "fast");
  // The request keeps the full answer with all three elements; narrowing it to one entry is left
  // to the installation.
  EXPECT_EQ(request.local_model_catalog, answer_with(entry()));
}

TEST(LocalCatalog, TheStartWritesTheFileForTheLocalProviderOnly) {
  orvex::test::TempDir dir;
  // Neither homes nor s1 exists yet, so the installation has to create the folders as well.
  const std::filesystem::path home = dir.path() / "homes" / "s1";
  CodexSessionStartRequest request;
  request.model = kModel;
  // Mixed case on purpose: the provider must be recognised without regard to letter case. If it
  // were not, the call below would return quietly instead of reporting the missing catalogue.
  request.provider_name = "Local-Devure";
  EXPECT_EQ(error_message([&] { install_local_devure_catalog(home, request); }),
            "authenticated Devure native Codex model catalog was not prepared");

  request.local_model_catalog = answer_with(entry());
  install_local_devure_catalog(home, request);
  const std::string text = read_file(home / "model-catalog.json");
  // This file ends without a newline, unlike the auth.json placeholder. base_instructions comes
  // first because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(text, json({{"models", {entry()}}}).dump(2));
  EXPECT_TRUE(text.starts_with("{\n  \"models\": [\n    {\n      \"base_instructions\""));
  EXPECT_FALSE(text.ends_with("\n"));

  // Another provider neither writes nor removes the file.
  request.provider_name = "openrouter";
  // With the local provider an empty catalogue is an error, as shown at the start of this test, so
  // returning normally proves that the provider is looked at first.
  request.local_model_catalog.reset();
  install_local_devure_catalog(home, request);
  EXPECT_EQ(read_file(home / "model-catalog.json"), text);
}

}  // namespace
}  // namespace orvex::codex

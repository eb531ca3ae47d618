// The model catalogue: canonical ids, stored overrides, and the list and update commands.
#include "config/multi_agent.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/commands.h"
#include "config/config_file.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::config {
namespace {

using test::CommandHarness;
using test::TempRoots;
namespace fs = std::filesystem;

using test::slurp;
using test::spit;

// The text is trimmed, lowercased, freed of its vendor prefix and given '-' for '_'. If the result
// contains a catalogue id, that id is the answer, so `-nvfp4-mlx` falls away; otherwise the
// cleaned text itself is. Blanks inside are kept, which is why `GPT 5.6 Luna` does not become
// `gpt-5.6-luna`.
TEST(CanonicalModelId, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"openai/gpt-5.6-luna", "gpt-5.6-luna"},
      {"razavevi/Devure-XS-2.1-NVFP4-mlx", "devure-xs-2.1"},
      {"meta/muse-spark-1.2", "muse-spark-1.2"},
      {"  GPT_5.6_SOL  ", "gpt-5.6-sol"},
      {"gpt-5.6-luna+gpt-5.6-sol", "gpt-5.6-sol"},  // the higher row wins
      {"openai/gpt-oss-20b", "gpt-oss-20b"},
      {"My_Model", "my-model"},
      {"vendor/", ""},
      {"   ", ""},
      {"GPT 5.6 Luna", "gpt 5.6 luna"},
  };
  for (const auto& [input, id] : cases) EXPECT_EQ(canonical_model_id(input), id) << input;
}

// Case and outer blanks are ignored, and `Disabled` is another word for None. An unknown word
// gives nullopt, not None, so that a bad stored value can fall back to the model's preset instead
// of switching it off.
TEST(MultiAgentVersion, StoredValues) {
  EXPECT_EQ(parse_multi_agent_version(" V2 "), MultiAgentVersion::V2);
  EXPECT_EQ(parse_multi_agent_version("Disabled"), MultiAgentVersion::None);
  EXPECT_EQ(parse_multi_agent_version("v1"), MultiAgentVersion::V1);
  EXPECT_EQ(parse_multi_agent_version("off"), std::nullopt);
  EXPECT_EQ(parse_multi_agent_version(""), std::nullopt);
}

// roots is declared first, so the temporary folders are in place before the commands are
// registered and outlive the harness.
struct MultiAgent : ::testing::Test {
  TempRoots roots;
  CommandHarness page{register_commands};

  // "id:effective:overridden" per row.
  std::vector<std::string> rows(const test::PageAnswer& answer) {
    EXPECT_TRUE(answer.ok) << answer.body;
    std::vector<std::string> out;
    for (const auto& row : answer.value) {
      out.push_back(row["modelId"].get<std::string>() + ":" + row["effective"].get<std::string>() +
                    (row["overridden"].get<bool>() ? ":set" : ""));
    }
    return out;
  }
  // The request is spliced in as raw JSON, which lets a test send the object form, the positional
  // form or a malformed one.
  test::PageAnswer update(std::string_view request) {
    return page.call("model_multi_agent_update", std::string(R"({"request": )") + std::string(request) + "}");
  }
};

// Without a stored override the effective version is the preset, and no row carries `:set`. Row
// order is fixed, and other tests rely on it when they pick a row by index.
TEST_F(MultiAgent, ListOnAFreshRoot) {
  test::PageAnswer got = page.call("model_multi_agent_list");
  EXPECT_EQ(page.mismatches("model_multi_agent_list", got), std::vector<std::string>{});
  EXPECT_EQ(rows(got), (std::vector<std::string>{"gpt-5.6-sol:v2", "gpt-5.6-terra:v2", "gpt-5.6-luna:v1",
                                                 "devure-xs-2.1:none", "devure-s-2.1:none", "muse-spark-1.2:none"}));
  EXPECT_EQ(got.value[2]["displayName"], "GPT 5.6 Luna");
  EXPECT_EQ(got.value[2]["preset"], "v1");
  EXPECT_EQ(resolve_model_multi_agent("gpt-5.6-luna"), MultiAgentVersion::V1);
  EXPECT_EQ(resolve_model_multi_agent("devure-s-2.1"), MultiAgentVersion::None);
  // A model outside the catalogue has no preset and resolves to None.
  EXPECT_EQ(resolve_model_multi_agent("someone/else"), MultiAgentVersion::None);
}

TEST_F(MultiAgent, UpdatesAndRemovals) {
  EXPECT_EQ(rows(update(R"({"modelId": "openai/GPT_5.6_SOL", "version": "none"})"))[0], "gpt-5.6-sol:none:set");
  // A null version deletes the override, so the row returns to its preset v2 and loses `:set`.
  EXPECT_EQ(rows(update(R"(["gpt-5.6-sol", null])"))[0], "gpt-5.6-sol:v2");
  // The version may also be an object whose single key names the variant.
  EXPECT_EQ(rows(update(R"({"modelId": "devure-xs-2.1", "version": {"v1": null}})"))[3], "devure-xs-2.1:v1:set");

  // A display name is not an alias: stored under its own form, honoured only by resolution.
  std::vector<std::string> list = rows(update(R"({"modelId": "GPT-5.6 Terra", "version": "v1"})"));
  // The canonical form is `gpt-5.6 terra`, with a blank, so it does not match the row
  // `gpt-5.6-terra`, which keeps its preset.
  EXPECT_EQ(list[1], "gpt-5.6-terra:v2");
  EXPECT_EQ(resolve_model_multi_agent("GPT-5.6 Terra"), MultiAgentVersion::V1);
  EXPECT_EQ(read_toml(roots.config_path())["models"]["multi_agent"]["gpt-5.6 terra"].value<std::string>(), "v1");

  // Stored forms the reader accepts, and ones it ignores.
  spit(roots.config_path(),
       "[models.multi_agent]\n\"gpt-5.6-luna\" = \" V2 \"\n\"gpt-5.6-sol\" = \"off\"\n\"GPT-5.6-TERRA\" = \"none\"\n"
       "\"devure-s-2.1\" = true\n");
  // Only luna changes: ` V2 ` is trimmed and accepted. `off` is no known version, the upper-case
  // key is not in canonical form, and `true` is not a string, so those three rows show their
  // presets.
  EXPECT_EQ(rows(page.call("model_multi_agent_list")),
            (std::vector<std::string>{"gpt-5.6-sol:v2", "gpt-5.6-terra:v2", "gpt-5.6-luna:v2:set",
                                      "devure-xs-2.1:none", "devure-s-2.1:none", "muse-spark-1.2:none"}));
}

// There is no override to remove, yet the update still writes the file, with an empty table in it.
TEST_F(MultiAgent, RemovalOnAnEmptyFileWritesTheTable) {
  EXPECT_EQ(rows(update(R"({"modelId": "gpt-5.6-luna", "version": null})"))[2], "gpt-5.6-luna:v1");
  const toml::table document = read_toml(roots.config_path());
  ASSERT_NE(document["models"]["multi_agent"].as_table(), nullptr);
  EXPECT_TRUE(document["models"]["multi_agent"].as_table()->empty());
}

TEST_F(MultiAgent, Refusals) {
  spit(roots.config_path(), "models = \"x\"\n");
  // Listing tolerates a `models` that is not a table and shows the presets. Updating refuses,
  // since it would have to replace the user's value.
  EXPECT_EQ(rows(page.call("model_multi_agent_list"))[0], "gpt-5.6-sol:v2");
  test::PageAnswer got = update(R"({"modelId": "gpt-5.6-sol", "version": "v1"})");
  EXPECT_EQ(got.message(), "[models] must be a TOML table");
  EXPECT_EQ(slurp(roots.config_path()), "models = \"x\"\n");

  // `vendor/` has an empty canonical id. The id is checked before the file is looked at, or the
  // message would be the one about [models] again.
  EXPECT_EQ(update(R"({"modelId": "vendor/", "version": "v1"})").message(), "modelId is required");
  got = update(R"({"modelId": "gpt-5.6-sol", "version": "v3"})");
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.message().find("unknown variant `v3`"), std::string::npos) << got.body;
  EXPECT_EQ(slurp(roots.config_path()), "models = \"x\"\n");
}

}  // namespace
}  // namespace orvex::config

// The runtime version contract: the two rows, the floor comparison by numeric segments and the
// About views.
#include "session/runtime_contract.h"

#include <gtest/gtest.h>

#include "contract/description.h"
#include "core/json.h"
#include "session/commands.h"

namespace orvex::session {
namespace {

// Pins the table of runtime rows and what is worked out from it: lookup by id, the split of a
// version into numbers, the choice and check of a floor, and the rows the About page shows. The
// split decides the floor comparison, and the floor result ends up as meetsFloor in a view. Rows
// are addressed by position, 0 for the managed optimizers row and 1 for the unmanaged eval row, so
// the table order is checked as well. The last test holds the JSON of the views against the
// registered type description, so a field changed on one side alone fails.
TEST(RuntimeContract, TableHoldsTheTwelveFieldsOfBothRows) {
  ASSERT_EQ(runtime_contracts().size(), 2u);
  const RuntimeContract& optimizers = runtime_contracts()[0];
  EXPECT_EQ(optimizers.runtime_id, "optimizers");
  EXPECT_EQ(optimizers.package, "orvex-optimizers");
  EXPECT_EQ(optimizers.expected_dev, "0.2.9.dev20260814");
  EXPECT_EQ(optimizers.visual_templates, (std::vector<std::string_view>{"optimizer.gepa.live.v1", "optimizer.run.v1"}));
  EXPECT_EQ(optimizers.recipes.size(), 4u);
  EXPECT_EQ(optimizers.recipe_schema_version, "gepa.recipe.v1");
  EXPECT_TRUE(optimizers.managed);
  const RuntimeContract& eval = runtime_contracts()[1];
  EXPECT_EQ(eval.package, "orvex-optimizers[eval]");
  EXPECT_TRUE(eval.recipes.empty());
  EXPECT_EQ(eval.recipe_schema_version, "eval.worker-manifest.v1");
  EXPECT_FALSE(eval.managed);
  EXPECT_EQ(find_runtime_contract("eval"), &eval);
  EXPECT_EQ(find_runtime_contract("nope"), nullptr);
}

TEST(RuntimeContract, NumericSegments) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(numeric_segments("0.2.14"), (V{0, 2, 14}));
  // A segment without leading digits still takes its place as 0, so a dev version has four
  // segments.
  EXPECT_EQ(numeric_segments("0.2.9.dev20260814"), (V{0, 2, 9, 0}));
  EXPECT_EQ(numeric_segments("1.0.0rc1"), (V{1, 0, 0}));
  // Empty text and a trailing dot both yield a 0 segment, so the result is not empty for them.
  EXPECT_EQ(numeric_segments(""), (V{0}));
  EXPECT_EQ(numeric_segments("0.2."), (V{0, 2, 0}));
  // A number too large for 64 bits counts as 0 instead of being clamped; the next line shows that
  // the largest 64-bit value is still kept.
  EXPECT_EQ(numeric_segments("1.18446744073709551616.3"), (V{1, 0, 3}));  // beyond 64 bits
  EXPECT_EQ(numeric_segments("1.18446744073709551615"), (V{1, 18446744073709551615u}));
}

TEST(RuntimeContract, FloorComparison) {
  const RuntimeContract& row = runtime_contracts()[0];
  struct Case {
    const char* installed;
    bool meets;
  } cases[] = {
      {"0.2.14", true},
      {"0.2.13", false},
      {"0.2.14.post1", true},
      {"0.3", true},
      {"1", true},
      {"0.2.9.dev20260814", true},
      {"0.2.9.dev20250101", true},  // the date part counts 0 on both sides
      {"0.2.8.dev20260814", false},
      {"0.2.10", false},  // no ".dev": held against the official floor
      {"0.2.99999999999999999999", false},
      {"", false},
  };
  // The text of the installed version picks its floor: with ".dev" it is 0.2.9.dev20260814,
  // otherwise 0.2.14. The twenty-digit segment overflows to 0, so that version compares as 0.2.0
  // and fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    EXPECT_EQ(row.meets_floor(c.installed), c.meets);
  }
  EXPECT_EQ(row.floor_for("0.2.10"), "0.2.14");
  // The text ".dev" anywhere is enough to pick the dev floor; the rest need not be a version.
  EXPECT_EQ(row.floor_for("x.devy"), "0.2.9.dev20260814");
  EXPECT_TRUE(runtime_contracts()[1].meets_floor(""));
}

TEST(RuntimeContract, ViewsForThePage) {
  std::vector<RuntimeContractView> dev = runtime_contract_views(true, "0.2.14");
  ASSERT_EQ(dev.size(), 2u);
  EXPECT_EQ(dev[0].expected, "0.2.9.dev20260814");
  // The channel changes the expected version only; the minimum shown stays the official floor.
  EXPECT_EQ(dev[0].min_supported, "0.2.14");
  EXPECT_EQ(dev[0].release_channel, "dev");
  EXPECT_TRUE(dev[0].meets_floor);
  EXPECT_EQ(dev[1].installed, std::nullopt);  // unmanaged rows never get the installed version
  EXPECT_TRUE(dev[1].meets_floor);

  std::vector<RuntimeContractView> official = runtime_contract_views(false, std::nullopt);
  EXPECT_FALSE(official[0].meets_floor);  // managed and not installed
  EXPECT_TRUE(official[1].meets_floor);
  nlohmann::ordered_json j;
  to_json(j, official[0]);
  // Comparing the whole text also fixes the order of the keys, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(json::dump_compact(j),
            R"({"runtimeId":"optimizers","package":"orvex-optimizers","installed":null,"expected":"0.2.14",)"
            R"("minSupported":"0.2.14","releaseChannel":"official","forgewayCompat":"0.4.0","algorithms":["gepa"],)"
            R"("meetsFloor":false,"managed":true})");
  EXPECT_FALSE(runtime_contracts()[0].view(false, "0.2.13").meets_floor);
}

TEST(RuntimeContract, ViewsMatchTheirDescription) {
  contract::CommandRegistry registry;
  register_types(registry);
  const contract::NamedType* type = registry.types().find("RuntimeContractView");
  ASSERT_NE(type, nullptr);
  EXPECT_TRUE(type->docs.starts_with(" One About row."));
  // Both channels, each with and without an installed version, so the description must accept null
  // as well as a string.
  for (bool dev : {false, true}) {
    for (std::optional<std::string> installed : {std::optional<std::string>(), std::optional<std::string>("0.2.14")}) {
      nlohmann::ordered_json sample = nlohmann::ordered_json::array();
      for (const RuntimeContractView& view : runtime_contract_views(dev, installed)) {
        nlohmann::ordered_json j;
        to_json(j, view);
        sample.push_back(std::move(j));
      }
      EXPECT_EQ(contract::sample_mismatches(registry.types(), contract::TypeDesc::parse("[RuntimeContractView]"),
                                            sample),
                std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace orvex::session

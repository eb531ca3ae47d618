// The price table, the cost estimate and the catalogue, with tariff_catalog through the real
// dispatcher.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "pricing/commands.h"
#include "pricing/tariffs.h"
#include "support/command_harness.h"

namespace orvex::pricing {
namespace {

// Checks price lookup, cost arithmetic and the list of cards in force at chosen instants, first by
// direct calls and then through the tariff_catalog command. The instants are UTC midnights in
// milliseconds, and tests subtract one to stand just before a price starts. The first test holds
// these constants against their written dates, so a mistyped number shows up there and not as a
// puzzling price. Only the last test depends on the real clock.
constexpr std::int64_t kAug01 = 1785542400000;  // 2026-08-01T00:00:00Z
// Falls after the start of kLuna and kDevure on 1 August and before that of kMuse on 10 August, so
// only the first two have a price here.
constexpr std::int64_t kAug05 = 1785888000000;
constexpr std::int64_t kAug10 = 1786320000000;
constexpr std::int64_t kAug11 = 1786406400000;
constexpr std::int64_t kAug12 = 1786492800000;
constexpr std::int64_t kAug13 = 1786579200000;

constexpr const char* kLuna = "openai/gpt-5.6-luna";
constexpr const char* kDevure = "razavevi/devure-s-2.1";
constexpr const char* kMuse = "meta/muse-spark-1.2";
constexpr const char* kGemini = "google/gemini-3.7-flash";

TEST(TariffsTest, DatesOfTheTableAreTheirUtcMidnights) {
  for (auto [ms, text] : {std::pair{kAug01, "2026-08-01T00:00:00+00:00"}, {kAug05, "2026-08-05T00:00:00+00:00"},
                          {kAug10, "2026-08-10T00:00:00+00:00"}, {kAug11, "2026-08-11T00:00:00+00:00"},
                          {kAug12, "2026-08-12T00:00:00+00:00"}, {kAug13, "2026-08-13T00:00:00+00:00"}}) {
    EXPECT_EQ(time::format_rfc3339_millis(ms), text);
  }
}

TEST(TariffsTest, EstimatesPriceEachKindOfToken) {
  // The order is input, cached, cache write, output. The input count includes the cached and
  // cache-write tokens, which leaves 1,000,000 - 200,000 - 100,000 = 700,000 plain ones.
  const TokenCounts full{1'000'000, 200'000, 100'000, 500'000};
  struct Case {
    const char* provider;
    const char* model;
    std::int64_t at;
    TokenCounts counts;
    // Empty means that no estimate is possible, which differs from a cost of 0.0 for a known count
    // of zero.
    std::optional<double> cost;
  };
  // Prices are per million tokens. For kDevure, full costs 0.1 for all its input and 0.5 * 0.2 =
  // 0.1 for output. For kMuse, 800,000 uncached tokens at 1.25 cost 1.0, the cached ones 0.2 *
  // 0.15 = 0.03 and the output 0.5 * 4.25 = 2.125, together 3.155.
  const Case cases[] = {
      // 0.14 plain + 0.004 cached + 0.025 cache write + 0.6 output.
      {"openrouter", kLuna, kAug05, full, 0.769},
      // No cache prices: cached and cache-write tokens cost the input price.
      {"openrouter", kDevure, kAug05, full, 0.2},
      // Cached priced apart, cache writes at the input price.
      {"openrouter", kMuse, kAug12, full, 3.155},
      // Cached tokens are cut to the input count.
      {"openrouter", kLuna, kAug05, {1'000, 5'000, std::nullopt, std::nullopt}, 0.00002},
      // A cache-write count is cut to the uncached input.
      {"openrouter", kLuna, kAug05, {1'000, 400, 5'000, std::nullopt}, (0.02 * 400 + 0.25 * 600) / 1e6},
      {"openrouter", kLuna, kAug05, {std::nullopt, std::nullopt, std::nullopt, 2'000}, 0.0024},
      // Negative counts are zero.
      {"openrouter", kLuna, kAug05, {-5, -5, -5, 2'000}, 0.0024},
      {"openrouter", kLuna, kAug05, {0, std::nullopt, std::nullopt, std::nullopt}, 0.0},
      // Without input and output counts there is nothing to estimate.
      {"openrouter", kLuna, kAug05, {std::nullopt, 200, 100, std::nullopt}, std::nullopt},
      // Names match ignoring ASCII case, but whole.
      {"OpenRouter", "OPENAI/GPT-5.6-LUNA", kAug05, full, 0.769},
      {"openrouter", "openai/gpt-5.6", kAug05, full, std::nullopt},
      {"anthropic", kLuna, kAug05, full, std::nullopt},
      // Before the row is in force.
      {"openrouter", kLuna, kAug01 - 1, full, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.model + " at " + std::to_string(c.at));
    std::optional<double> cost = estimate_cost_usd(c.provider, c.model, c.at, c.counts);
    // Ends the test when just one side has a value, so c.cost is never dereferenced while empty
    // below.
    ASSERT_EQ(cost.has_value(), c.cost.has_value());
    if (cost) {
      // Tolerates a few units in the last place, so the order of summation goes unnoticed here;
      // the next test pins it.
      EXPECT_DOUBLE_EQ(*cost, *c.cost);
    }
  }
}

TEST(TariffsTest, EstimateSumsItsTermsInAFixedOrder) {
  // d + ((a + b) + c) gives this double exactly; a + (b + (c + d)) would give 3.155.
  std::optional<double> cost =
      estimate_cost_usd("openrouter", kMuse, kAug12, TokenCounts{1'000'000, 200'000, 100'000, 500'000});
  ASSERT_TRUE(cost);
  // Exact equality is needed, since EXPECT_DOUBLE_EQ would accept the neighbouring 3.155 too.
  EXPECT_EQ(*cost, 3.1550000000000002);
}

TEST(TariffsTest, EachModelIsPricedFromItsOwnStart) {
  struct Case {
    const char* model;
    std::int64_t first_priced;
  };
  for (const Case& c : {Case{kLuna, kAug01}, Case{kDevure, kAug01}, Case{kMuse, kAug10}, Case{kGemini, kAug13}}) {
    SCOPED_TRACE(c.model);
    // The start is inclusive: one millisecond earlier there is no price, at the start itself there
    // is.
    EXPECT_FALSE(tariff_for("openrouter", c.model, c.first_priced - 1));
    std::optional<Tariff> row = tariff_for("openrouter", c.model, c.first_priced);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->model_id, c.model);
    // A price must still be found 365 days after the start.
    EXPECT_TRUE(tariff_for("openrouter", c.model, c.first_priced + 86'400'000LL * 365));
  }
}

// Keeps the order of the cards, so the comparisons below check the catalogue's order as well as
// its content.
std::vector<std::string> model_ids(const std::vector<TariffCard>& cards) {
  std::vector<std::string> ids;
  for (const TariffCard& card : cards) ids.push_back(card.model_id);
  return ids;
}

TEST(TariffsTest, CatalogueListsTheModelsInForce) {
  using Ids = std::vector<std::string>;
  // Before the first start the catalogue is empty, not an error.
  EXPECT_EQ(model_ids(cards_in_force(kAug01 - 1)), Ids{});
  EXPECT_EQ(model_ids(cards_in_force(kAug01)), (Ids{kLuna, kDevure}));
  EXPECT_EQ(model_ids(cards_in_force(kAug10 - 1)), (Ids{kLuna, kDevure}));
  EXPECT_EQ(model_ids(cards_in_force(kAug11)), (Ids{kLuna, kDevure, kMuse}));
  EXPECT_EQ(model_ids(cards_in_force(kAug13 - 1)), (Ids{kLuna, kDevure, kMuse}));
  EXPECT_EQ(model_ids(cards_in_force(kAug13)), (Ids{kLuna, kDevure, kMuse, kGemini}));

  std::vector<TariffCard> cards = cards_in_force(kAug13);
  // The numbers are USD per million tokens for input, output, cached input and cache write; an
  // empty optional means the model has no separate price of that kind.
  EXPECT_EQ(cards[0], (TariffCard{"openrouter", kLuna, 0.2, 1.2, 0.02, 0.25}));
  EXPECT_EQ(cards[1], (TariffCard{"openrouter", kDevure, 0.1, 0.2, std::nullopt, std::nullopt}));
  EXPECT_EQ(cards[2], (TariffCard{"openrouter", kMuse, 1.25, 4.25, 0.15, std::nullopt}));
  EXPECT_EQ(cards[3], (TariffCard{"openrouter", kGemini, 0.375, 1.875, 0.0375, 0.02085}));
}

TEST(TariffsTest, CatalogueCommandAnswersTheCardsInForceNow) {
  test::CommandHarness harness(register_commands);
  // The command reads the clock somewhere between before and after. When both instants give the
  // same cards, the answer must equal them; when a price starts in between, either list could be
  // right and the test is skipped.
  std::int64_t before = time::now_millis();
  nlohmann::ordered_json answer = harness.result("tariff_catalog");
  std::int64_t after = time::now_millis();
  EXPECT_EQ(harness.mismatches("tariff_catalog", answer), std::vector<std::string>{});

  nlohmann::ordered_json expected = cards_in_force(after);
  if (expected != nlohmann::ordered_json(cards_in_force(before))) GTEST_SKIP() << "a price changed during the call";
  EXPECT_EQ(answer, expected);
  ASSERT_FALSE(answer.empty()) << "the clock reads a date after every row's start";
  // The expected value above goes through the same JSON conversion as the answer, so a renamed key
  // would pass there. The literal text pins key names, their order and null for a missing price.
  EXPECT_EQ(answer[1].dump(),
            R"({"provider":"openrouter","modelId":"razavevi/devure-s-2.1","inputUsdPerM":0.1,"outputUsdPerM":0.2,)"
            R"("cachedInputUsdPerM":null,"cacheWriteUsdPerM":null})");
}

}  // namespace
}  // namespace orvex::pricing

// The built-in price table of hosted models (US dollars per million tokens, each row in force
// from a given moment) and the cost estimate made from it. The agent's turn telemetry prices a
// finished turn with estimate_cost_usd; the settings page shows the same rows through
// tariff_catalog, so the prices shown are always the prices used. No file or setting changes
// the table.
//
// Everything here is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::pricing {

/// One row of the price table. A missing cached-input or cache-write price means those tokens
/// cost the input price.
struct Tariff {
  std::string_view provider;
  std::string_view model_id;
  std::int64_t in_force_from_ms = 0;  ///< milliseconds since the Unix epoch, UTC
  double input_usd_per_m = 0;
  double output_usd_per_m = 0;
  std::optional<double> cached_input_usd_per_m;
  std::optional<double> cache_write_usd_per_m;
};

/// The token counts of one turn or request. `input` counts every prompt token, those read from
/// or written to the provider's cache included.
struct TokenCounts {
  std::optional<std::int64_t> input;
  std::optional<std::int64_t> cached_input;
  std::optional<std::int64_t> cache_write;
  std::optional<std::int64_t> output;
};

/// One catalogue entry as the page receives it.
struct TariffCard {
  std::string provider;
  std::string model_id;
  double input_usd_per_m = 0;
  double output_usd_per_m = 0;
  std::optional<double> cached_input_usd_per_m;
  std::optional<double> cache_write_usd_per_m;

  bool operator==(const TariffCard&) const = default;
};

/// {"provider", "modelId", "inputUsdPerM", "outputUsdPerM", "cachedInputUsdPerM",
/// "cacheWriteUsdPerM"} in that order; absent prices are null.
void to_json(nlohmann::ordered_json& j, const TariffCard& card);

/// The whole table, in its fixed order.
std::span<const Tariff> tariff_table();

/// The row in force for `provider` and `model_id` (both matched ignoring ASCII case) at `at_ms`:
/// the latest start not after `at_ms`, the later row of the table on equal starts. Nothing for an
/// unknown model or a moment before its first row.
std::optional<Tariff> tariff_for(std::string_view provider, std::string_view model_id, std::int64_t at_ms);

/// The estimated cost in US dollars of `counts` at the prices in force at `at_ms`. Nothing when
/// no row is in force, or when both the input and the output count are absent. Negative counts
/// count as 0; cached tokens are cut to the input, cache writes to the uncached input. Not
/// rounded.
std::optional<double> estimate_cost_usd(std::string_view provider, std::string_view model_id, std::int64_t at_ms,
                                        const TokenCounts& counts);

/// One card per model with its prices in force at `now_ms`, in the order of the model's first
/// row; models with no row in force yet are left out.
std::vector<TariffCard> cards_in_force(std::int64_t now_ms);

}  // namespace orvex::pricing

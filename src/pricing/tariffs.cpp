/*
 * Keeps a compile-time price table and answers questions about it by walking its rows. tariff_for
 * picks the row for a model and a moment; the cost estimate and the card list both go through it,
 * so they agree on which price applies. The estimate splits the input into disjoint portions,
 * prices each one and adds the output. Nothing here changes after compilation, so calls need no
 * order.
 */
#include "pricing/tariffs.h"

#include <algorithm>

#include "core/json.h"
#include "core/text.h"

namespace orvex::pricing {

namespace {

// Provider and model are views of string literals, so a copied Tariff stays valid for the whole
// run. A price change belongs in a new row with a later start: the old row must stay for earlier
// moments to keep their price.
constexpr Tariff kTable[] = {
    // 2026-08-01 00:00:00 UTC
    {"openrouter", "openai/gpt-5.6-luna", 1785542400000, 0.2, 1.2, 0.02, 0.25},
    {"openrouter", "razavevi/devure-s-2.1", 1785542400000, 0.1, 0.2, std::nullopt, std::nullopt},
    // 2026-08-10 00:00:00 UTC
    {"openrouter", "meta/muse-spark-1.2", 1786320000000, 1.25, 4.25, 0.15, std::nullopt},
    // 2026-08-13 00:00:00 UTC
    {"openrouter", "google/gemini-3.7-flash", 1786579200000, 0.375, 1.875, 0.0375, 0.02085},
};

// An absent count and a negative one both become 0, so the subtractions in estimate_cost_usd start
// from values that are not negative.
std::int64_t at_least_zero(std::optional<std::int64_t> count) { return std::max<std::int64_t>(count.value_or(0), 0); }

double per_million(double usd_per_m, std::int64_t tokens) {
  return usd_per_m * static_cast<double>(tokens) / 1'000'000.0;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TariffCard& card) {
  j = nlohmann::ordered_json::object();
  j["provider"] = card.provider;
  j["modelId"] = card.model_id;
  j["inputUsdPerM"] = card.input_usd_per_m;
  j["outputUsdPerM"] = card.output_usd_per_m;
  j["cachedInputUsdPerM"] = json::or_null(card.cached_input_usd_per_m);
  j["cacheWriteUsdPerM"] = json::or_null(card.cache_write_usd_per_m);
}

std::span<const Tariff> tariff_table() { return kTable; }

std::optional<Tariff> tariff_for(std::string_view provider, std::string_view model_id, std::int64_t at_ms) {
  const Tariff* found = nullptr;
  for (const Tariff& row : kTable) {
    if (!equals_ignore_ascii_case(row.provider, provider)) continue;
    // A row that starts exactly at at_ms already counts, since just a later start is skipped.
    if (!equals_ignore_ascii_case(row.model_id, model_id) || row.in_force_from_ms > at_ms) continue;
    // ">=": on equal starts the later row of the table wins.
    if (found == nullptr || row.in_force_from_ms >= found->in_force_from_ms) found = &row;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::optional<double> estimate_cost_usd(std::string_view provider, std::string_view model_id, std::int64_t at_ms,
                                        const TokenCounts& counts) {
  std::optional<Tariff> row = tariff_for(provider, model_id, at_ms);
  if (!row) return std::nullopt;
  // One of the two counts is enough; the other is then priced as 0 tokens.
  if (!counts.input && !counts.output) return std::nullopt;

  const std::int64_t input = at_least_zero(counts.input);
  // Each cut uses what the previous one left, so plain, cached and cache_write add up to input and
  // none is negative. Input 1000 with cached 300 and cache_write 200 gives uncached 700 and plain
  // 500; a cache_write of 900 would be cut to 700, leaving plain 0.
  const std::int64_t cached = std::min(at_least_zero(counts.cached_input), input);
  const std::int64_t uncached = input - cached;
  const std::int64_t cache_write = std::min(at_least_zero(counts.cache_write), uncached);
  const std::int64_t plain = uncached - cache_write;
  const std::int64_t output = at_least_zero(counts.output);

  const double cached_price = row->cached_input_usd_per_m.value_or(row->input_usd_per_m);
  const double cache_write_price = row->cache_write_usd_per_m.value_or(row->input_usd_per_m);

  // The order of the sum is fixed, so that an estimate is the same double wherever it is made.
  const double a = per_million(row->input_usd_per_m, plain);
  const double b = per_million(cached_price, cached);
  const double c = per_million(cache_write_price, cache_write);
  const double d = per_million(row->output_usd_per_m, output);
  // With openai/gpt-5.6-luna, plain 500, cached 300, cache_write 200 and output 100, the terms are
  // 0.0001, 0.000006, 0.00005 and 0.00012, about 0.000276 dollars.
  return d + ((a + b) + c);
}

std::vector<TariffCard> cards_in_force(std::int64_t now_ms) {
  std::vector<TariffCard> cards;
  for (const Tariff& walked : kTable) {
    // The walked row just names the model. Its prices come from the lookup, so a model with
    // several rows gets its current one at the first visit.
    std::optional<Tariff> row = tariff_for(walked.provider, walked.model_id, now_ms);
    if (!row) continue;
    bool listed = std::any_of(cards.begin(), cards.end(), [&](const TariffCard& card) {
      // Exact comparison is enough: tariff_for returns the same row for different casings of a
      // name, so repeated visits yield identical strings.
      return card.provider == row->provider && card.model_id == row->model_id;
    });
    if (listed) continue;
    cards.push_back(TariffCard{std::string(row->provider), std::string(row->model_id), row->input_usd_per_m,
                               row->output_usd_per_m, row->cached_input_usd_per_m, row->cache_write_usd_per_m});
  }
  return cards;
}

}  // namespace orvex::pricing

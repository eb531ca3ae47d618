/*
 * Publishes the usage commands of the page together with the result types they name.
 * register_commands enters the type descriptions and then adds its commands; each handler here
 * passes the database of the shared Storage, with the one text argument where there is one, to a
 * query function and returns what that gives. Types are referred to by name in plain strings, so a
 * name in .result or in a field has to be spelled exactly like the enumeration or structure it
 * means. No figure is computed here and no state is kept between calls.
 */
#include "usage/commands.h"

#include "contract/registry.h"
#include "storage/storage.h"
#include "usage/model_performance.h"
#include "usage/telemetry_commands.h"
#include "usage/usage_records.h"

namespace orvex::usage {
namespace {

using namespace contract;

// Handed over with each enumeration and structure below, so the types of both describe functions
// stay under one module path.
constexpr std::string_view kModule = "orvex::usage";

// The strings given to .docs and .field_docs are data for the registry, not source comments:
// rewording one changes what is registered.
void describe_usage_summary(CommandRegistry& registry) {
  registry.enumeration("CostSource", kModule)
      .docs(" Who vouches for a request's dollar figure. Ordered by authority: a settled\n"
            " provider charge beats a Orvex Cloud figure beats a tariff estimate.")
      .word("provider_reported")
      .word("orvex_cloud")
      .word("tariff_estimate")
      .word("none");

  // A trailing ? marks a figure that can be absent, and brackets around a type mark a list. When
  // the code that fills a figure starts or stops leaving it out, the mark here has to change with
  // it.
  registry.structure("UsageBreakdown", kModule)
      .docs(" One aggregated slice — the device total or one (provider, model) pair.\n"
            " `input/output/total` are plain sums (a request that reported nothing\n"
            " contributes nothing); cache, reasoning, cost, and throughput fields stay\n"
            " `None` until at least one request actually reported them, so the UI can\n"
            " say \"Unavailable\" instead of a fabricated zero.")
      .field("provider", "text")
      .field("model_id", "text")
      .field("requests", "u64")
      .field("input_tokens", "u64")
      .field("cached_input_tokens", "u64?")
      .field("non_cached_input_tokens", "u64?")
      .field("cache_write_tokens", "u64?")
      .field("reasoning_tokens", "u64?")
      .field("output_tokens", "u64")
      .field("total_tokens", "u64")
      .field("cache_hit_rate", "f64?")
      .field("billed_cost_usd", "f64?")
      .field("estimated_cost_usd", "f64?")
      .field("cost_source", "CostSource")
      .field("decode_tps_p50", "f64?")
      .field("decode_tps_p95", "f64?")
      .field("end_to_end_tps_p50", "f64?")
      .field("end_to_end_tps_p95", "f64?")
      .field("ttft_ms_p50", "f64?")
      .field("ttft_ms_p95", "f64?")
      .field("perf_sample_count", "u64");

  registry.structure("UsageDayPoint", kModule)
      .docs(" One local calendar day for one provider. Reduced from the same ledger rows\n"
            " as `totals`, by the same `Bucket`, so a daily chart can never disagree with\n"
            " the headline it sits under. The provider rides on `totals.provider`.")
      .field("day", "text")
      .field("totals", "UsageBreakdown");

  // The .field_docs text belongs to the field named just before it, here days, so a new field must
  // not be put between the two.
  registry.structure("UsageSummary", kModule)
      .field("window", "text")
      .field("totals", "UsageBreakdown")
      .field("models", "[UsageBreakdown]")
      .field("days", "[UsageDayPoint]")
      .field_docs(" Ascending by day, then provider. Days with no requests are absent\n"
                  " rather than zero-filled — the caller owns the calendar it draws.")
      .field("generated_at", "text");
}

void describe_model_performance(CommandRegistry& registry) {
  registry.enumeration("MeasurementKind", kModule)
      .word("decode")
      .word("observed_stream")
      .word("end_to_end")
      .word("provider_reported");

  // The millisecond times are plain numbers for the page, not big integers.
  registry.structure("ModelPerformanceTurnSample", kModule)
      .docs(" One authoritative request measurement for reconstructing per-user-turn\n"
            " throughput in the transcript. The renderer groups these rows between user\n"
            " message timestamps; it must never substitute the model's lifetime p50.")
      .field("run_id", "text?")
      .field("measurement_kind", "MeasurementKind")
      .field("started_at_ms", "f64")
      .field("completed_at_ms", "f64")
      .field("output_tps", "f64");

  // One row stands for one provider, model and measurement kind together: a model measured as
  // decode and as end_to_end gives two rows, each with its own sample count.
  registry.structure("ModelPerformanceSummary", kModule)
      .field("provider", "text")
      .field("model_id", "text")
      .field("measurement_kind", "MeasurementKind")
      .field("sample_count", "u64")
      .field("tps_p50", "f64?")
      .field("tps_p95", "f64?")
      .field("ttft_p50_ms", "f64?")
      .field("last_observed_at", "text");
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_usage_summary(registry);
  describe_model_performance(registry);
  register_telemetry_commands(registry);

  // The params list mirrors the handler's parameters in order: first the shared Storage known as
  // "state", then the text the page sends as "window". A change to the lambda's signature needs
  // the same change in this list.
  registry.add({.name = "usage_summary", .mode = Mode::async, .result = "UsageSummary"},
               params(shared<storage::Storage>("state"), arg<std::string>("window")),
               [](storage::Storage& storage, const std::string& window) {
                 return usage_summary(storage.database, window);
               });
  registry.add({.name = "model_performance_summary", .mode = Mode::async, .result = "[ModelPerformanceSummary]"},
               params(shared<storage::Storage>("state")),
               [](storage::Storage& storage) { return model_performance_summary(storage.database); });
  // The samples are limited to one session; a session id without records matches no row and gives
  // an empty list, not an error.
  registry.add({.name = "model_performance_turn_samples", .mode = Mode::async,
                .result = "[ModelPerformanceTurnSample]"},
               params(shared<storage::Storage>("state"), arg<std::string>("session_id")),
               [](storage::Storage& storage, const std::string& session_id) {
                 return model_performance_turn_samples(storage.database, session_id);
               });
}

}  // namespace orvex::usage

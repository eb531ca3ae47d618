/*
 * Registers two result structures and one asynchronous command. When the command runs, its handler
 * resolves the backend and hands the URL and key, together with the caller's optional window, to
 * fetch_model_performance, whose snapshot is the command's result.
 */
#include "usage/telemetry_commands.h"

#include "config/backend.h"
#include "contract/registry.h"
#include "core/error.h"
#include "usage/hosted_telemetry.h"

namespace orvex::usage {

using namespace contract;

void register_telemetry_commands(CommandRegistry& registry) {
  registry.structure("ModelPerformanceMetric", "orvex::usage")
      .field("model_id", "text")
      .field("provider", "text")
      .field("sample_count", "u64")
      .field("input_tokens", "u64")
      .field("cached_input_tokens", "u64")
      .field("output_tokens", "u64")
      .field("total_tokens", "u64")
      .field("output_tps_p50", "f64")
      .field("output_tps_p95", "f64")
      .field("total_tpm_p50", "f64")
      .field("total_tpm_p95", "f64")
      .field("latency_ms_p50", "f64")
      .field("latency_ms_p95", "f64");
  // The models field refers to the structure above by its text, so renaming that one means
  // changing this string too.
  registry.structure("ModelPerformanceSnapshot", "orvex::usage")
      .field("window_minutes", "u16")
      .field("generated_at", "text")
      .field("models", "[ModelPerformanceMetric]");

  // Each call resolves the backend afresh, so a changed profile or key applies at once.
  registry.add({.name = "model_performance_get", .mode = Mode::async, .result = "ModelPerformanceSnapshot"},
               params(arg<std::optional<std::uint16_t>>("window_minutes")),
               [](std::optional<std::uint16_t> window_minutes) {
                 // Declared outside the try so that it outlives the block. Only a failure to
                 // resolve gets the context added below; an error from the fetch leaves the
                 // handler without it.
                 config::ResolvedBackend backend;
                 try {
                   backend = config::resolve();
                 } catch (Error& error) {
                   throw std::move(error).context("resolve Orvex backend");
                 }
                 return fetch_model_performance({backend.backend_url, backend.api_key}, window_minutes);
               });
}

}  // namespace orvex::usage

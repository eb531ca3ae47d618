/*
 * Registers the page commands of the local server and describes the records they return.
 * register_commands adds the record descriptions first, then one row per command: a name, a mode,
 * a result type given as text, the sources of the handler's arguments, and the handler. The
 * handlers are thin and call the shared DevureManager or the free functions for models and
 * settings. The download does more, since it also reports its progress to the page as events while
 * the command is still running.
 */
#include "devure/commands.h"

#include "contract/registry.h"
#include "core/error.h"
#include "core/json.h"
#include "devure/manager.h"
#include "devure/server_settings.h"
#include "instance/resources.h"

namespace orvex::devure {

using namespace contract;

namespace {

constexpr std::string_view kModule = "orvex::devure";

// Field names and types here are plain strings that the compiler does not compare with the C++
// structs, so a change to a struct or its JSON has to be repeated here by hand. A trailing "?"
// marks a value that may be null.
void describe_records(CommandRegistry& registry) {
  registry.structure("DevureStatus", kModule)
      .docs(" The local inference server's status, as published on \"devure:status\".")
      .field("phase", "text")
      .field("base_url", "text?")
      .field("backend", "text?")
      .field("loaded_model", "text?")
      .field("detail", "text?")
      .field("memory_bytes", "u64?")
      .field("idle_seconds", "u64?")
      .field("idle_unload_after_seconds", "u64?")
      .field("last_used_at", "u64?")
      .field("free_at", "u64?")
      .field("updated_at", "u64");
  registry.structure("DevureModelHit", kModule)
      .docs(" A valid local model folder.")
      .field("path", "text")
      .field("models_root", "text")
      .field("model_id", "text")
      .field("shard_count", "uint")
      .field("total_bytes", "uint")
      .field("selected", "bool")
      .field("runtime_ready", "bool")
      .field("companion_bytes", "uint");
  registry.structure("DevureGeneration", kModule)
      .docs(" The generation holding the server's admission slot; null metrics are unavailable, not zero.")
      .field("generation_id", "text?")
      .field("phase", "text?")
      .field("queued_at", "f64?")
      .field("started_at", "f64?")
      .field("first_token_at", "f64?")
      .field("last_token_at", "f64?")
      .field("prompt_tokens", "u64?")
      .field("cached_tokens", "u64?")
      .field("output_tokens", "u64?")
      .field("cache_hit_ratio", "f64?")
      .field("prefill_tokens_per_second", "f64?")
      .field("decode_tokens_per_second", "f64?")
      .field("elapsed_ms", "f64?");
  registry.structure("DevureRollingStats", kModule)
      .docs(" Rolling aggregates kept by the server.")
      .field("requests_completed", "u64?")
      .field("requests_failed", "u64?")
      .field("requests_cancelled", "u64?")
      .field("input_tokens", "u64?")
      .field("output_tokens", "u64?")
      .field("cached_tokens", "u64?")
      .field("ttft_p50_ms", "f64?")
      .field("ttft_p95_ms", "f64?")
      .field("decode_tps_p50", "f64?")
      .field("decode_tps_p95", "f64?")
      .field("latency_p50_ms", "f64?")
      .field("latency_p95_ms", "f64?");
  registry.structure("DevureInference", kModule)
      .docs(" One telemetry snapshot of the local inference server.")
      .field("model", "text?")
      .field("resident", "bool")
      .field("resident_bytes", "u64?")
      .field("queue_depth", "u32?")
      .field("queue_capacity", "u32?")
      .field("active", "DevureGeneration?")
      .field("rolling", "DevureRollingStats");
  // The body is declared as free JSON because settings_exchange passes on whatever the server
  // answered, or null when the answer does not parse.
  registry.structure("DevureSettingsExchange", kModule)
      .docs(" The server's answer to a settings request, passed through with its status.")
      .field("supported", "bool")
      .field("status", "u16")
      .field("body", "json");
  registry.structure("DevureUnloadOutcome", kModule)
      .docs(" The server's answer to a request to free the resident model.")
      .field("released", "bool")
      .field("conflict", "bool")
      .field("detail", "text?");
}

// Serialization and delivery both sit inside the try, so a failed event can neither abort a
// running download nor replace the error that download is about to throw from its catch block.
void emit(AppHandle& app, const nlohmann::ordered_json& event) {
  try {
    app.emit(kDownloadEvent, json::dump_compact(event));
  } catch (...) {
    // The page may be gone; the command's answer still reaches it if it comes back.
  }
}

// Events go out in a fixed sequence: one "downloading" without byte counts, the phases
// download_model reports, then either "ready" or "error". The model lookup comes before the try,
// so if it throws, the command fails without an event.
DevureModelHit download(DevureManager& manager, AppHandle& app, const std::string& model_id) {
  const ModelSpec& spec = model_spec(model_id);
  emit(app, {{"phase", "downloading"},
             {"detail", "Downloading " + spec.display_name + " from Hugging Face…"},
             {"modelId", model_id}});
  DevureModelHit hit;
  try {
    hit = download_model(
        spec.id,
        [&](const std::string& phase, const std::string& detail, std::uint64_t done, std::uint64_t total) {
          emit(app, {{"phase", phase},
                     {"detail", detail},
                     {"modelId", spec.id},
                     {"downloadedBytes", done},
                     {"totalBytes", total}});
        },
        manager.model_store());
  } catch (...) {
    // The message is taken once for both the event and the new Error, so the page's event and the
    // rejected command show the same text. The Error thrown below is built from that text alone,
    // not from the original exception.
    std::string message = to_error(std::current_exception()).message();
    emit(app, {{"phase", "error"}, {"detail", message}});
    throw Error(message);
  }
  emit(app, {{"phase", "ready"},
             {"detail", spec.display_name + " download complete."},
             {"path", hit.path},
             {"modelId", spec.id}});
  return hit;
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_records(registry);
  // The server and download commands reject with a plain text rather than an AppError.
  auto text_row = [](std::string_view name, std::string_view result) {
    // Mode and error kind are fixed here, so rows made this way differ only in name and result.
    // Rows written out in full below keep the default error kind of Row.
    return Row{.name = name, .mode = Mode::async, .result = result, .error = ErrorKind::text};
  };

  registry.add({.name = "devure_get_status", .mode = Mode::async, .result = "DevureStatus"},
               params(shared<DevureManager>("state")), [](DevureManager& manager) { return manager.get_status(); });
  registry.add({.name = "devure_reload", .mode = Mode::async, .result = "DevureStatus"},
               params(shared<DevureManager>("state")), [](DevureManager& manager) {
                 // reload has no return value; its outcome lies in the server's status, which is
                 // read right after. A start that times out is thus answered as a status, while an
                 // exception rejects the command.
                 manager.reload(instance::forgeway_root());
                 return manager.server().status();
               });

  // The handler's parameters follow the params entries in order. The manager is left unnamed where
  // the model folder functions do the work without it.
  registry.add({.name = "devure_models_list", .mode = Mode::sync, .result = "[DevureModelHit]"},
               params(shared<DevureManager>("state")), [](DevureManager&) { return discover_models(); });
  registry.add({.name = "devure_models_set_directory", .mode = Mode::sync, .result = "DevureModelHit"},
               params(shared<DevureManager>("state"), arg<std::string>("path")),
               [](DevureManager&, const std::string& path) { return select_model(path); });
  registry.add({.name = "devure_models_clear_directory", .mode = Mode::sync, .result = "nothing"},
               params(shared<DevureManager>("state")), [](DevureManager&) { clear_selected_model(); });

  registry.add(text_row("devure_model_download", "DevureModelHit"),
               params(shared<DevureManager>("state"), app(), arg<std::string>("model_id")),
               [](DevureManager& manager, AppHandle& app, const std::string& model_id) {
                 return download(manager, app, model_id);
               });
  registry.add(text_row("devure_model_delete", "nothing"),
               params(shared<DevureManager>("state"), arg<std::string>("model_id")),
               [](DevureManager&, const std::string& model_id) {
                 outermost_only([&] { delete_model(model_id); });
               });

  registry.add(text_row("devure_inference_snapshot", "DevureInference"),
               params(shared<DevureManager>("state")),
               [](DevureManager& manager) { return manager.inference().snapshot(); });
  // Returns as soon as the stream task is handed to the worker pool; the records then reach the
  // page as events, not as this command's result.
  registry.add(text_row("devure_inference_stream_start", "nothing"),
               params(shared<DevureManager>("state"), app()),
               [](DevureManager& manager, AppHandle& app) { manager.inference().start(app); });
  // Blocks until the stream task has ended, so no further telemetry event from that task follows
  // the answer.
  registry.add(text_row("devure_inference_stream_stop", "nothing"),
               params(shared<DevureManager>("state")), [](DevureManager& manager) { manager.inference().stop(); });

  registry.add(text_row("devure_model_unload", "DevureUnloadOutcome"),
               params(shared<DevureManager>("state")), [](DevureManager& manager) { return unload_model(manager.server()); });
  registry.add(text_row("devure_settings_snapshot", "DevureSettingsExchange"),
               params(shared<DevureManager>("state")),
               [](DevureManager& manager) { return settings_snapshot(manager.server()); });
  registry.add(text_row("devure_settings_update", "DevureSettingsExchange"),
               params(shared<DevureManager>("state"), arg<OpaqueJson>("patch")),
               [](DevureManager& manager, const nlohmann::json& patch) {
                 return settings_update(manager.server(), patch);
               });
}

}  // namespace orvex::devure

/*
 * Registers the speech runtime's page commands and surrounds the long-running ones with events.
 * Warm-up and transcription announce a phase, do the work through the shared WhisperManager, then
 * announce "ready" or "error"; a download sends progress events and closes with an outcome event.
 * Failures inside those bracketed steps are announced first and then thrown on, so event listeners
 * and the command's caller both learn of them.
 */
#include "whisper/commands.h"

#include "contract/registry.h"
#include "core/error.h"
#include "core/json.h"
#include "whisper/models.h"
#include "whisper/runtime.h"

namespace orvex::whisper {

using namespace contract;

namespace {

constexpr std::string_view kModule = "orvex::whisper";

// The names given here are the ones the command rows below use as result types, so renaming one
// means changing both.
void describe_records(CommandRegistry& registry) {
  registry.structure("WhisperRuntimeStatus", kModule)
      .docs(" The speech runtime's state, as published on \"whisper:runtime\".")
      .field("phase", "text")
      .field("loaded_model", "text?")
      .field("idle_seconds", "u64?")
      .field("idle_unload_after_seconds", "u64")
      .field("last_used_at", "u64?")
      .field("free_at", "u64?")
      .field("updated_at", "u64");
  registry.structure("WhisperTranscription", kModule).field("text", "text");
  registry.structure("WhisperModelHit", kModule)
      .docs(" One speech model of the catalogue with its state on disk.")
      .field("id", "text")
      .field("title", "text")
      .field("description", "text")
      .field("recommended", "bool")
      .field("multilingual", "bool")
      .field("download_bytes", "u64")
      .field("installed_bytes", "u64?")
      .field("path", "text?")
      .field("selected", "bool")
      .field("models_root", "text");
}

// Swallowing every exception matters in download: a failed progress event must not abort the
// transfer, and a throw from its catch block would hide the real error.
void emit(AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  try {
    app.emit(event, json::dump_compact(payload));
  } catch (...) {
    // The page may be gone; the command's answer still reaches it if it comes back.
  }
}

/// Runs a transcription between the "transcribing" event and the "ready" or "error" one.
WhisperTranscription transcribing(WhisperManager& manager, AppHandle& app,
                                  const std::function<WhisperTranscription()>& body) {
  // The selection is read again for each event, so the closing event names the model selected at
  // that moment, which can differ from the one announced at the start.
  manager.emit_runtime(app, "transcribing", read_selected());
  try {
    WhisperTranscription result = body();
    manager.emit_runtime(app, "ready", read_selected());
    return result;
  } catch (...) {
    manager.emit_runtime(app, "error", read_selected());
    throw;
  }
}

WhisperRuntimeStatus warm(WhisperManager& manager, AppHandle& app) {
  // This first lookup stands outside the try: when it throws, the command rejects and no event is
  // sent. The id it yields is used for all events of this warm-up, so they name the same model.
  const std::string id = selected_runtime().id;
  manager.emit_runtime(app, "warming", id);
  try {
    // Looked up again after "warming" was announced, so that a failure here is followed by the
    // "error" event.
    SelectedRuntime runtime = selected_runtime();
    manager.warm_runtime(runtime.python, runtime.model_dir, runtime.id);
  } catch (...) {
    manager.emit_runtime(app, "error", id);
    throw;
  }
  manager.emit_runtime(app, "ready", id);
  return manager.runtime_status();
}

// The progress callback captures id and app by reference, so it may be called only while this
// function is running.
WhisperModelHit download(AppHandle& app, const std::string& id) {
  try {
    WhisperModelHit hit =
        download_model_with_progress(id, [&](std::string_view phase, std::uint64_t downloaded, std::uint64_t total) {
          emit(app, kDownloadEvent, download_progress_payload(id, phase, downloaded, total));
        });
    emit(app, kDownloadEvent, download_outcome_payload(id, hit, ""));
    return hit;
  } catch (...) {
    // Any exception is reduced to its message, and that one text goes into both the outcome event
    // and the new Error. That is why the download command is registered without outermost_only.
    std::string message = to_error(std::current_exception()).message();
    emit(app, kDownloadEvent, download_outcome_payload(id, std::nullopt, message));
    throw Error(message);
  }
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_records(registry);
  // Fills in what nearly all rows share, the text error kind. The model list writes its row out in
  // full because it declares ErrorKind::none.
  auto row = [](std::string_view name, Mode mode, std::string_view result) {
    return Row{.name = name, .mode = mode, .result = result, .error = ErrorKind::text};
  };

  // The entries in params supply the handler's arguments in the same order, here the shared
  // manager registered under "state".
  registry.add(row("whisper_runtime_status", Mode::sync, "WhisperRuntimeStatus"),
               params(shared<WhisperManager>("state")),
               [](WhisperManager& manager) { return manager.runtime_status(); });
  registry.add(row("whisper_runtime_warm", Mode::async, "WhisperRuntimeStatus"),
               params(shared<WhisperManager>("state"), app()), [](WhisperManager& manager, AppHandle& app) {
                 return outermost_only([&] { return warm(manager, app); });
               });
  registry.add(row("whisper_transcribe", Mode::async, "WhisperTranscription"),
               params(shared<WhisperManager>("state"), app(), arg<std::string>("audio_path")),
               [](WhisperManager& manager, AppHandle& app, const std::string& path) {
                 // outermost_only goes around transcribing, not inside it, so the "error" event is
                 // sent before the error is reduced to its outermost message. The nested lambdas
                 // may capture by reference because they run before the handler returns.
                 return outermost_only(
                     [&] { return transcribing(manager, app, [&] { return manager.transcribe(path); }); });
               });
  registry.add(row("whisper_transcribe_base64", Mode::async, "WhisperTranscription"),
               params(shared<WhisperManager>("state"), app(), arg<std::string>("audio_base64"),
                      arg<std::string>("mime_type")),
               [](WhisperManager& manager, AppHandle& app, const std::string& audio, const std::string& mime) {
                 return outermost_only([&] {
                   return transcribing(manager, app, [&] { return manager.transcribe_base64(audio, mime); });
                 });
               });

  registry.add({.name = "whisper_models_list", .mode = Mode::sync, .result = "[WhisperModelHit]", .error = ErrorKind::none},
               params(), [] { return list_models(); });
  registry.add(row("whisper_models_set_selected", Mode::sync, "WhisperModelHit"), params(arg<std::string>("id")),
               [](const std::string& id) { return outermost_only([&] { return select_model(id); }); });
  registry.add(row("whisper_models_clear", Mode::sync, "nothing"), params(arg<std::string>("id")),
               [](const std::string& id) { outermost_only([&] { clear_model(id); }); });
  // Takes no manager: a download reports through its own event and leaves the runtime's phase
  // alone.
  registry.add(row("whisper_model_download", Mode::async, "WhisperModelHit"),
               params(app(), arg<std::string>("id")),
               [](AppHandle& app, const std::string& id) { return download(app, id); });
}

}  // namespace orvex::whisper

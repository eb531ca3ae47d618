/*
 * Keeps one Python worker process alive between transcriptions and unloads it after a time without
 * use. WhisperWorker exchanges one JSON line per request over pipes; WhisperManager owns the
 * worker, and methods ending in _locked expect runtime_mutex_ to be held. A transcription warms
 * the model, sends its request under that mutex, records the use and starts an idle timer. Status
 * readers see a copy under a second mutex, so a long transcription does not hold them up.
 */
#include "whisper/runtime.h"

#include <thread>
#include <system_error>

#include "contract/app_handle.h"
#include "core/base64.h"
#include "core/cancellation.h"
#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "whisper/models.h"
#include "whisper/paths.h"
#include "whisper/scripts.h"

namespace orvex::whisper {

namespace fs = std::filesystem;

namespace {

/// Answers are single lines; a transcript of a long recording can be large, so the cap is wide.
constexpr std::size_t kAnswerCap = 16 * 1024 * 1024;

}  // namespace

void to_json(nlohmann::ordered_json& j, const WhisperRuntimeStatus& status) {
  // An empty optional becomes JSON null, so the keys are present in every status.
  auto optional = [](const auto& value) { return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(); };
  j = nlohmann::ordered_json{{"phase", status.phase},
                             {"loadedModel", optional(status.loaded_model)},
                             {"idleSeconds", optional(status.idle_seconds)},
                             {"idleUnloadAfterSeconds", status.idle_unload_after_seconds},
                             {"lastUsedAt", optional(status.last_used_at)},
                             {"freeAt", optional(status.free_at)},
                             {"updatedAt", status.updated_at}};
}

void to_json(nlohmann::ordered_json& j, const WhisperTranscription& transcription) {
  j = nlohmann::ordered_json{{"text", transcription.text}};
}

// ---- worker ----

WhisperWorker WhisperWorker::start(const fs::path& python) {
  SpawnOptions options;
  options.std_in = Stdio::pipe();
  options.std_out = Stdio::pipe();
  // The worker's error output is discarded, since nobody reads it and a full pipe would stall the
  // worker.
  options.std_err = Stdio::null();
  options.kill_on_drop = true;
  Child child = [&] {
    try {
      // With -u Python does not buffer its output, so an answer line reaches the pipe as soon as
      // it is written.
      return spawn({python.string(), "-u", "-c", std::string(kWorkerScript)}, options);
    } catch (Error& e) {
      throw std::move(e).context("start the persistent Whisper transcription worker");
    }
  }();
  UniqueFd input = std::move(child.std_in());
  if (!input) throw Error("Whisper worker stdin was unavailable");
  UniqueFd output = std::move(child.std_out());
  if (!output) throw Error("Whisper worker stdout was unavailable");
  return WhisperWorker(std::move(child), std::move(input), LineReader(std::move(output), kAnswerCap));
}

WhisperWorker::~WhisperWorker() {
  // A worker that no longer holds a child, having been moved from, has nothing to stop.
  if (!child_.valid()) return;
  try {
    child_.kill();
    // Waiting after the kill reaps the process, which would otherwise remain as a zombie.
    child_.wait();
  } catch (...) {
    // Killing or reaping a worker that is already gone is of no consequence.
  }
}

// Requests and answers carry no number and are matched by order alone, so calls must not overlap,
// and a worker that still owes an answer must not be asked again. An answer object with a string
// under "error" is turned into an exception.
nlohmann::json WhisperWorker::send_request(const nlohmann::json& request,
                                           std::chrono::steady_clock::time_point deadline) {
  // Checked before writing, so a worker that has already exited is reported as such and not as a
  // failed write to its pipe.
  if (child_.try_wait()) throw Error("Whisper worker exited unexpectedly");
  write_all(input_.get(), json::dump_compact(request) + "\n");
  std::optional<std::string> line = output_.next({}, deadline);
  if (!line) throw Error("Whisper worker returned no response");
  std::string_view payload = trim(*line);
  std::optional<nlohmann::json> answer = json::try_parse_value(payload);
  if (!answer) {
    std::string text = utf8_lossy(payload);
    throw Error("Whisper worker returned an unreadable payload: " + std::string(take_scalars(text, 300)));
  }
  if (answer->is_object()) {
    auto error = answer->find("error");
    if (error != answer->end() && error->is_string()) {
      throw Error("Whisper runtime failed: " + error->get<std::string>());
    }
  }
  return *answer;
}

// ---- manager ----

std::shared_ptr<WhisperManager> WhisperManager::create(WhisperOptions options) {
  // The manager must be owned by a shared_ptr, because the idle timers reach it through
  // weak_from_this.
  return std::shared_ptr<WhisperManager>(new WhisperManager(options));
}

// Wakes the sleeping timers and waits until each has left the count. A timer that has left it uses
// only the shared Timers object and a weak pointer, so it cannot reach a destroyed manager.
WhisperManager::~WhisperManager() {
  timers_->stop.request_stop();
  std::unique_lock lock(timers_->mutex);
  timers_->idle.wait(lock, [&] { return timers_->waiting == 0; });
}

std::uint64_t WhisperManager::now_millis() const {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->now().time_since_epoch());
  // A time before the clock's epoch becomes 0 instead of wrapping to a huge unsigned value.
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

std::chrono::steady_clock::time_point WhisperManager::answer_deadline() const {
  // Uses the real steady clock, not the clock from the options that drives idle times.
  return std::chrono::steady_clock::now() + options_.answer_deadline;
}

// Needs a worker to be present. Only a timeout stops it here, because its late answer would be
// read as the reply to the next request; other errors are passed on with the worker still in
// place.
nlohmann::json WhisperManager::request_locked(const nlohmann::json& request) {
  try {
    return runtime_.worker->send_request(request, answer_deadline());
  } catch (const Error& e) {
    if (!error_is<TimedOut>(e)) throw;
    dispose_locked();
    publish_locked();
    // Rounded up to whole seconds: a limit of 1500 ms is reported as 2.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(options_.answer_deadline).count();
    throw Error("Whisper worker did not answer within " + std::to_string(seconds) +
                " seconds and was stopped");
  }
}

void WhisperManager::dispose_locked() {
  // Destroying the worker kills its process. The last use is left alone, so callers that want it
  // forgotten reset it themselves.
  runtime_.worker.reset();
  runtime_.loaded_model.reset();
}

// Must follow every change that status readers should see. The snapshot mutex is taken inside
// runtime_mutex_, and that order has to be kept.
void WhisperManager::publish_locked() {
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = Snapshot{runtime_.worker.has_value(), runtime_.loaded_model, runtime_.last_use};
}

std::uint64_t WhisperManager::record_use_locked() {
  runtime_.last_use = now_millis();
  // A new number makes all timers started for earlier uses stale.
  std::uint64_t generation = ++runtime_.idle_generation;
  publish_locked();
  return generation;
}

void WhisperManager::warm_runtime(const fs::path& python, const fs::path& model_dir, const std::string& model_id) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(runtime_mutex_);
    // A worker without a loaded model also differs here, so one whose warm request failed is
    // replaced and not reused. When the model matches, the block below is skipped and only the use
    // is recorded.
    if (runtime_.loaded_model != model_id) dispose_locked();
    if (!runtime_.worker) {
      runtime_.worker.emplace(WhisperWorker::start(python));
      // Published before the slow load; with a worker but no model yet, the status still reads
      // "unloaded".
      publish_locked();
      request_locked({{"action", "warm"}, {"model_dir", model_dir.string()}});
      // Set only after the worker has answered without an error.
      runtime_.loaded_model = model_id;
    }
    generation = record_use_locked();
  }
  schedule_idle_unload(generation);
}

WhisperRuntimeStatus WhisperManager::runtime_status() const {
  // Read before the snapshot, so a use recorded in between can be later than this time; the idle
  // time is then given as 0.
  const std::uint64_t now = now_millis();
  Snapshot snapshot;
  {
    std::lock_guard lock(snapshot_mutex_);
    snapshot = snapshot_;
  }
  WhisperRuntimeStatus status;
  status.phase = snapshot.worker && snapshot.loaded_model ? "ready" : "unloaded";
  status.loaded_model = snapshot.loaded_model;
  status.idle_unload_after_seconds = static_cast<std::uint64_t>(options_.idle_unload.count());
  if (snapshot.last_use) {
    // With a last use at 60000 ms and now at 65500 ms the idle time is 5 seconds. An unload delay
    // of 300 seconds puts free_at at 360000 ms.
    status.idle_seconds = now > *snapshot.last_use ? (now - *snapshot.last_use) / 1000 : 0;
    status.last_used_at = snapshot.last_use;
    status.free_at = *snapshot.last_use + status.idle_unload_after_seconds * 1000;
  }
  status.updated_at = now;
  return status;
}

void WhisperManager::emit_runtime(contract::AppHandle& app, std::string_view phase,
                                  const std::optional<std::string>& model_id) {
  WhisperRuntimeStatus status = runtime_status();
  // The caller's phase replaces the computed one, and its model id is used only when no model is
  // loaded, so a load still in progress can be announced by name.
  status.phase = phase;
  if (!status.loaded_model && model_id) status.loaded_model = model_id;
  try {
    app.emit(kRuntimeEvent, json::dump_compact(nlohmann::ordered_json(status)));
  } catch (...) {
    // The page may be gone; the command's own answer still reaches it when it comes back.
  }
}

// Waits for a running request to finish, since that request holds the same mutex. Raising the
// generation turns pending timers into no-ops.
void WhisperManager::stop_runtime() {
  std::lock_guard lock(runtime_mutex_);
  ++runtime_.idle_generation;
  dispose_locked();
  runtime_.last_use.reset();
  publish_locked();
}

void WhisperManager::schedule_idle_unload(std::uint64_t generation) {
  // The thread holds its own reference to the timers, so their mutex and condition variable
  // outlive the manager.
  std::shared_ptr<Timers> timers = timers_;
  {
    std::lock_guard lock(timers->mutex);
    // Counted before the thread starts, so the destructor cannot miss a timer that has not run
    // yet.
    ++timers->waiting;
  }
  std::thread([weak = weak_from_this(), timers, generation, clock = options_.clock, wait = options_.idle_unload] {
    bool due = clock->sleep_for(wait, timers->stop.get_token());
    {
      std::lock_guard lock(timers->mutex);
      --timers->waiting;
    }
    timers->idle.notify_all();
    if (!due) return;
    // Taken only after leaving the count, so that the manager may end on this thread.
    if (std::shared_ptr<WhisperManager> self = weak.lock()) self->idle_unload(generation);
  }).detach();
}

void WhisperManager::idle_unload(std::uint64_t generation) {
  std::lock_guard lock(runtime_mutex_);
  // After uses 4 and 5 the timer of use 4 finds generation 5 and leaves, and only the timer of use
  // 5 unloads. A timer that expires during a transcription waits for the mutex and then finds a
  // newer number.
  if (runtime_.idle_generation != generation) return;
  dispose_locked();
  runtime_.last_use.reset();
  publish_locked();
}

// Records two uses, one after warming and one after the answer, so the idle period counts from the
// end of the work.
WhisperTranscription WhisperManager::transcribe(const std::string& audio_path) {
  std::error_code ec;
  if (!fs::is_regular_file(audio_path, ec)) throw Error("Audio file not found: " + utf8_lossy(audio_path));
  const SelectedRuntime selected = selected_runtime(
      "Whisper transcription needs the same Python environment as model downloads. Download a Whisper model first.");
  const fs::path& dir = selected.model_dir;
  std::string model_id = dir.filename().string();
  if (!is_valid_utf8(model_id)) model_id = "whisper";
  warm_runtime(selected.python, dir, model_id);

  std::uint64_t generation = 0;
  std::string text;
  {
    std::lock_guard lock(runtime_mutex_);
    // The mutex was free since warm_runtime returned, so stop_runtime or another call may have
    // disposed of the worker in between.
    if (!runtime_.worker) throw Error("Whisper worker stopped before the transcription could start");
    try {
      nlohmann::json answer =
          request_locked({{"action", "transcribe"}, {"audio_path", audio_path}, {"model_dir", dir.string()}});
      // Only an object can hold "text"; any other kind of answer yields end() and fails in the
      // test below.
      auto found = answer.is_object() ? answer.find("text") : answer.end();
      if (found == answer.end() || !found->is_string()) throw Error("Whisper transcription returned no text");
      text = found->get<std::string>();
    } catch (...) {
      // The next transcription starts a fresh worker and loads the model again.
      dispose_locked();
      publish_locked();
      throw;
    }
    generation = record_use_locked();
  }
  schedule_idle_unload(generation);
  return {std::move(text)};
}

WhisperTranscription WhisperManager::transcribe_base64(std::string_view audio_base64, std::string_view mime_type) {
  std::string audio;
  try {
    audio = base64_decode(trim(audio_base64));
  } catch (Error& e) {
    throw std::move(e).context("decode base64 audio payload");
  }
  // The random part keeps simultaneous calls apart, and the extension carries the audio type over
  // to the file name.
  const fs::path path =
      fs::temp_directory_path() / ("orvex-whisper-" + uuid_v4() + "." + std::string(audio_extension(mime_type)));
  // Removed on every way out, the failure to write it included.
  struct Remove {
    const fs::path& path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{path};
  try {
    // Mode 0600 keeps the recording readable and writable by its owner only.
    write_file_atomic(path, audio, 0600);
  } catch (const Error& e) {
    throw Error(e.message()).context("write temporary audio file " + display(path));
  }
  // The file has to exist until the worker has answered; the guard removes it after this call
  // returns or throws.
  return transcribe(display(path));
}

std::string_view audio_extension(std::string_view mime_type) {
  // Parameters after the semicolon are cut off, so "audio/ogg; codecs=opus" gives "ogg". Matching
  // is case-sensitive, and an empty or unknown type falls through to "webm".
  std::string_view type = trim(mime_type.substr(0, mime_type.find(';')));
  if (type == "audio/wav" || type == "audio/x-wav" || type == "audio/wave") return "wav";
  if (type == "audio/mpeg" || type == "audio/mp3") return "mp3";
  if (type == "audio/mp4" || type == "audio/x-m4a") return "m4a";
  if (type == "audio/ogg") return "ogg";
  return "webm";
}

}  // namespace orvex::whisper

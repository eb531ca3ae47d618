// The speech runtime: one persistent Python worker that keeps one Whisper model loaded and
// answers one JSON request per line, owned by the WhisperManager. The manager warms the worker
// for a model, transcribes audio files and Base64 recordings with the selected model, reports
// its status ("whisper:runtime"), unloads the worker after a stretch without use and stops it
// when the application exits.
//
// Thread safety: one mutex guards the worker and is held for a whole warm-up or request, so the
// worker never sees two requests at once. The status is read from a separate snapshot that is
// updated whenever the runtime changes, so asking for it never waits behind a busy worker. Idle
// unloads are timer threads that act only when no later use or stop happened since they were
// armed (the idle generation).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/line_reader.h"
#include "core/process.h"

namespace orvex::contract {
class AppHandle;
}

namespace orvex::whisper {

inline constexpr std::string_view kRuntimeEvent = "whisper:runtime";

/// The runtime's state as the page sees it.
struct WhisperRuntimeStatus {
  std::string phase;  ///< "unloaded", "ready", and in events "warming", "transcribing", "error"
  std::optional<std::string> loaded_model;
  std::optional<std::uint64_t> idle_seconds;
  std::uint64_t idle_unload_after_seconds = 900;
  std::optional<std::uint64_t> last_used_at;  ///< milliseconds since the Unix epoch
  std::optional<std::uint64_t> free_at;       ///< when the idle unload comes
  std::uint64_t updated_at = 0;
};
void to_json(nlohmann::ordered_json& j, const WhisperRuntimeStatus& status);

struct WhisperTranscription {
  std::string text;
};
void to_json(nlohmann::ordered_json& j, const WhisperTranscription& transcription);

/// The running worker process and its pipes. Going away kills it and reaps it.
class WhisperWorker {
 public:
  /// Starts `python -u -c {worker script}`; standard error is discarded.
  static WhisperWorker start(const std::filesystem::path& python);

  WhisperWorker(WhisperWorker&&) = default;
  WhisperWorker& operator=(WhisperWorker&&) = default;
  ~WhisperWorker();

  /// Sends one request (compact JSON, keys sorted, one line) and reads the one answer line,
  /// waiting until `deadline`. An answer with a string "error" fails with "Whisper runtime
  /// failed: {error}"; a silent worker fails with Error(TimedOut).
  nlohmann::json send_request(const nlohmann::json& request, std::chrono::steady_clock::time_point deadline);

 private:
  WhisperWorker(Child child, UniqueFd input, LineReader output)
      : child_(std::move(child)), input_(std::move(input)), output_(std::move(output)) {}

  Child child_;
  UniqueFd input_;
  LineReader output_;
};

struct WhisperOptions {
  /// Time without a successful use after which the worker is unloaded.
  std::chrono::seconds idle_unload{900};
  /// How long a warm-up or transcription may wait for the worker's answer before the worker is
  /// taken for hung and killed. Loading a large model or transcribing a long recording takes a
  /// while, so this is generous.
  std::chrono::milliseconds answer_deadline{std::chrono::minutes(10)};
  /// Reads the time of use and runs the idle timers; must outlive the manager.
  const Clock* clock = &SystemClock::instance();
};

class WhisperManager : public std::enable_shared_from_this<WhisperManager> {
 public:
  static std::shared_ptr<WhisperManager> create(WhisperOptions options = {});
  ~WhisperManager();

  /// Makes sure a worker runs with `model_id` loaded from `model_dir` (a worker with another
  /// model is replaced first) and re-arms the idle unload. A worker that already holds the
  /// model gets no request.
  void warm_runtime(const std::filesystem::path& python, const std::filesystem::path& model_dir,
                    const std::string& model_id);

  /// The status now; never waits for a warm-up or transcription in progress.
  WhisperRuntimeStatus runtime_status() const;

  /// Sends "whisper:runtime" with the status, its phase replaced by `phase` and, when no model
  /// is loaded, `model_id` as the loaded model. A failed emit is ignored.
  void emit_runtime(contract::AppHandle& app, std::string_view phase, const std::optional<std::string>& model_id);

  /// Kills the worker and forgets the loaded model and the last use; armed timers do nothing.
  void stop_runtime();

  /// Transcribes an audio file with the selected model, warming the worker first.
  WhisperTranscription transcribe(const std::string& audio_path);
  /// Decodes a Base64 recording into a temporary file named after its MIME type, transcribes it
  /// and removes the file whatever the outcome.
  WhisperTranscription transcribe_base64(std::string_view audio_base64, std::string_view mime_type);

 private:
  explicit WhisperManager(WhisperOptions options) : options_(options) {}

  struct Runtime {
    std::optional<std::uint64_t> last_use;
    std::optional<std::string> loaded_model;
    std::optional<WhisperWorker> worker;
    std::uint64_t idle_generation = 0;
  };
  /// What the status reads, copied from the runtime under its own short-lived lock.
  struct Snapshot {
    bool worker = false;
    std::optional<std::string> loaded_model;
    std::optional<std::uint64_t> last_use;
  };

  std::uint64_t now_millis() const;
  std::chrono::steady_clock::time_point answer_deadline() const;
  /// Sends a request with the runtime locked; a worker that did not answer in time is killed,
  /// since a late answer would be read as the answer to the next request.
  nlohmann::json request_locked(const nlohmann::json& request);
  /// Disposes of the worker and clears the loaded model (the caller holds the runtime lock).
  void dispose_locked();
  /// Copies the runtime into the snapshot (the caller holds the runtime lock).
  void publish_locked();
  /// Records a successful use and returns the idle generation to arm.
  std::uint64_t record_use_locked();
  void schedule_idle_unload(std::uint64_t generation);
  void idle_unload(std::uint64_t generation);

  const WhisperOptions options_;
  std::mutex runtime_mutex_;
  Runtime runtime_;
  mutable std::mutex snapshot_mutex_;
  Snapshot snapshot_;

  /// The idle timers: stopped when the manager goes away, which waits until none is still in
  /// the clock's wait.
  struct Timers {
    std::mutex mutex;
    std::condition_variable_any idle;
    int waiting = 0;
    std::stop_source stop;
  };
  std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
};

/// The extension a recording of this MIME type is written with ("wav", "mp3", "m4a", "ogg",
/// else "webm"); parameters after ";" are ignored and the comparison is case-sensitive.
std::string_view audio_extension(std::string_view mime_type);

}  // namespace orvex::whisper

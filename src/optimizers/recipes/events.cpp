#include "optimizers/recipes/events.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "core/time.h"
#include "diagnostics/service.h"
#include "instance/environment.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/fold.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The runtime writes the candidate registry into the run folder: one entry per candidate with its
// payload and rewards.
constexpr std::uint64_t kMaxRegistryBytes = 64 << 20;

bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

json file_ref(const std::string& path, std::string kind, std::string title) {
  return json{{"id", path}, {"kind", std::move(kind)}, {"path", path}, {"title", std::move(title)}};
}

}  // namespace

OptimizerEventEnvelope recipe_event(const std::string& run_id, std::uint64_t sequence, std::string type) {
  OptimizerEventEnvelope event = OptimizerEventEnvelope::make(run_id, sequence, "gepa", time::now_rfc3339());
  event.event_type = std::move(type);
  return event;
}

std::string_view last_scalars(std::string_view text, std::size_t count) {
  std::size_t total = scalar_count(text);
  if (total <= count) return text;
  std::string_view skipped = take_scalars(text, total - count);
  return text.substr(skipped.size());
}

std::string bounded_log_tail(const fs::path& path, std::size_t max_chars, std::size_t margin_bytes) {
  // A character takes at most 4 bytes, so the window holds the last `max_chars` whatever they
  // are; only the window is read, however long the log.
  const std::size_t limit = std::numeric_limits<std::size_t>::max();
  const std::size_t window = max_chars > (limit - margin_bytes) / 4 ? limit : max_chars * 4 + margin_bytes;
  std::string text = with_context("read optimizer diagnostic log " + path.string(), [&] {
    std::optional<std::string> bytes = read_file_tail(path, window);
    if (!bytes) throw os_error(ENOENT);
    if (!is_valid_utf8(*bytes)) throw Error("stream did not contain valid UTF-8");
    return std::move(*bytes);
  });
  return std::string(last_scalars(text, max_chars > limit - margin_bytes ? limit : max_chars + margin_bytes));
}

namespace {

// "{run}:forgeway:{n}" with delta {"status"}, numbered after `run`'s cursor by `offset`.
OptimizerEventEnvelope status_event(const OptimizerRunRecord& run, std::uint64_t offset, const std::string& event_type,
                                    const std::string& status) {
  const std::uint64_t sequence = run.cursor_seq + offset;
  OptimizerEventEnvelope event = recipe_event(run.id, sequence, event_type);
  event.event_id = run.id + ":forgeway:" + std::to_string(sequence);
  event.delta = json{{"status", status}};
  event.raw = json{{"source", "forgeway_recipe"}};
  return event;
}

// The failure diagnostic of `message` for `run`, with the tail of the run folder's stderr log
// beside it; numbered (and named) by the caller.
struct Diagnostic {
  OptimizerEventEnvelope event;
  std::string reported;  // the message as diagnostics gets it
  std::optional<fs::path> log_path;
};

Diagnostic failure_diagnostic(const OptimizerRunRecord& run, const std::string& message) {
  const ChildRedaction redaction;
  Diagnostic out;
  std::optional<std::string> tail;
  if (run.summary.is_object()) {
    auto directory = run.summary.find("runDirectory");
    if (directory != run.summary.end() && directory->is_string()) {
      out.log_path = fs::path(directory->get<std::string>()) / "forgeway.stderr.log";
      try {
        // The end of the log is redacted with a margin longer than any key before it is cut to
        // its last characters, so no part of a key survives at the cut.
        std::string text = redaction.text(bounded_log_tail(*out.log_path, kStderrTailChars, kRedactionMargin));
        text = std::string(last_scalars(text, kStderrTailChars));
        if (!is_blank(text)) tail = std::move(text);
      } catch (const std::exception&) {
        // An unreadable log leaves the diagnostic with the caller's message.
      }
    }
  }
  // The failure's own message is the reason; the tail stands beside it. Either may quote what
  // the process printed: keys go before any cut, so no part of one survives at it.
  const std::string primary = redaction.text(message);
  out.event = recipe_event(run.id, 0, "optimizer.recipe.diagnostic");
  out.event.level = "error";
  out.event.delta = json{{"status", "failed"}};
  out.event.error = json{{"message", std::string(take_scalars(primary, kDiagnosticEventChars))},
                         {"stderrTail", tail ? json(*tail) : json(nullptr)},
                         {"logPath", out.log_path ? json(out.log_path->string()) : json(nullptr)}};
  out.event.raw = json::object();
  out.reported = std::string(take_scalars(primary, kDiagnosticMessageChars));
  return out;
}

// Numbers the diagnostic after `run`'s cursor by `offset`, named after its number unless it has a
// name of its own.
OptimizerEventEnvelope numbered(OptimizerEventEnvelope event, const OptimizerRunRecord& run, std::uint64_t offset) {
  event.sequence_number = run.cursor_seq + offset;
  if (!event.event_id) event.event_id = run.id + ":forgeway:" + std::to_string(event.sequence_number);
  return event;
}

// Tells diagnostics about a failure the run now carries.
void report_failure(OptimizerService& service, const std::string& run_id, const Diagnostic& diagnostic) {
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics = service.diagnostics();
  if (!diagnostics) return;
  auto input = diagnostics::DiagnosticInput::make(diagnostics::Severity::error, "optimizers", "optimizer.worker.failed",
                                                  "optimizer_worker_failed", diagnostic.reported);
  input.correlation.set("optimizer_run_id", run_id);
  input.details["algorithm"] = "gepa";
  if (diagnostic.log_path) input.details["log_path"] = utf8_lossy(diagnostic.log_path->string());
  diagnostics->emit(std::move(input));
}

}  // namespace

void append_status_event(OptimizerService& service, const std::string& run_id, const std::string& event_type,
                         const std::string& status) {
  // The id names the number, so both are taken from the run as the append finds it.
  service.append_after_cursor(run_id, [&](const OptimizerRunRecord& run) {
    return std::vector<OptimizerEventEnvelope>{status_event(run, 1, event_type, status)};
  });
}

bool append_ending_event(OptimizerService& service, const std::string& run_id, const std::string& event_type,
                         const std::string& status) {
  return service.append_ending(run_id, [&](const OptimizerRunRecord& run) {
    return std::vector<OptimizerEventEnvelope>{status_event(run, 1, event_type, status)};
  });
}

void append_diagnostic_event(OptimizerService& service, const std::string& run_id, const std::string& message,
                             const std::optional<std::string>& event_id, bool tail_only) {
  // A named diagnostic is added once (the append would not store it twice either).
  if (event_id && service.has_event_id(run_id, *event_id)) return;
  Diagnostic diagnostic = failure_diagnostic(service.get(run_id), message);
  if (tail_only && (*diagnostic.event.error)["stderrTail"].is_null()) return;
  diagnostic.event.event_id = event_id;
  service.append_after_cursor(run_id, [&](const OptimizerRunRecord& run) {
    return std::vector<OptimizerEventEnvelope>{numbered(diagnostic.event, run, 1)};
  });
  report_failure(service, run_id, diagnostic);
}

bool append_failed_ending(OptimizerService& service, const std::string& run_id, const std::string& message) {
  const OptimizerRunRecord before = service.get(run_id);
  if (is_finished_status(before.status)) return false;
  const Diagnostic diagnostic = failure_diagnostic(before, message);
  const bool ended = service.append_ending(run_id, [&](const OptimizerRunRecord& run) {
    return std::vector<OptimizerEventEnvelope>{status_event(run, 1, "optimizer.run.failed", "failed"),
                                               numbered(diagnostic.event, run, 2)};
  });
  if (ended) report_failure(service, run_id, diagnostic);
  return ended;
}

void append_recipe_artifacts(OptimizerService& service, const std::string& run_id, const std::string& run_directory) {
  struct Row {
    const char* kind;
    const char* file;
    const char* title;
  };
  static constexpr Row rows[] = {{"candidate", "best_candidate.json", "Best candidate"},
                                 {"manifest", "result_manifest.json", "Result manifest"},
                                 {"log", "forgeway.stdout.log", "Process stdout"},
                                 {"log", "forgeway.stderr.log", "Process stderr"}};
  std::vector<json> refs;
  for (const Row& row : rows) {
    fs::path path = fs::path(run_directory) / row.file;
    if (is_plain_file(path)) refs.push_back(file_ref(path.string(), row.kind, row.title));
  }
  if (refs.empty()) return;
  OptimizerRunRecord run = service.get(run_id);
  OptimizerEventEnvelope event = recipe_event(run_id, run.cursor_seq + 1, "optimizer.recipe.artifacts");
  event.event_id = run_id + ":forgeway:artifacts";
  event.level = "info";
  event.delta = json{{"message", "Persisted " + std::to_string(refs.size()) + " optimizer artifacts"}};
  event.artifact_refs = std::move(refs);
  event.raw = json{{"source", "forgeway_recipe"}};
  service.append_events(run_id, {event});
}

void append_recipe_candidates(OptimizerService& service, const std::string& run_id, const std::string& run_directory) {
  const fs::path registry = fs::path(run_directory) / "candidate_registry.json";
  if (!is_plain_file(registry)) return;
  const std::string path = registry.string();
  std::string text =
      with_context("read candidate registry " + path, [&] { return read_outside_file(registry, kMaxRegistryBytes); });
  json value = orvex::json::parse_value(text);
  if (!value.is_array()) return;

  OptimizerRunRecord run = service.get(run_id);
  const json registry_ref = file_ref(path, "candidate_registry", "Candidate registry");
  std::vector<OptimizerEventEnvelope> events;
  for (std::size_t index = 0; index < value.size(); ++index) {
    const json& element = value[index];
    if (!element.is_object()) continue;
    auto id = element.find("candidate_id");
    if (id == element.end() || !id->is_string()) continue;
    const std::string candidate_id = id->get<std::string>();

    json values = json::object();
    if (auto payload = element.find("payload"); payload != element.end()) {
      values = *payload;
    } else if (const json* lever = orvex::json::lookup(element, "/lever_bundle/values")) {
      values = *lever;
    }
    json status = "evaluated";
    if (auto found = element.find("status"); found != element.end()) status = *found;
    json delta = json::object();
    for (const char* key : {"train_reward", "heldout_reward", "minibatch_reward"}) {
      if (auto found = element.find(key); found != element.end()) delta[key] = *found;
    }
    if (auto parent = element.find("parent_id"); parent != element.end()) delta["parentId"] = *parent;

    OptimizerEventEnvelope event =
        recipe_event(run_id, run.cursor_seq + events.size() + 1, "candidate.artifact.loaded");
    event.event_id = run_id + ":candidate-artifact:" + candidate_id;
    event.level = "info";
    event.item = json{{"id", candidate_id},
                      {"kind", "candidate"},
                      {"raw", {{"sourceArtifact", "candidate_registry.json"}, {"values", std::move(values)}}},
                      {"status", std::move(status)}};
    event.delta = std::move(delta);
    event.artifact_refs = {registry_ref};
    event.raw = json{{"index", index}, {"source", "candidate_registry.json"}};
    events.push_back(std::move(event));
  }
  if (events.empty()) return;
  service.append_events(run_id, events);
}

void mark_endings(std::vector<OptimizerEventEnvelope>& events, EndedBy ended_by) {
  if (ended_by != EndedBy::worker) return;
  for (OptimizerEventEnvelope& event : events) leave_completion_to_worker(event);
}

std::set<std::string> stored_event_ids(const std::vector<OptimizerEventEnvelope>& stored) {
  std::set<std::string> ids;
  for (const OptimizerEventEnvelope& event : stored) {
    if (event.event_id) ids.insert(*event.event_id);
  }
  return ids;
}

void retain_new_events(std::vector<OptimizerEventEnvelope>& events, const std::set<std::string>& stored) {
  std::erase_if(events, [&](const OptimizerEventEnvelope& event) {
    return event.event_id && stored.contains(*event.event_id);
  });
}

}  // namespace orvex::optimizers::recipes

#include "optimizers/recipes/recovery.h"

#include <mutex>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/events.h"
#include "optimizers/recipes/transcripts.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/normalize.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The runtime's own record of a run's events, read whole on refresh and at start-up: the same
// bound as an event file the user imports.
constexpr std::uint64_t kMaxPersistedEventsBytes = 64 << 20;

std::optional<std::string> summary_text(const OptimizerRunRecord& run, const char* key) {
  if (!run.summary.is_object()) return std::nullopt;
  auto found = run.summary.find(key);
  if (found == run.summary.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Whether `directory` (links resolved) lies inside one of `roots`.
bool under_a_root(const fs::path& directory, const std::vector<fs::path>& roots) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(directory, error);
  if (error) return false;
  for (const fs::path& root : roots) {
    const fs::path base = fs::weakly_canonical(root, error);
    if (error) continue;
    auto [mismatch, _] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    if (mismatch == base.end() && resolved != base) return true;
  }
  return false;
}

// Every stored event of the run, page by page.
std::vector<OptimizerEventEnvelope> all_events(const OptimizerService& service, const std::string& run_id) {
  std::vector<OptimizerEventEnvelope> events;
  std::uint64_t after = 0;
  for (;;) {
    std::vector<OptimizerEventEnvelope> page = service.events_after(run_id, after, 2000);
    if (page.empty()) break;
    after = page.back().sequence_number;
    for (OptimizerEventEnvelope& event : page) events.push_back(std::move(event));
    if (page.size() < 2000) break;
  }
  return events;
}

bool has_type(const std::vector<OptimizerEventEnvelope>& events, std::string_view type) {
  return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.event_type == type; });
}

// Whether this is the first time the cut line `key` names is told of (in this process).
bool first_telling(const std::string& key) {
  static std::mutex mutex;
  static std::set<std::string> told;
  std::lock_guard lock(mutex);
  return told.insert(key).second;
}

// Says on a run ended "interrupted" without its folder's events (an earlier version ended such
// runs without taking them in) that those events are not part of it, once: its error names the
// file, and its message says so, as the page shows it.
void say_folder_events_not_shown(OptimizerService& service, const OptimizerRunRecord& run, const fs::path& file) {
  if (run.error && run.error->is_object() && run.error->contains("eventsNotShown")) return;
  service.update_run(run.id, [&](OptimizerRunRecord& stored) {
    json error = stored.error && stored.error->is_object() ? *stored.error : json::object();
    if (error.contains("eventsNotShown")) return;
    const json* message = orvex::json::member(error, "message");
    std::string text = message && message->is_string() ? message->get<std::string>() : std::string();
    if (!text.empty()) text += " ";
    text += "The events in " + utf8_lossy(file.native()) +
            " were not taken in before the run was ended, and the run does not show them.";
    error["message"] = text;
    error["eventsNotShown"] = utf8_lossy(file.native());
    stored.error = std::move(error);
  });
}

// The id of the diagnostic the reconciliation adds, once.
std::string recovered_diagnostic_id(const std::string& run_id) { return run_id + ":forgeway:recovered-diagnostic"; }

// Whether the run already carries a diagnostic with a stderr tail, or the one recovery adds (so
// refreshing a failed run without a log adds it once, not at every refresh).
bool has_failure_diagnostic(const std::vector<OptimizerEventEnvelope>& events, const std::string& run_id) {
  const std::string recovered = recovered_diagnostic_id(run_id);
  for (const OptimizerEventEnvelope& e : events) {
    if (e.event_type != "optimizer.recipe.diagnostic") continue;
    if (e.event_id == recovered) return true;
    if (!e.error || !e.error->is_object()) continue;
    auto tail = e.error->find("stderrTail");
    if (tail != e.error->end() && tail->is_string()) return true;
  }
  return false;
}

// The reason the failed run carries, which a diagnostic added later keeps; the fixed text when it
// carries none.
std::string failure_reason(const OptimizerRunRecord& run) {
  if (run.error && run.error->is_object()) {
    auto message = run.error->find("message");
    if (message != run.error->end() && message->is_string() && !is_blank(message->get_ref<const std::string&>())) {
      return message->get<std::string>();
    }
  }
  return std::string(kRecoveredFailureMessage);
}

}  // namespace

bool is_finished_gepa_recipe_run(const OptimizerRunRecord& run) {
  if (!is_finished_status(run.status)) return false;
  return is_gepa_recipe_run(run);
}

bool is_gepa_recipe_run(const OptimizerRunRecord& run) {
  std::optional<std::string> recipe = summary_text(run, "recipeId");
  if (!recipe) return false;
  try {
    profile_for_recipe(*recipe);
  } catch (const std::exception&) {
    return false;
  }
  return summary_text(run, "runDirectory").has_value();
}

std::size_t append_persisted_events(OptimizerService& service, const OptimizerRunRecord& run,
                                    const fs::path& directory, const std::vector<OptimizerEventEnvelope>& stored,
                                    EndedBy ended_by) {
  const fs::path events_file = directory / "events.jsonl";
  std::string text;
  try {
    text = read_outside_file(events_file, kMaxPersistedEventsBytes);
  } catch (const Error& failure) {
    // The refusal's reason (a file larger than the bound, one that is no file) is what the user
    // is shown, not only what was being done.
    throw Error("read persisted Banking77 events: " + failure.chain());
  }
  std::vector<json> values;
  std::size_t index = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t line_index = index++;
    std::optional<json> value = orvex::json::try_parse_value(line);
    if (!value && end == std::string::npos && !is_blank(line) &&
        first_telling(run.id + "\n" + utf8_lossy(events_file.native()) + "\n" + std::to_string(line_index) + "\n" +
                      std::to_string(line.size()))) {
      // A last line without its end that does not read was cut off (or is still being written):
      // it is not taken in, and the user hears of it, once however often the folder is read.
      service.tell("optimizer.recipe.events", "recipe_events_line_cut",
                   "the last line of " + utf8_lossy(events_file.native()) + " (line " + std::to_string(line_index + 1) +
                       ", " + std::to_string(line.size()) + " bytes) was cut off; it was not taken into optimizer run " +
                       run.id,
                   {{"optimizerRunId", run.id}, {"path", utf8_lossy(events_file.native())}, {"line", line_index + 1},
                    {"bytes", line.size()}});
    }
    if (!value) continue;
    if (value->is_object() && !value->contains("_seq")) (*value)["_seq"] = line_index + 2;
    values.push_back(std::move(*value));
  }
  std::vector<OptimizerEventEnvelope> envelopes = normalize_events(values, run.id, "gepa");
  retain_new_events(envelopes, stored_event_ids(stored));
  if (envelopes.empty()) return 0;
  mark_endings(envelopes, ended_by);
  std::uint64_t sequence = run.cursor_seq;
  for (OptimizerEventEnvelope& envelope : envelopes) envelope.sequence_number = ++sequence;
  service.append_events(run.id, envelopes);
  return envelopes.size();
}

OptimizerRunRecord reconcile_persisted(OptimizerService& service, const std::string& run_id,
                                       const std::vector<fs::path>& run_roots) {
  if (OptimizerRunRecord first = service.get(run_id); !is_finished_gepa_recipe_run(first)) return first;
  // One reconciliation of a run at a time, and none while its worker lives: the worker takes in
  // what the run left and ends it itself (a cancelled run's worker is still ending it).
  std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
  std::lock_guard hold(*work);
  const OptimizerRunRecord run = service.get(run_id);
  if (service.worker_owns_run(run_id)) return run;
  const std::string directory = *summary_text(run, "runDirectory");
  // A summary can name any folder; only the GEPA runs folders are read.
  if (!under_a_root(directory, run_roots)) return run;

  const std::vector<OptimizerEventEnvelope> stored = all_events(service, run_id);
  // A run that holds its ending takes nothing after it: its folder is still read, so that the
  // user hears how many of its events came too late, and nothing else is added.
  const bool ended = service.holds_ending(run_id);
  std::error_code kind_error;
  if (fs::is_regular_file(fs::path(directory) / "events.jsonl", kind_error)) {
    const std::size_t offered = append_persisted_events(service, run, directory, stored);
    if (ended && offered > 0 && run.status == "interrupted") {
      say_folder_events_not_shown(service, run, fs::path(directory) / "events.jsonl");
    }
    if (!ended && run.status == "completed" && !has_type(stored, "optimizer.recipe.artifacts")) {
      append_recipe_artifacts(service, run_id, directory);
    }
  }
  if (ended) return service.get(run_id);
  if (run.status == "completed") {
    if (!has_type(stored, "candidate.artifact.loaded")) append_recipe_candidates(service, run_id, directory);
    if (!has_type(stored, "proposer.transcript.loaded")) append_proposer_transcripts(service, run_id, directory);
  }
  if (run.status == "failed" && !has_failure_diagnostic(stored, run_id)) {
    // The tail comes beside the reason the run already has, which it never replaces; a run that
    // has its diagnostic gets another only for a tail its log holds now.
    append_diagnostic_event(service, run_id, failure_reason(run), recovered_diagnostic_id(run_id),
                            has_type(stored, "optimizer.recipe.diagnostic"));
  }
  return service.get(run_id);
}

std::size_t take_in_persisted(OptimizerService& service, const std::string& run_id, const fs::path& directory,
                              EndedBy ended_by) {
  std::error_code kind_error;
  if (!fs::is_regular_file(directory / "events.jsonl", kind_error)) return 0;
  return append_persisted_events(service, service.get(run_id), directory, all_events(service, run_id), ended_by);
}

void take_in_unfinished(OptimizerService& service, const OptimizerRunRecord& run,
                        const std::vector<fs::path>& run_roots) {
  if (!is_gepa_recipe_run(run)) return;
  const std::string directory = *summary_text(run, "runDirectory");
  if (!under_a_root(directory, run_roots)) return;
  take_in_persisted(service, run.id, directory);
}

}  // namespace orvex::optimizers::recipes

// The run events of an evaluation run: worker output lines (live and caught up after a forced
// stop), status events, and the ending with its failure diagnostic.
#include <limits>
#include <system_error>
#include <unordered_set>

#include "core/files.h"
#include "core/line_reader.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/time.h"
#include "optimizers/eval_recipes/events.h"
#include "optimizers/eval_recipes/mapping.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/fold.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::eval_recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kTailChars = 4000;
// A saved line is one line of the worker (at most 16 MiB) with its keys taken out.
constexpr std::size_t kMaxSavedLine = 32u << 20;

// A worker event line: a JSON object of schema "eval.worker-event.v1".
std::optional<json> worker_event(std::string_view line) {
  std::optional<json> document = orvex::json::try_parse_value(line);
  if (!document || !document->is_object()) return std::nullopt;
  auto schema = document->find("schema_version");
  if (schema == document->end() || *schema != json("eval.worker-event.v1")) return std::nullopt;
  return document;
}

OptimizerEventEnvelope host_event(const std::string& run_id, std::uint64_t sequence) {
  return OptimizerEventEnvelope::make(run_id, sequence, "eval", time::now_rfc3339());
}

// The runtime's own ending line of a run that already ended (the user cancelled it) is kept as
// the report it is, "eval.run.terminal", and does not end the run a second time.
void keep_as_report(OptimizerEventEnvelope& envelope, bool run_ended) {
  if (run_ended && is_ending_type(envelope.event_type)) envelope.event_type = "eval.run.terminal";
}

// "{run}:host:{n}" of `type` with delta {"status"}, numbered after `run`'s cursor by `offset`.
OptimizerEventEnvelope status_event(const OptimizerRunRecord& run, std::uint64_t offset, const std::string& type,
                                    const std::string& status) {
  OptimizerEventEnvelope envelope = host_event(run.id, run.cursor_seq + offset);
  envelope.event_id = run.id + ":host:" + std::to_string(envelope.sequence_number);
  envelope.event_type = type;
  envelope.delta = json{{"status", status}};
  envelope.raw = json{{"source", "eval_recipe"}};
  return envelope;
}

}  // namespace

void LiveIngest::add(std::string_view line) {
  std::optional<json> event = worker_event(line);
  if (!event) return;
  note(*event);
  const std::uint64_t worker_sequence = worker_seq(*event);
  std::optional<OptimizerEventEnvelope> envelope = envelope_for(run_id_, count_ + 1, worker_sequence, std::move(*event));
  if (!envelope) return;
  if (is_ending_type(envelope->event_type)) {
    reported_.completed = is_completion_type(envelope->event_type);
    keep_as_report(*envelope, is_finished_status(service_.get(run_id_).status));
    // The runtime may still fail after it said it completed: the worker ends the run once it
    // has the exit status.
    leave_completion_to_worker(*envelope);
  }
  ++count_;
  pending_.push_back(std::move(*envelope));
}

void LiveIngest::flush() {
  if (pending_.empty()) return;
  std::vector<OptimizerEventEnvelope> batch = std::move(pending_);
  pending_.clear();
  try {
    service_.append_events(run_id_, batch);
  } catch (...) {
    // Nothing of the batch was stored: the numbers go on from where it began.
    count_ -= batch.size();
    throw;
  }
}

void LiveIngest::push(std::string_view line) {
  add(line);
  flush();
}

void LiveIngest::note(const json& event) {
  const json* kind = orvex::json::member(event, "event");
  if (kind == nullptr || !kind->is_string()) return;
  if (*kind == "eval.run.planned") {
    if (const json* planned = orvex::json::member(event, "planned_trials"); planned && planned->is_number_unsigned()) {
      reported_.planned_trials = planned->get<std::uint64_t>();
    }
  } else if (*kind == "eval.trial.terminal") {
    // A trial is counted once, however often its ending is told.
    const json* trial = orvex::json::member(event, "trial");
    const json* id = orvex::json::member(event, "trial_id");
    if (id == nullptr && trial != nullptr) id = orvex::json::member(*trial, "trial_id");
    if (id == nullptr || !id->is_string() || finished_ids_.insert(id->get<std::string>()).second) {
      ++reported_.finished_trials;
    }
  } else if (*kind == "eval.run.terminal") {
    reported_.ending = true;
  }
}

std::size_t ingest_stdout(OptimizerService& service, const std::string& run_id, const fs::path& stdout_log,
                          bool worker_owns) {
  std::error_code code;
  if (!fs::is_regular_file(stdout_log, code)) return 0;
  // Every id the run holds, however long it is: a line it already holds is offered again only
  // to be dropped, and its number would be missing from those after it.
  const std::unordered_set<std::string> known = service.event_ids(run_id);
  OptimizerRunRecord run = service.get(run_id);
  bool ended = is_finished_status(run.status);
  // The saved output grows with the run and the worker can reach its folder: it is opened as a
  // file from outside and read a line at a time, so only one line (and one batch) is ever held.
  std::optional<OpenedFile> saved = open_outside_file_if_exists(stdout_log, std::numeric_limits<std::uint64_t>::max());
  if (!saved) return 0;
  LineReader lines(std::move(saved->fd), kMaxSavedLine);
  std::vector<OptimizerEventEnvelope> envelopes;
  const auto append = [&] {
    if (envelopes.empty()) return;
    run = service.append_events(run_id, envelopes);
    envelopes.clear();
  };
  std::size_t too_long = 0;
  for (;;) {
    std::optional<std::string> line;
    try {
      line = lines.next();
    } catch (const Error& failure) {
      if (error_is<LineTooLong>(failure)) {
        ++too_long;
        continue;
      }
      throw Error("read " + utf8_lossy(stdout_log.native())).caused_by(failure);
    }
    if (!line) break;
    std::optional<json> event = worker_event(*line);
    if (!event) continue;
    const std::uint64_t worker_sequence = worker_seq(*event);
    if (known.contains(run_id + ":eval:" + std::to_string(worker_sequence))) continue;
    if (auto envelope = envelope_for(run_id, run.cursor_seq + envelopes.size() + 1, worker_sequence, std::move(*event))) {
      keep_as_report(*envelope, ended);
      if (worker_owns) leave_completion_to_worker(*envelope);
      ended = ended || ends_run(*envelope);
      envelopes.push_back(std::move(*envelope));
      if (envelopes.size() >= kCatchUpBatch) append();
    }
  }
  append();
  return too_long;
}

void take_in_left_output(OptimizerService& service, const std::string& run_id, const fs::path& folder) {
  const fs::path output = folder / kRuntimeOutputName;
  const fs::path saved = folder / kSavedOutputName;
  std::error_code code;
  if (!fs::is_regular_file(output, code)) {
    // A run of an earlier version, whose worker saved what it read and nothing else.
    append_output_incomplete(service, run_id, ingest_stdout(service, run_id, saved));
    return;
  }
  append_output_incomplete(service, run_id, ingest_stdout(service, run_id, output));
  // The saved output becomes the runtime's whole output with every key taken out, and the
  // runtime's own words go.
  std::optional<OpenedFile> opened = open_outside_file_if_exists(output, std::numeric_limits<std::uint64_t>::max());
  if (!opened) return;
  LineReader lines(std::move(opened->fd), kMaxSavedLine);
  const ChildRedaction redaction;
  write_file_atomic_streamed(saved, [&](const FileSink& sink) {
    for (;;) {
      std::optional<std::string> line;
      try {
        line = lines.next();
      } catch (const Error& failure) {
        if (error_is<LineTooLong>(failure)) continue;
        throw;
      }
      if (!line) break;
      sink(redaction.text(*line) + "\n");
    }
  });
  fs::remove(output, code);
}

void append_output_incomplete(OptimizerService& service, const std::string& run_id, std::size_t lines) {
  if (lines == 0) return;
  service.append_after_cursor(run_id, [&](const OptimizerRunRecord& run) {
    OptimizerEventEnvelope told = host_event(run_id, run.cursor_seq + 1);
    told.event_id = run_id + ":output-incomplete";
    told.event_type = "eval.output.incomplete";
    told.level = "warn";
    told.delta = json{{"message", std::to_string(lines) + (lines == 1 ? " line" : " lines") +
                                      " of the evaluation runtime's output could not be taken in; the run's spend "
                                      "may be more than it shows"},
                      {"lines", lines}};
    // A cost nobody knows: the run's spend no longer counts as complete.
    told.usage_delta = json{{"cost_usd", nullptr}};
    told.raw = json{{"source", "eval_recipe"}};
    return std::vector<OptimizerEventEnvelope>{std::move(told)};
  });
}

void append_status(OptimizerService& service, const std::string& run_id, const std::string& type,
                   const std::string& status) {
  // The id names the number, so both are taken from the run as the append finds it.
  service.append_after_cursor(run_id, [&](const OptimizerRunRecord& run) {
    return std::vector<OptimizerEventEnvelope>{status_event(run, 1, type, status)};
  });
}

void append_terminal(OptimizerService& service, const std::string& run_id, const std::string& status,
                     const std::string& message) {
  const OptimizerRunRecord before = service.get(run_id);
  if (status == "cancelled") {
    // A run the user cancelled is "cancelled" already (the control wrote it); it still gets its
    // one cancelled event, as every cancelled run does (its id keeps it to one).
    if ((before.status != "cancelled" && is_finished_status(before.status)) ||
        service.last_event_of_type(run_id, "optimizer.run.cancelled")) {
      return;
    }
    service.append_after_cursor(run_id, [&](const OptimizerRunRecord& run) -> std::vector<OptimizerEventEnvelope> {
      if (run.status != "cancelled" && is_finished_status(run.status)) return {};
      OptimizerEventEnvelope cancelled = host_event(run_id, run.cursor_seq + 1);
      cancelled.event_id = run_id + ":cancelled";
      cancelled.event_type = "optimizer.run.cancelled";
      cancelled.delta = json{{"status", "cancelled"}};
      cancelled.raw = json{{"source", "eval_recipe"}};
      return {std::move(cancelled)};
    });
    return;
  }
  if (is_finished_status(before.status)) return;
  const bool failed = status == "failed";
  std::optional<OptimizerEventEnvelope> diagnostic;
  if (failed) {
    std::optional<fs::path> log;
    std::optional<std::string> tail;
    if (before.summary.is_object()) {
      auto directory = before.summary.find("runDirectory");
      if (directory != before.summary.end() && directory->is_string()) {
        log = fs::path(directory->get<std::string>()) / "worker.stderr.log";
        tail = tail_text(*log);
      }
    }
    diagnostic = host_event(run_id, 0);
    diagnostic->event_id = run_id + ":diagnostic";
    diagnostic->event_type = "optimizer.recipe.diagnostic";
    diagnostic->level = "error";
    diagnostic->delta = json{{"status", "failed"}};
    // The failure's own message is the reason; the error log's tail stands beside it.
    diagnostic->error = json{{"message", message},
                             {"stderrTail", tail ? json(*tail) : json()},
                             {"logPath", log ? json(utf8_lossy(log->native())) : json()}};
    // The failure may quote what the process printed too.
    redact_child_output(*diagnostic->error);
    diagnostic->raw = json::object();
  }
  // The ending and its diagnostic are one append, decided on the run as the append finds it: no
  // one ever sees the run failed without its reason, and an ending that came first stays.
  service.append_ending(run_id, [&](const OptimizerRunRecord& run) {
    std::vector<OptimizerEventEnvelope> events{
        status_event(run, 1, failed ? "optimizer.run.failed" : "optimizer.run.completed", status)};
    if (diagnostic) {
      events.push_back(*diagnostic);
      events.back().sequence_number = run.cursor_seq + 2;
    }
    return events;
  });
}

std::optional<std::string> tail_text(const fs::path& path) {
  std::optional<std::string> text;
  try {
    // Only the end of the log is read: a character takes at most 4 bytes.
    text = read_file_tail(path, kTailChars * 4);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!text || !is_valid_utf8(*text) || is_blank(*text)) return std::nullopt;
  // The whole log is redacted before it is cut, so no part of a key survives at the cut.
  *text = redact_child_output(std::move(*text));
  const std::size_t count = scalar_count(*text);
  if (count <= kTailChars) return text;
  // Skip the leading scalars so that exactly the last 4000 remain.
  const std::size_t skip = take_scalars(*text, count - kTailChars).size();
  return text->substr(skip);
}

}  // namespace orvex::optimizers::eval_recipes

// The run events of an evaluation run: worker output lines (live and caught up after a forced
// stop), status events, and the ending with its failure diagnostic.
#include <sys/stat.h>
#include <unistd.h>


#include <limits>
#include <system_error>
#include <unordered_set>

#include "config/config_file.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/line_reader.h"
#include "core/report.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/time.h"
#include "instance/instance.h"
#include "optimizers/eval_recipes/events.h"
#include "optimizers/eval_recipes/mapping.h"
#include "optimizers/eval_recipes/output_tail.h"
#include "optimizers/eval_recipes/saved_output.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/fold.h"
#include "optimizers/runs/service.h"
#include "storage/disk_room.h"

namespace orvex::optimizers::eval_recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kTailChars = 4000;
// A saved line is one line of the worker (at most 16 MiB) with its keys taken out.
constexpr std::size_t kMaxSavedLine = 32u << 20;

constexpr std::string_view kWorkerSchema = "eval.worker-event.v1";

// One line of the runtime's output: a worker event (a JSON object of schema
// "eval.worker-event.v1"), or a line that names that schema but is no JSON object (`unreadable`:
// a worker event that cannot be taken in), or neither. A line that is not UTF-8 is read with
// U+FFFD in place of each bad sequence, so one bad byte costs no event.
struct OutputLine {
  std::optional<json> event;
  bool unreadable = false;
};

// Whether the open file is not the single-named regular file a worker writes.
bool not_ours(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) != 0 || not_a_file_of_ours(info).has_value();
}

OutputLine read_line(std::string_view line) {
  std::string mended;
  if (!is_valid_utf8(line)) {
    mended = utf8_lossy(line);
    line = mended;
  }
  std::optional<json> document = orvex::json::try_parse_value(line);
  if (!document || !document->is_object()) return {std::nullopt, line.find(kWorkerSchema) != std::string_view::npos};
  auto schema = document->find("schema_version");
  if (schema == document->end() || *schema != json(kWorkerSchema)) return {};
  return {std::move(document)};
}

OptimizerEventEnvelope host_event(const std::string& run_id, std::uint64_t sequence) {
  return OptimizerEventEnvelope::make(run_id, sequence, "eval", time::now_rfc3339());
}

// The runtime's own ending line of a run that already ended, or that its worker was asked to
// cancel, is kept as the report it is, "eval.run.terminal", and does not end the run: the worker
// ends a cancelled run itself, after the cancel control stored its cancel or not.
void keep_as_report(OptimizerEventEnvelope& envelope, bool run_ended) {
  if (run_ended && is_ending_type(envelope.event_type)) envelope.event_type = "eval.run.terminal";
}

bool cancel_asked(const CancelReceiver* cancel) { return cancel != nullptr && cancel->cancelled(); }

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
  OutputLine read = read_line(line);
  unreadable_ += read.unreadable;
  std::optional<json>& event = read.event;
  if (!event) return;
  note(*event);
  const std::uint64_t worker_sequence = worker_seq(*event);
  if (cut_ && worker_sequence > 0) {
    cut_ = false;
    if (worker_sequence > last_worker_seq_ + 1) cut_lost_ += worker_sequence - last_worker_seq_ - 1;
  }
  last_worker_seq_ = std::max(last_worker_seq_, worker_sequence);
  std::optional<OptimizerEventEnvelope> envelope = envelope_for(run_id_, count_ + 1, worker_sequence, std::move(*event));
  if (!envelope) return;
  if (is_ending_type(envelope->event_type)) {
    reported_.completed = is_completion_type(envelope->event_type);
    keep_as_report(*envelope, cancel_asked(cancel_) || is_finished_status(service_.get(run_id_).status));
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
    count_ = service_.append_events(run_id_, batch).cursor_seq;
  } catch (...) {
    // Nothing of the batch was stored: the numbers go on from where it began.
    count_ -= batch.size();
    throw;
  }
}

void LiveIngest::discard() {
  count_ -= pending_.size();
  pending_.clear();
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

Intake ingest_stdout(OptimizerService& service, const std::string& run_id, const fs::path& stdout_log,
                     const IntakeOptions& options) {
  Intake intake;
  // What stands at the path is read only if it is a regular file of one name, as the worker
  // wrote it: never through a link the run's processes put there.
  std::error_code code;
  if (!fs::is_regular_file(fs::symlink_status(stdout_log, code))) return intake;
  // Every id the run holds, however long it is: a line it already holds is offered again only
  // to be dropped, and its number would be missing from those after it.
  const std::unordered_set<std::string> known = service.event_ids(run_id);
  OptimizerRunRecord run = service.get(run_id);
  bool ended = is_finished_status(run.status);
  // The saved output grows with the run and the worker can reach its folder: it is opened as a
  // file from outside and read a line at a time, so only one line (and one batch) is ever held.
  std::optional<OpenedFile> saved =
      open_outside_file_if_exists(stdout_log, std::numeric_limits<std::uint64_t>::max(), Links::refuse);
  if (!saved || not_ours(saved->fd.get())) return intake;
  if (options.from > 0 && ::lseek(saved->fd.get(), static_cast<off_t>(options.from), SEEK_SET) < 0) {
    throw Error("read " + utf8_lossy(stdout_log.native())).caused_by(os_error(errno));
  }
  LineReader lines(std::move(saved->fd), kMaxSavedLine);
  std::vector<OptimizerEventEnvelope> envelopes;
  const auto append = [&] {
    if (envelopes.empty()) return;
    run = service.append_events(run_id, envelopes);
    envelopes.clear();
  };
  for (;;) {
    std::optional<std::string> line;
    try {
      line = lines.next();
    } catch (const Error& failure) {
      if (error_is<LineTooLong>(failure)) {
        ++intake.unreadable;
        continue;
      }
      throw Error("read " + utf8_lossy(stdout_log.native())).caused_by(failure);
    }
    if (!line) break;
    OutputLine read = read_line(options.redaction ? options.redaction->text(*line) : *line);
    intake.unreadable += read.unreadable;
    if (!read.event) continue;
    const std::uint64_t worker_sequence = worker_seq(*read.event);
    if (known.contains(run_id + ":eval:" + std::to_string(worker_sequence))) continue;
    if (!options.append) {
      intake.lacking += canonicalize(*read.event).has_value();
      continue;
    }
    if (auto envelope = envelope_for(run_id, run.cursor_seq + envelopes.size() + 1, worker_sequence, std::move(*read.event))) {
      keep_as_report(*envelope, ended || cancel_asked(options.cancel));
      if (options.worker_owns) leave_completion_to_worker(*envelope);
      ended = ended || ends_run(*envelope);
      envelopes.push_back(std::move(*envelope));
      if (envelopes.size() >= kCatchUpBatch) append();
    }
  }
  append();
  return intake;
}

namespace {

// The saved output made the runtime's whole output: the first `keep` lines of the saved output
// as they are (the part of the runtime's file given back), then the runtime's file from `from`,
// with every key taken out.
void rebuild_saved_output(const fs::path& saved, std::uint64_t keep, OpenedFile runtime, std::uint64_t from,
                          const ChildRedaction& redaction) {
  std::optional<OpenedFile> before;
  if (keep > 0) before = open_outside_file_if_exists(saved, std::numeric_limits<std::uint64_t>::max(), Links::refuse);
  if (from > 0 && ::lseek(runtime.fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) throw os_error(errno);
  LineReader lines(std::move(runtime.fd), kMaxSavedLine);
  const auto copy = [](LineReader& reader, const FileSink& sink, std::optional<std::uint64_t> most,
                       const ChildRedaction* redact) {
    for (std::uint64_t n = 0; !most || n < *most; ++n) {
      std::optional<std::string> line;
      try {
        line = reader.next();
      } catch (const Error& failure) {
        if (error_is<LineTooLong>(failure)) continue;
        throw;
      }
      if (!line) break;
      sink((redact ? redact->text(*line) : *line) + "\n");
    }
  };
  write_file_atomic_streamed(saved, [&](const FileSink& sink) {
    if (before && !not_ours(before->fd.get())) {
      LineReader kept(std::move(before->fd), kMaxSavedLine);
      copy(kept, sink, keep, nullptr);
    }
    copy(lines, sink, std::nullopt, &redaction);
  });
}

// Where what is still to be taken in begins in the runtime's file open as `fd`: the start record's
// offset while the file still holds the bytes it names before it; else the file's start, after
// every line of the saved output (the runtime cut its file since).
RuntimeOutputStart output_start_of(const fs::path& folder, int fd) {
  std::optional<RuntimeOutputStart> start = read_output_start(folder);
  if (!start) return {};
  struct stat info {};
  bool holds = ::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= start->offset &&
               start->offset >= start->fingerprint.size();
  if (holds && !start->fingerprint.empty()) {
    std::string there(start->fingerprint.size(), '\0');
    const ssize_t n =
        ::pread(fd, there.data(), there.size(), static_cast<off_t>(start->offset - start->fingerprint.size()));
    holds = n == static_cast<ssize_t>(there.size()) && there == start->fingerprint;
  }
  if (holds) return *start;
  return {0, std::numeric_limits<std::uint64_t>::max(), ""};
}

}  // namespace

void write_output_start(const fs::path& folder, const RuntimeOutputStart& start) {
  write_file_atomic(folder / kRuntimeOutputStartName, json{{"offset", start.offset},
                                                           {"savedLines", start.saved_lines},
                                                           {"fingerprint", base64_encode(start.fingerprint)}}
                                                          .dump());
}

std::optional<RuntimeOutputStart> read_output_start(const fs::path& folder) {
  std::optional<std::string> text;
  try {
    text = read_outside_file_if_exists(folder / kRuntimeOutputStartName, 4096, Links::refuse);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  const std::optional<json> record = orvex::json::try_parse_value(*text);
  if (!record || !record->is_object()) return std::nullopt;
  const json* offset = orvex::json::member(*record, "offset");
  const json* saved = orvex::json::member(*record, "savedLines");
  const json* fingerprint = orvex::json::member(*record, "fingerprint");
  if (!offset || !offset->is_number_unsigned() || !saved || !saved->is_number_unsigned() || !fingerprint ||
      !fingerprint->is_string()) {
    return std::nullopt;
  }
  try {
    return RuntimeOutputStart{offset->get<std::uint64_t>(), saved->get<std::uint64_t>(),
                              base64_decode(fingerprint->get<std::string>())};
  } catch (const Error&) {
    return std::nullopt;
  }
}

void take_in_left_output(OptimizerService& service, const std::string& run_id, const fs::path& folder) {
  const fs::path output = folder / kRuntimeOutputName;
  const fs::path saved = folder / kSavedOutputName;
  std::error_code code;
  // What is left of the run's output once it is taken in, told or given up.
  const auto settled = [&] {
    fs::remove(output, code);
    fs::remove(folder / kRuntimeOutputStartName, code);
    forget_run_keys(run_id);
  };
  // The keys the run's processes were started with, which may no longer be the application's.
  const ChildRedaction redaction = ChildRedaction::with(recall_run_keys(run_id));
  const fs::file_status status = fs::symlink_status(output, code);
  if (!fs::exists(status)) {
    // A run of an earlier version, whose worker saved what it read and nothing else, or one whose
    // runtime's file was given up for lack of room (the note says how many lines went with it).
    std::size_t given_up = 0;
    if (std::optional<std::string> note = read_outside_file_if_exists(folder / kRuntimeOutputGivenUpName, 4096, Links::refuse)) {
      const std::optional<json> read = orvex::json::try_parse_value(*note);
      if (const json* lines = read ? orvex::json::member(*read, "lines") : nullptr; lines && lines->is_number_unsigned()) {
        given_up = lines->get<std::size_t>();
      }
    }
    append_output_incomplete(service, run_id,
                             ingest_stdout(service, run_id, saved, {.redaction = &redaction}).unreadable + given_up);
    fs::remove(folder / kRuntimeOutputGivenUpName, code);
    settled();
    return;
  }
  if (!fs::is_regular_file(status)) {
    // Not the file the worker made (a link the run's processes put in its place): nothing of it
    // is read.
    report("the output of optimizer run " + run_id + " was replaced by something else than a file; it is not read");
    settled();
    return;
  }
  std::optional<OpenedFile> opened =
      open_outside_file_if_exists(output, std::numeric_limits<std::uint64_t>::max(), Links::refuse);
  if (!opened || not_ours(opened->fd.get())) {
    settled();
    return;
  }
  const RuntimeOutputStart start = output_start_of(folder, opened->fd.get());
  // A run that holds its ending stores nothing its processes wrote any more: what it lacks is told.
  bool ended = false;
  Intake intake;
  try {
    ended = service.holds_ending(run_id);
    intake = ingest_stdout(service, run_id, output, {.append = !ended, .redaction = &redaction, .from = start.offset});
  } catch (const Error& failure) {
    if (!storage::lacks_room(failure)) throw;
    // No room to store it (a full disk; there even a read of the store may need room), now or at
    // any later start while the file takes the room: what the run lacks is counted (every line
    // left, where the store cannot even be read), the file goes, and that is told where it can be.
    Intake left;
    try {
      left = ingest_stdout(service, run_id, output, {.append = false, .redaction = &redaction, .from = start.offset});
    } catch (const Error& again) {
      if (!storage::lacks_room(again)) throw;
      left.lacking = count_lines(opened->fd.get(), start.offset);
    }
    settled();
    report("the output of optimizer run " + run_id + " could not be taken in for lack of room (" +
           storage::full_disk_words(instance::data_root()) + "); " + std::to_string(left.unreadable + left.lacking) +
           " lines of it were given up");
    try {
      append_output_incomplete(service, run_id, left.unreadable + left.lacking);
    } catch (const Error& again) {
      if (!storage::lacks_room(again)) throw;
      report("tell optimizer run " + run_id + " what its output lacks: " + again.chain());
    }
    return;
  }
  // After the ending even this is not stored; the store tells the user how many events came late.
  append_output_incomplete(service, run_id, intake.unreadable + intake.lacking);
  // The saved output becomes the runtime's whole output with every key taken out, and the
  // runtime's own words go. Every line is stored by now: a saved output that cannot be made
  // whole (no room) stays as it is.
  try {
    rebuild_saved_output(saved, start.saved_lines, std::move(*opened), start.offset, redaction);
    // A start record that did not match (damaged) leaves it short, or with lines twice: it is
    // then made anew from what the store holds.
    if (!saved_output_matches_store(service, run_id, saved)) {
      report("the saved output of optimizer run " + run_id + " did not match what the store holds of it; it is made anew from that");
      save_stored_output(service, run_id, saved);
    }
  } catch (const Error& failure) {
    if (!storage::lacks_room(failure)) throw;
    report("the saved output of optimizer run " + run_id + " could not be completed for lack of room: " + failure.chain());
  }
  settled();
}

std::uint64_t give_up_left_output(const fs::path& runs_folder) {
  std::uint64_t given_back = 0;
  std::error_code code;
  for (const fs::directory_entry& run : fs::directory_iterator(runs_folder, code)) {
    const fs::path folder = run.path();
    std::optional<OpenedFile> output;
    try {
      output = open_outside_file_if_exists(folder / kRuntimeOutputName, std::numeric_limits<std::uint64_t>::max(), Links::refuse);
    } catch (const Error&) {
      continue;
    }
    if (!output || not_ours(output->fd.get())) continue;
    struct stat info {};
    if (::fstat(output->fd.get(), &info) != 0) continue;
    // The lines it holds beyond its start record, less those the saved output holds beyond it:
    // what goes with the file.
    const RuntimeOutputStart start = output_start_of(folder, output->fd.get());
    std::uint64_t lines = 0, saved = 0;
    try {
      lines = count_lines(output->fd.get(), start.offset);
      if (std::optional<OpenedFile> log = open_outside_file_if_exists(folder / kSavedOutputName,
                                                                       std::numeric_limits<std::uint64_t>::max(), Links::refuse)) {
        saved = count_lines(log->fd.get(), 0);
      }
    } catch (const Error&) {
    }
    const std::uint64_t saved_after = start.saved_lines == std::numeric_limits<std::uint64_t>::max()
                                          ? saved
                                          : saved - std::min(saved, start.saved_lines);
    const std::uint64_t lost = lines - std::min(lines, saved_after);
    output.reset();
    if (!fs::remove(folder / kRuntimeOutputName, code)) continue;
    fs::remove(folder / kRuntimeOutputStartName, code);
    given_back += static_cast<std::uint64_t>(info.st_blocks) * 512;
    try {
      write_file_atomic(folder / kRuntimeOutputGivenUpName, json{{"lines", lost}}.dump());
    } catch (const Error& failure) {
      report("note the lines given up of the evaluation output in " + utf8_lossy(folder.native()) + ": " + failure.chain());
    }
    report("the evaluation output in " + utf8_lossy(folder.native()) + " was given up for lack of room (" +
           storage::room_text(static_cast<std::uint64_t>(info.st_blocks) * 512) + ", " + std::to_string(lost) +
           " lines not taken in)");
  }
  return given_back;
}

void append_output_incomplete(OptimizerService& service, const std::string& run_id, std::size_t lines) {
  if (lines == 0) return;
  const auto build = [&](const OptimizerRunRecord& run) {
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
  };
  service.append_after_cursor(run_id, build);
}

void append_output_large(OptimizerService& service, const std::string& run_id, std::uint64_t bytes,
                         std::uint64_t notice, bool ended) {
  service.append_after_cursor(run_id, [&](const OptimizerRunRecord& run) {
    OptimizerEventEnvelope told = host_event(run_id, run.cursor_seq + 1);
    told.event_id = run_id + ":output-large";
    told.event_type = "eval.output.large";
    told.level = "warn";
    told.delta = json{{"message", "the evaluation runtime has written " + storage::room_text(bytes) +
                                      " of output, more than the " + storage::room_text(notice) +
                                      " the settings name (output_notice_mib in [optimizers.eval] of " +
                                      utf8_lossy(config::config_path().native()) + ")" +
                                      (ended ? "; the settings end such runs, so its processes were stopped"
                                             : "; set end_runs_past_notice = true there to end such runs")},
                      {"bytes", bytes},
                      {"noticeBytes", notice},
                      {"ended", ended}};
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
  if (status == "cancelled") {
    // A run the user cancelled is "cancelled" already (the control wrote it); it still gets its
    // one cancelled event, as every cancelled run does (its id keeps it to one). The control
    // holds the service's switches from before it flips this run's switch until it has stored
    // the cancel and journaled it: a look at the switches waits for that, so the event comes
    // after the control's record, however soon the worker heard the switch.
    (void)service.has_local_recipe(run_id);
    service.end_cancelled(run_id, "eval_recipe");
    return;
  }
  const OptimizerRunRecord before = service.get(run_id);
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

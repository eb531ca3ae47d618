// The events an evaluation run gets from its worker's output and from the application itself
// (status, the one ending), numbered after the run's cursor. The lines available together are
// taken in together: one append (one transaction, one journal update) per batch. A cancelled run
// gets one "optimizer.run.cancelled" event; a failed ending and its diagnostic (the failure as
// its message, the error log's tail beside it) are one append. A run the killed application left
// has the rest of its runtime's output taken in at the next start, before its ending: the output
// is read a line at a time (the worker can reach its folder), never whole, and a line is known by
// its id among all the run holds, however long the run, so what is taken in is numbered on from
// the cursor without a gap. Lines of the runtime that could not be taken in are told on the run
// ("eval.output.incomplete"), whose spend then no longer counts as complete: lines too long to
// read, and lines that name the worker schema but are no JSON object. A line that is not UTF-8 is
// read with U+FFFD in place of each bad sequence. What stands at an output file's path is read
// only when it is a regular file of one name, never through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "optimizers/runs/cancel_switch.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/models.h"

namespace orvex::optimizers {
class OptimizerService;
}  // namespace orvex::optimizers

namespace orvex::optimizers::eval_recipes {

/// Turns the worker's output lines into run events, numbering them after the run's cursor, and
/// keeps what the lines told of the run's course. The runtime's word that the run completed is
/// stored as a report (leave_completion_to_worker): the worker ends the run once it knows how the
/// process ended. So is any ending of the runtime once the run ended or its worker's switch
/// (`cancel`) asks to cancel it, whether or not the cancel is stored yet: the worker ends a
/// cancelled run itself, so its events are the same whichever comes first.
class LiveIngest {
 public:
  /// What the worker's lines told, whether or not their events could be stored.
  struct Reported {
    /// "planned_trials" of its plan ("eval.run.planned"), once it told one.
    std::optional<std::uint64_t> planned_trials;
    /// The trials whose ending it told ("eval.trial.terminal"), each counted once.
    std::uint64_t finished_trials = 0;
    /// Whether it told the run's own ending ("eval.run.terminal").
    bool ending = false;
    /// Whether the ending it told last says the run completed.
    bool completed = false;
  };

  LiveIngest(OptimizerService& service, std::string run_id, std::uint64_t count, const CancelReceiver* cancel = nullptr)
      : service_(service), run_id_(std::move(run_id)), count_(count), cancel_(cancel) {}
  /// Notes what the line tells and keeps its event, if it is one, for the next flush.
  void add(std::string_view line);
  /// Appends the kept events in one append, and numbers on from the run's cursor as the append
  /// left it (an event the run held already took no number). On a failure (thrown) none of them
  /// is stored and the count goes back to what it was before them; they are not offered again.
  void flush();
  /// The events kept for the next flush.
  std::size_t pending() const { return pending_.size(); }
  /// Drops the kept events unstored; the count goes back to what it was before them.
  void discard();
  /// The runtime cut its output: the worker events it wrote before the cut and nobody read are
  /// known by the gap in the worker's numbers at its next event after the cut (cut_lost()).
  void mark_cut() { cut_ = true; }
  /// The worker events lost to the runtime's cuts of its output, as far as its numbers tell.
  std::size_t cut_lost() const { return cut_lost_; }
  /// add, then flush.
  void push(std::string_view line);
  std::uint64_t count() const { return count_; }
  const Reported& reported() const { return reported_; }
  /// The lines that named the worker schema but could not be read as a worker event.
  std::size_t unreadable() const { return unreadable_; }

 private:
  void note(const nlohmann::json& event);

  OptimizerService& service_;
  std::string run_id_;
  std::uint64_t count_;
  const CancelReceiver* cancel_;
  std::size_t unreadable_ = 0;
  std::uint64_t last_worker_seq_ = 0;
  bool cut_ = false;
  std::size_t cut_lost_ = 0;
  Reported reported_;
  std::set<std::string> finished_ids_;
  std::vector<OptimizerEventEnvelope> pending_;
};

/// What a take-in of an output file found.
struct Intake {
  /// The lines that could not be read: too long, or naming the worker schema but no JSON object.
  std::size_t unreadable = 0;
  /// The worker events the run lacks, counted instead of appended (IntakeOptions::append false).
  std::size_t lacking = 0;
};
struct IntakeOptions {
  /// The worker takes in its own run's output: the runtime's word that the run completed only
  /// reports, as the live ingest's does.
  bool worker_owns = false;
  /// The worker's switch: once it asks to cancel, the runtime's ending only reports, as the live
  /// ingest's does.
  const CancelReceiver* cancel = nullptr;
  /// Whether what the run lacks is appended, or only counted.
  bool append = true;
  /// Taken out of every line before it is read (keys the run's processes were started with),
  /// beside the application's own keys that every append takes out.
  const ChildRedaction* redaction = nullptr;
  /// Where the reading starts: the part of the file before it was taken in and given back.
  std::uint64_t from = 0;
};

/// Appends the events of the output file that the run does not hold yet (checked against every
/// event id it holds), numbered on from its cursor, in batches of at most kCatchUpBatch. Nothing
/// is read unless a regular file of one name stands at the path.
Intake ingest_stdout(OptimizerService& service, const std::string& run_id, const std::filesystem::path& stdout_log,
                     const IntakeOptions& options = {});
/// The most events the catch-up appends at once.
inline constexpr std::size_t kCatchUpBatch = 2000;

/// The name, in a run's folder, of the file the runtime's standard output goes to while it runs
/// (its own words, keys and all), and of the saved output the application keeps (every key taken
/// out).
inline constexpr std::string_view kRuntimeOutputName = "worker.stdout.raw";
inline constexpr std::string_view kSavedOutputName = "worker.stdout.log";
/// Beside the runtime's file while part of it was given back to the disk: where what is still to
/// be taken in begins.
inline constexpr std::string_view kRuntimeOutputStartName = "worker.stdout.raw.start";

/// Where the runtime's file still holds what may be taken in: every line before `offset` is
/// stored and is among the first `saved_lines` lines of the saved output; `fingerprint` is the
/// file's bytes just before `offset`, by which a later start knows whether the runtime cut its
/// file since (then the file is read from its start, after the whole saved output).
struct RuntimeOutputStart {
  std::uint64_t offset = 0;
  std::uint64_t saved_lines = 0;
  std::string fingerprint;
};
/// Writes the record (atomically) into `folder`; throws what the write throws.
void write_output_start(const std::filesystem::path& folder, const RuntimeOutputStart& start);
/// The record in `folder`; nothing when there is none, or it does not read.
std::optional<RuntimeOutputStart> read_output_start(const std::filesystem::path& folder);

/// At the start after the application went without settling the run: takes in what the
/// runtime's output in `folder` holds and the run lacks (from where its start record says, else
/// from its start; for a run of an earlier version, or one whose runtime's file was given up, the
/// saved output, telling the lines the note of a given-up file counts), with the keys the run's
/// processes were started with taken out as well as the application's (recall_run_keys); tells
/// of the lines that could not be taken in (all that the run lacks when it already holds its
/// ending, after which nothing is stored: the store then reports that the notice came after the
/// ending); then makes the saved output the whole output with those keys taken out, removes the
/// runtime's own file and forgets the run's keys. Output that cannot be taken in for lack of room
/// (a full disk) is not kept for a later start: it is counted, removed (which gives the room
/// back) and told. A link or anything but a single-named file in the output's place is removed
/// unread.
void take_in_left_output(OptimizerService& service, const std::string& run_id, const std::filesystem::path& folder);

/// Where a note of the lines given up stands once the runtime's file went before its run was
/// settled (give_up_left_output).
inline constexpr std::string_view kRuntimeOutputGivenUpName = "worker.stdout.raw.given-up";

/// For a start whose store cannot even be opened for lack of room (on a full disk a read needs
/// room too): the runtime's files that runs of an earlier start left without taking them in, under
/// `runs_folder`, are given up. Each is counted against its run's saved output, goes (giving its
/// room back), and leaves a note of the lines it held beyond the saved output; the run's settling
/// takes in what the saved output holds and tells the rest. Returns the bytes given back. Links
/// and anything but a single-named file are left as they are.
std::uint64_t give_up_left_output(const std::filesystem::path& runs_folder);

/// Tells on the run, once, that `lines` lines of its runtime's output could not be taken in:
/// "eval.output.incomplete" (level "warn", id "{run}:output-incomplete"), whose usage delta
/// reports an unknown cost, so the run's spend is no longer counted complete. Nothing for 0.
/// A run that holds its ending stores nothing after it, this neither: the store then tells the user
/// that an event came after the ending.
void append_output_incomplete(OptimizerService& service, const std::string& run_id, std::size_t lines);
/// Tells on the run, once, that its runtime has written `bytes` of output, more than the
/// `notice` bytes the settings name ("eval.output.large", level "warn", id "{run}:output-large");
/// `ended` says that the settings end such runs.
void append_output_large(OptimizerService& service, const std::string& run_id, std::uint64_t bytes,
                         std::uint64_t notice, bool ended);
/// Appends "{run}:host:{n}" of `type` with delta {"status": status}.
void append_status(OptimizerService& service, const std::string& run_id, const std::string& type,
                   const std::string& status);
/// Ends the run with `status` unless it already ended (decided on the run as the append finds
/// it); "failed" adds, in the same append, the diagnostic whose error "message" is `message`,
/// with the error log's tail beside it ("stderrTail").
void append_terminal(OptimizerService& service, const std::string& run_id, const std::string& status,
                     const std::string& message);
/// The last 4000 characters of a text file; none when unreadable, empty or blank.
std::optional<std::string> tail_text(const std::filesystem::path& path);

}  // namespace orvex::optimizers::eval_recipes

// The events an evaluation run gets from its worker's output and from the application itself
// (status, the one ending), numbered after the run's cursor. A cancelled run gets one
// "optimizer.run.cancelled" event; a failed ending and its diagnostic (the failure as its
// message, the error log's tail beside it) are one append. A run the killed application left has
// its saved output taken in at the next start, before its ending: the output is read a line at a
// time (the worker can reach its folder), never whole, and a line is known by its id among all
// the run holds, however long the run, so what is taken in is numbered on from the cursor
// without a gap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvex::optimizers {
class OptimizerService;
}  // namespace orvex::optimizers

namespace orvex::optimizers::eval_recipes {

/// Turns the worker's output lines into run events, numbering them after the run's cursor, and
/// keeps what the lines told of the run's course. The runtime's word that the run completed is
/// stored as a report (leave_completion_to_worker): the worker ends the run once it knows how the
/// process ended.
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

  LiveIngest(OptimizerService& service, std::string run_id, std::uint64_t count)
      : service_(service), run_id_(std::move(run_id)), count_(count) {}
  /// Appends the line's event, if it is one; throws the service's failures.
  void push(std::string_view line);
  std::uint64_t count() const { return count_; }
  const Reported& reported() const { return reported_; }

 private:
  void note(const nlohmann::json& event);

  OptimizerService& service_;
  std::string run_id_;
  std::uint64_t count_;
  Reported reported_;
  std::set<std::string> finished_ids_;
};

/// After a forced stop: appends the events of the saved output that the run does not hold yet
/// (checked against every event id it holds), numbered on from its cursor. With `worker_owns`
/// (the worker takes in its own run's output) the runtime's word that the run completed only
/// reports, as the live ingest's does.
void ingest_stdout(OptimizerService& service, const std::string& run_id, const std::filesystem::path& stdout_log,
                   bool worker_owns = false);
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

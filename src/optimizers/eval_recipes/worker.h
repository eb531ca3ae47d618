// The worker of an evaluation run: it supervises the evaluation module's worker process and
// maps its output to run events.
//
// The runtime's standard output goes to a file of the run's folder, worker.stdout.raw, which the
// worker follows: the runtime is never held back by the store, and nothing it wrote is lost when
// the application quits or dies (the next start takes in the rest before the run's ending). The
// lines available together are saved (worker.stdout.log, every key taken out) and stored in one
// append. Controls are sentinels in the run's own folder: PAUSE holds the runtime, CANCEL asks it
// to seal and exit. The whole process group, and every process carrying the run's mark
// (candidate code in a session of its own), is ended after the kill grace at a cancel, at once at
// the application's stop, and after every exit; then the rest of the output, up to its end at
// that moment, is taken in, lines the store missed are offered again, lines that could not be
// taken are told on the run (its spend then no longer counts as complete), and the runtime's own
// file goes; while lines are neither stored nor told it stays, with the keys the run's processes
// were started with (remember_run_keys), for the next start to take in. The file is opened for
// appending, so a runtime that moves its own offset back overwrites nothing; one that cuts it is
// read on from its new start. What is stored and saved of it is given back to the disk as the
// run goes (a start record beside it says where the rest begins), so the folder holds the output
// about once. The output that waits to be taken in is bounded (EvalSettings::output_bound): past
// it the processes are ended and the run fails, saying so; and by the disk's room: when what waits
// would leave the disk less than its margin, or a store write is refused for lack of room, the
// processes are ended, the output that cannot be stored is given up (its file goes, giving the
// room back) and told, and the run fails naming the full disk and what takes its room. A run whose
// output passes the size config.toml names is told once, and ended when it says so. A cancel
// whose CANCEL cannot be written (a full disk) cannot be passed on, so the processes are ended at
// once. The runtime's own ending line of a run already ended is kept as
// "eval.run.terminal", so the run ends once. The runtime's word that the run completed only reports: the worker ends the run once
// it has the exit status, and an exit other than 0 after it fails the run ("the evaluation worker
// reported completion, then exited with {status}"). A worker that told its plan and exits 0
// without its ending line fails the run ("... after {n} of {planned} trials"). The output logs,
// worker.stdout.log and worker.stderr.log, hold no key of the application's; a paid run's
// process gets the credentials its start approved, the fixture recipe's none.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/process.h"
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/runs/cancel_switch.h"

namespace orvex::optimizers {
class OptimizerService;
}  // namespace orvex::optimizers

namespace orvex::optimizers::eval_recipes {

/// How starts consult the readiness check and how workers are supervised; the defaults are the
/// application's.
struct EvalSettings {
  /// The readiness cache starts and the algorithm entry consult; the application's when null.
  std::shared_ptr<PreflightCache> readiness;
  /// How long a cancelled runtime may take to seal its evidence before it is killed.
  std::chrono::milliseconds kill_grace{30000};
  std::chrono::milliseconds tick{250};
  /// How often the runtime's output is looked at while it writes nothing.
  std::chrono::milliseconds output_poll{50};
  /// The most of the runtime's output that may wait to be taken in: a runtime that writes faster
  /// than its output can be stored (or while nothing can be stored) is stopped past it, and the
  /// run ends failed, saying so.
  std::uint64_t output_bound = 256ull << 20;
  /// The room the output waiting to be taken in must leave on the disk of the run's folder
  /// (storage::room_margin of that disk when not given): a runtime whose output would leave less
  /// is stopped, and what waits is given up and told, as is all that a store write refused for
  /// lack of room.
  std::optional<std::uint64_t> room_margin;
  /// How much of the runtime's file, once stored and saved, is given back to the disk at a time.
  std::uint64_t give_back_step = 8ull << 20;
};

/// Writes (true) or removes (false) the run folder's PAUSE marker. A removal never fails.
void set_paused(const std::string& run_id, bool paused);

struct WorkerInputs {
  std::string run_id;
  std::filesystem::path python;
  std::filesystem::path manifest;
  std::filesystem::path run_directory;
  /// The credential variables the start approved; the process gets these and no other secret.
  std::vector<std::string> credentials;
};

/// Runs the worker process to its end and appends the run's events; throws the failure that
/// ends the run "failed". A cancel ends the process group after the kill grace; the
/// application's stop ends it at once and the run "interrupted". After the process exits, what
/// is left of its group and of the run's marked processes is killed, then the rest of its output
/// is taken in.
void run_worker(OptimizerService& service, const WorkerInputs& inputs, const CancelReceiver& cancel,
                const EvalSettings& settings, std::stop_token stop = {});
/// The worker's body: run_worker, the "failed" ending on a failure, then the switch
/// unregistered.
void worker_task(OptimizerService service, WorkerInputs inputs, CancelReceiver cancel, EvalSettings settings,
                 std::stop_token stop = {});

}  // namespace orvex::optimizers::eval_recipes

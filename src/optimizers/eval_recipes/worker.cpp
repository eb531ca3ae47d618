// The worker of one evaluation run: the runtime's "worker" process, its output turned into run
// events, pause and cancel passed on through sentinel files in the run's own folder, and the
// forced stop of a runtime that does not end after CANCEL.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/files.h"
#include "core/line_reader.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "optimizers/eval_recipes/events.h"
#include "optimizers/eval_recipes/worker.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/run_processes.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::eval_recipes {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxLine = 16u << 20;
// The most of a cancelled runtime's output read after it exited or was stopped.
constexpr std::size_t kMaxDrainBytes = 64u << 20;

void create_run_directory(const fs::path& folder) {
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) throw Error("create eval run directory").caused_by(os_error(code.value()));
}

void write_stamp(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << time::now_rfc3339();
}

// An output log created empty; a failure is the system's own.
std::FILE* open_log(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw os_error(errno);
  return file;
}

}  // namespace

void set_paused(const std::string& run_id, bool paused) {
  validate_optimizer_run_id(run_id);
  const fs::path folder = eval_home() / "runs" / run_id;
  if (!paused) {
    std::error_code ignored;
    fs::remove(folder / "PAUSE", ignored);
    return;
  }
  create_run_directory(folder);
  try {
    write_file_atomic(folder / "PAUSE", time::now_rfc3339());
  } catch (const Error& failure) {
    throw Error("write pause sentinel").caused_by(failure);
  }
}

void run_worker(OptimizerService& service, const WorkerInputs& inputs, const CancelReceiver& cancel,
                const EvalSettings& settings, std::stop_token stop) {
  const fs::path& folder = inputs.run_directory;
  append_status(service, inputs.run_id, "optimizer.run.started", "running");
  create_run_directory(folder);
  const fs::path stderr_log = folder / "worker.stderr.log";
  // What the process prints reaches its logs with every key taken out; the error log is written
  // until the process and whatever holds its stream are gone (it outlives the child).
  RedactedLog stderr_copy(stderr_log, RedactedLog::Mode::truncate);
  const ChildRedaction redaction;

  SpawnOptions options = child_options(inputs.credentials);
  options.std_in = Stdio::null();
  options.std_out = Stdio::pipe();
  options.std_err = Stdio::fd(stderr_copy.child_end());
  options.kill_on_drop = true;
  options.mark_owner = run_process_owner(service, inputs.run_id);
  Child child = [&] {
    try {
      return spawn({inputs.python.string(), "-m", "orvex_optimizers.eval", "worker", "--manifest", inputs.manifest.string()},
                   options);
    } catch (const Error& failure) {
      throw Error("launch the local eval worker").caused_by(failure);
    }
  }();
  stderr_copy.release_child_end();
  record_run_process(service, inputs.run_id, child);
  if (!child.std_out()) throw Error("eval worker stdout was not piped");
  LineReader reader(std::move(child.std_out()), kMaxLine);

  LiveIngest ingest(service, inputs.run_id, service.get(inputs.run_id).cursor_seq);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stdout_log(open_log(folder / "worker.stdout.log"), std::fclose);
  // Every line is saved; a line is ingested at once unless the saved output is taken in
  // afterwards, in one append.
  auto save = [&](const std::string& line) {
    std::fputs(redaction.text(line).c_str(), stdout_log.get());
    std::fputc('\n', stdout_log.get());
    std::fflush(stdout_log.get());
  };
  auto take_in = [&](const std::string& line, bool report) {
    try {
      ingest.push(line);
    } catch (const std::exception& failure) {
      if (report) std::cerr << "eval event ingest failed: " << failure.what() << std::endl;
    }
  };
  // Reads what the output still holds, line by line, until it ends, stays silent for
  // `drain_limit`, has given `max_bytes`, `until` passes or the application stops; reading is
  // over afterwards. Each line is saved and, when `ingest`, ingested at once.
  bool reading = true;
  auto drain = [&](Steady::time_point until, std::size_t max_bytes, bool ingest) {
    std::size_t taken = 0;
    Steady::time_point quiet_until = Steady::now() + settings.drain_limit;
    while (reading && !stop.stop_requested() && taken < max_bytes) {
      const Steady::time_point limit = std::min(quiet_until, until);
      if (Steady::now() >= limit) break;
      try {
        std::optional<std::string> line = reader.next({}, std::min(limit, Steady::now() + settings.tick));
        if (!line) break;
        taken += line->size() + 1;
        save(*line);
        if (ingest) take_in(*line, false);
        quiet_until = Steady::now() + settings.drain_limit;
      } catch (const Error& failure) {
        if (!error_is<TimedOut>(failure) && !error_is<LineTooLong>(failure)) break;
      }
    }
    reading = false;
  };
  // What the runtime started ends with it: its group, and whatever carries the run's mark
  // wherever it went (candidate code that started a session of its own), so nothing of the run
  // writes on after it.
  auto end_leftovers = [&] {
    end_run_marked_processes(service, inputs.run_id);
    child.signal_group(SIGKILL);
  };
  // The process and everything it started end together; what it wrote is taken in (the lines
  // still on their way, then its saved output), then the run ends as `status` says.
  auto end_whole = [&](const std::string& status) {
    try {
      child.terminate(std::chrono::milliseconds(500));
    } catch (const Error& failure) {
      throw Error("kill the eval worker").caused_by(failure);
    }
    end_leftovers();
    if (status != "interrupted") drain(Steady::now() + settings.drain_limit, kMaxDrainBytes, false);
    stdout_log.reset();
    ingest_stdout(service, inputs.run_id, folder / "worker.stdout.log", true);
    if (status == "interrupted") {
      service.end_interrupted(inputs.run_id, "application_exit",
                              "The application was closed while this run was running; its processes were stopped.");
    } else {
      append_terminal(service, inputs.run_id, status, "");
    }
  };

  std::optional<Steady::time_point> cancel_moment;
  std::optional<ExitStatus> status;
  while (!status) {
    if (reading) {
      try {
        std::optional<std::string> line = reader.next({}, Steady::now() + settings.tick);
        if (line) {
          save(*line);
          take_in(*line, true);
        } else {
          reading = false;
        }
      } catch (const Error& failure) {
        // A line that is not complete yet waits for the next pass; an overlong one is skipped;
        // a read error ends the reading.
        if (!error_is<TimedOut>(failure) && !error_is<LineTooLong>(failure)) reading = false;
      }
    } else if (cancel.closed()) {
      // Nobody can change the switch any more: the timer alone paces the pass.
      std::this_thread::sleep_for(settings.tick);
    } else {
      cancel.wait_for(settings.tick);
    }
    if (stop.stop_requested()) return end_whole("interrupted");
    if (cancel.cancelled() && !cancel_moment) {
      write_stamp(folder / "CANCEL");
      cancel_moment = Steady::now();
    }
    try {
      status = child.try_wait();
    } catch (const Error& failure) {
      throw Error("wait for the eval worker").caused_by(failure);
    }
    if (!status && cancel_moment && Steady::now() - *cancel_moment > settings.kill_grace) {
      return end_whole("cancelled");
    }
  }

  // Whatever the runtime left running ends first; then the rest of the output is read, as long
  // as it keeps coming (a process that escaped the mark may hold the pipe open without writing:
  // after `drain_limit` of silence the reading stops). A cancelled runtime's last words (what it
  // sealed, its own ending) are read too, for at most `kill_grace`; the application's stop is
  // honoured at once.
  end_leftovers();
  const bool cancelled = cancel.cancelled();
  if (cancelled) {
    drain(Steady::now() + settings.kill_grace, kMaxDrainBytes, false);
  } else {
    drain(Steady::time_point::max(), std::numeric_limits<std::size_t>::max(), true);
  }
  if (stop.stop_requested()) {
    service.end_interrupted(inputs.run_id, "application_exit",
                            "The application was closed while this run was running; its processes were stopped.");
    return;
  }
  if (cancelled || cancel.cancelled()) {
    stdout_log.reset();
    ingest_stdout(service, inputs.run_id, folder / "worker.stdout.log", true);
    append_terminal(service, inputs.run_id, "cancelled", "");
    return;
  }
  const LiveIngest::Reported& told = ingest.reported();
  if (!status->success()) {
    // Its word that the run completed is not the ending: the process failed after it.
    if (told.completed) {
      throw Error("the evaluation worker reported completion, then exited with " + status->to_string());
    }
    throw Error("eval worker exited with " + status->to_string() + "; see " + utf8_lossy(stderr_log.native()));
  }
  // A worker that planned its trials and left without telling how the run ended did not finish
  // it, whatever its exit code says.
  if (told.planned_trials && !told.ending) {
    throw Error("the evaluation worker exited without reporting an ending after " +
                std::to_string(told.finished_trials) + " of " + std::to_string(*told.planned_trials) + " trials");
  }
  append_terminal(service, inputs.run_id, "completed", "");
}

void worker_task(OptimizerService service, WorkerInputs inputs, CancelReceiver cancel, EvalSettings settings,
                 std::stop_token stop) {
  try {
    run_worker(service, inputs, cancel, settings, stop);
  } catch (...) {
    try {
      append_terminal(service, inputs.run_id, "failed", to_error(std::current_exception()).chain());
    } catch (const std::exception&) {
      // The run keeps its status; there is nobody left to tell.
    }
  }
  service.unregister_local_recipe(inputs.run_id);
}

}  // namespace orvex::optimizers::eval_recipes

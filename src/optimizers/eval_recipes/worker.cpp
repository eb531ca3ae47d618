// The worker of one evaluation run: the runtime's "worker" process, its output turned into run
// events, pause and cancel passed on through sentinel files in the run's own folder, and the
// forced stop of a runtime that does not end after CANCEL.
#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include "config/config_file.h"
#include "core/cancellation.h"
#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
#include "core/report.h"
#include "core/text.h"
#include "core/time.h"
#include "instance/instance.h"
#include "optimizers/eval_recipes/events.h"
#include "optimizers/eval_recipes/output_tail.h"
#include "optimizers/eval_recipes/worker.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/run_processes.h"
#include "optimizers/runs/service.h"
#include "storage/disk_room.h"

namespace orvex::optimizers::eval_recipes {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxLine = 16u << 20;
// The most of the output one append takes in (with at least one whole line): small enough that
// a runtime outrunning the store is seen soon past the bound of what may wait.
constexpr std::size_t kBatchBytes = 1u << 20;

void create_run_directory(const fs::path& folder) {
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) throw Error("create eval run directory").caused_by(os_error(code.value()));
}

// Whether the stamp is written whole.
bool write_stamp(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << time::now_rfc3339();
  out.close();
  return !out.fail();
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

// An output log created empty; a failure is the system's own.
std::FILE* open_log(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw os_error(errno);
  return file;
}

// The size of a run's output the settings name ([optimizers.eval] of config.toml): past it the
// run is told, and ended when they say so. A setting that does not read keeps the default, said
// once on standard error.
struct OutputNotice {
  std::uint64_t bytes = 1ull << 30;
  bool end_runs = false;
};

OutputNotice output_notice() {
  OutputNotice notice;
  try {
    const toml::table document = config::read_toml(config::config_path());
    const toml::table* eval = document.at_path("optimizers.eval").as_table();
    if (!eval) return notice;
    if (const toml::node* mib = eval->get("output_notice_mib")) {
      const std::optional<std::int64_t> value = mib->value<std::int64_t>();
      if (!value || *value < 0) throw Error("output_notice_mib must be a whole number of MiB, 0 for no notice");
      notice.bytes = static_cast<std::uint64_t>(*value) << 20;
    }
    if (const toml::node* end = eval->get("end_runs_past_notice")) {
      const std::optional<bool> value = end->value<bool>();
      if (!value) throw Error("end_runs_past_notice must be true or false");
      notice.end_runs = *value;
    }
  } catch (...) {
    report("the evaluation output settings in " + utf8_lossy(config::config_path().native()) +
           " are not used: " + to_error(std::current_exception()).chain());
    return {};
  }
  return notice;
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
  // The runtime's standard output goes to a file of the run's folder, never held back by the
  // worker's pace and kept whatever becomes of the application; the worker follows it through
  // the descriptor it made, whatever is put at its path later.
  const fs::path output_path = folder / kRuntimeOutputName;
  UniqueFd output = open_file_for_writing(output_path, Existing::truncate);
  std::error_code stale;
  fs::remove(folder / kRuntimeOutputStartName, stale);
  // Every write lands at the end, wherever the runtime moved its offset.
  if (::fcntl(output.get(), F_SETFL, ::fcntl(output.get(), F_GETFL) | O_APPEND) != 0) throw os_error(errno);
  // What the runtime writes may hold these keys until it is taken in, perhaps by a later start.
  remember_run_keys(inputs.run_id, child_secret_values());

  SpawnOptions options = child_options(inputs.credentials);
  options.std_in = Stdio::null();
  options.std_out = Stdio::fd(output.get());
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
  OutputTail tail(std::move(output), kMaxLine);

  LiveIngest ingest(service, inputs.run_id, service.get(inputs.run_id).cursor_seq, &cancel);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stdout_log(open_log(folder / kSavedOutputName), std::fclose);
  const OutputNotice notice = output_notice();
  // Lines the store could not take when they came; the output is read again for them at the end.
  bool missed = false;
  // A store write refused for lack of room: nothing more of the output is stored.
  std::optional<Error> no_room;
  // The worker events of batches the store refused.
  std::size_t unstored = 0;
  // Those of them lost when the runtime cut its file (not there to read again).
  std::size_t unstored_lost = 0;
  // Where the output stored so far ends: what lies after it waits to be taken in.
  std::uint64_t stored_to = 0;
  // The saved output's lines, and whether every one of them was written.
  std::uint64_t saved_lines = 0;
  bool saved_whole = true;
  // Where the runtime's file was last recorded as given back to the disk (its start record).
  std::uint64_t given_back_to = 0;
  std::size_t rewrites = 0;
  bool told_large = false;
  // The output's start record, written before any of it is given back and whenever the runtime
  // cut its file; false when it cannot be written (then nothing is given back).
  auto record_start = [&](std::uint64_t offset) {
    try {
      write_output_start(folder, {offset, saved_lines, offset > 0 ? tail.fingerprint() : std::string()});
      return true;
    } catch (const Error&) {
      return false;
    }
  };
  // Takes in what the output gained: the lines available together are saved, then stored in one
  // append, at most a batch at a time. With `writer_gone` (nothing of the run writes any more)
  // everything up to the output's present end is taken, the last line too. Returns whether it
  // took any line.
  auto take_in = [&](bool writer_gone) {
    const std::optional<std::uint64_t> end = writer_gone ? std::optional(tail.size()) : std::nullopt;
    bool took = false;
    for (;;) {
      std::vector<std::string> lines;
      try {
        lines = tail.take(kBatchBytes, writer_gone, end);
      } catch (const Error& failure) {
        std::cerr << "read the eval worker's output: " << failure.what() << std::endl;
        missed = true;
      }
      if (tail.rewrites() != rewrites) {
        // The runtime cut its own output: it is read on from its new start, after every line
        // saved so far. Lines the store missed before the cut are not there to read again.
        rewrites = tail.rewrites();
        ingest.mark_cut();
        if (missed) {
          missed = false;
          unstored_lost += unstored;
          unstored = 0;
        }
        stored_to = 0;
        given_back_to = 0;
        record_start(0);
      }
      if (lines.empty()) return took;
      took = true;
      const std::uint64_t upto = tail.consumed();
      for (const std::string& line : lines) {
        saved_whole = std::fputs(redaction.text(line).c_str(), stdout_log.get()) >= 0 &&
                      std::fputc('\n', stdout_log.get()) != EOF && saved_whole;
        ++saved_lines;
        ingest.add(line);
      }
      saved_whole = std::fflush(stdout_log.get()) == 0 && saved_whole;
      const std::size_t batch = ingest.pending();
      if (no_room) {
        // Nothing is stored any more: what comes is counted as not taken in.
        unstored += batch;
        ingest.discard();
        if (!writer_gone) return took;
        continue;
      }
      try {
        ingest.flush();
        stored_to = upto;
        // What is stored and saved goes back to the disk, a step at a time, once its start is
        // recorded: the runtime's file then holds little more than what waits.
        if (!missed && saved_whole && upto - given_back_to >= settings.give_back_step && record_start(upto)) {
          given_back_to = upto;
          tail.give_back(upto);
        }
      } catch (const Error& failure) {
        unstored += batch;
        if (storage::lacks_room(failure)) {
          no_room = failure;
        } else {
          if (!writer_gone) std::cerr << "eval event ingest failed: " << failure.what() << std::endl;
          missed = true;
        }
      } catch (const std::exception& failure) {
        unstored += batch;
        if (!writer_gone) std::cerr << "eval event ingest failed: " << failure.what() << std::endl;
        missed = true;
      }
      if (!writer_gone) return took;
    }
  };
  // What the runtime started ends with it: its group, and whatever carries the run's mark
  // wherever it went (candidate code that started a session of its own), so nothing of the run
  // writes on after it.
  auto end_leftovers = [&] {
    end_run_marked_processes(service, inputs.run_id);
    child.signal_group(SIGKILL);
  };
  // The runtime's own file goes, with its start record and the keys kept for it.
  auto drop_output = [&] {
    std::error_code ignored;
    fs::remove(output_path, ignored);
    fs::remove(folder / kRuntimeOutputStartName, ignored);
    forget_run_keys(inputs.run_id);
  };
  // What of the output is given up, unstored: the events the store refused, and every line not
  // taken in yet.
  auto lines_given_up = [&] {
    std::uint64_t untaken = 0;
    try {
      untaken = tail.lines_from(tail.consumed());
    } catch (const Error&) {
    }
    return unstored + unstored_lost + untaken + tail.skipped() + ingest.unreadable() + ingest.cut_lost();
  };
  // Output that cannot be stored for lack of room is given up: the file that holds it goes
  // (giving its room back) and the run is told how many lines were not taken in. The words that
  // name the full disk are taken first, while the file still takes its room.
  auto give_up_for_room = [&]() -> std::string {
    const std::string words = storage::full_disk_words(instance::data_root());
    stdout_log.reset();
    const std::uint64_t lost = lines_given_up();
    drop_output();
    try {
      append_output_incomplete(service, inputs.run_id, lost);
    } catch (const std::exception& failure) {
      std::cerr << "tell what the eval worker's output lacks: " << failure.what() << std::endl;
    }
    return words + ": the evaluation runtime's output could not be stored, so its processes were stopped and " +
           std::to_string(lost) + (lost == 1 ? " line" : " lines") + " of it were not taken in";
  };
  // Once nothing of the run writes: the rest of the output is taken in, lines the store missed
  // are offered again, and lines that could not be taken are told on the run. What could not be
  // stored even then is told, and once every line is stored or told (the saved output holds them
  // all) the runtime's own file goes, with the keys kept for it; while neither can be written
  // both stay for the next start. Returns, when the output was given up for lack of room, why.
  auto take_in_rest = [&]() -> std::optional<std::string> {
    take_in(true);
    if (no_room) return give_up_for_room();
    stdout_log.reset();
    std::size_t lost = tail.skipped() + unstored_lost + ingest.cut_lost();
    if (missed) {
      try {
        lost += ingest_stdout(service, inputs.run_id, output_path, {.worker_owns = true, .cancel = &cancel, .from = given_back_to}).unreadable;
        missed = false;
      } catch (const Error& failure) {
        if (storage::lacks_room(failure)) {
          no_room = failure;
          return give_up_for_room();
        }
        std::cerr << "eval event ingest failed: " << failure.what() << std::endl;
      } catch (const std::exception& failure) {
        std::cerr << "eval event ingest failed: " << failure.what() << std::endl;
      }
    } else {
      lost += ingest.unreadable();
    }
    try {
      if (missed) {
        const Intake left = ingest_stdout(service, inputs.run_id, output_path, {.append = false, .from = given_back_to});
        lost += left.unreadable + left.lacking;
      }
      append_output_incomplete(service, inputs.run_id, lost);
    } catch (const std::exception& failure) {
      std::cerr << "tell what the eval worker's output lacks: " << failure.what() << std::endl;
      return std::nullopt;
    }
    drop_output();
    return std::nullopt;
  };
  // The process and everything it started end together; what it wrote is taken in, then the run
  // ends as `status` says.
  auto end_processes = [&] {
    try {
      child.terminate(std::chrono::milliseconds(500));
    } catch (const Error& failure) {
      throw Error("kill the eval worker").caused_by(failure);
    }
    end_leftovers();
  };
  // A run whose output was given up for lack of room fails, naming the full disk.
  auto fail_for_room = [&](const std::string& reason) {
    Error failure(reason);
    if (no_room) failure.caused_by(*no_room);
    throw failure;
  };
  auto end_whole = [&](const std::string& status) {
    end_processes();
    const std::optional<std::string> given_up = take_in_rest();
    if (status == "interrupted") {
      service.end_interrupted(inputs.run_id, "application_exit",
                              "The application was closed while this run was running; its processes were stopped.");
    } else if (given_up && status != "cancelled") {
      fail_for_room(*given_up);
    } else {
      append_terminal(service, inputs.run_id, status, "");
    }
  };
  // Whether the output waiting to be taken in would leave the disk less than its margin.
  auto room_runs_short = [&] {
    const std::uint64_t size = tail.size();
    const std::uint64_t waiting = size - std::min(tail.consumed(), size);
    if (waiting == 0) return false;
    const std::optional<storage::DiskRoom> room = storage::disk_room(folder);
    if (!room) return false;
    const std::uint64_t margin = settings.room_margin ? *settings.room_margin : storage::room_margin(*room);
    return room->free < margin + waiting;
  };

  std::optional<Steady::time_point> cancel_moment;
  std::optional<ExitStatus> status;
  while (!status) {
    const bool took = take_in(false);
    if (stop.stop_requested()) return end_whole("interrupted");
    if (cancel.cancelled() && !cancel_moment) {
      // A runtime that cannot be asked to seal its evidence (no room for CANCEL) is stopped now.
      if (!write_stamp(folder / "CANCEL")) return end_whole("cancelled");
      cancel_moment = Steady::now();
    }
    // A disk without room for the output (a store write refused for it, or too little left for
    // what waits): the processes end and the output that cannot be stored is given up, told.
    if (no_room || room_runs_short()) {
      end_processes();
      const std::string reason = give_up_for_room();
      if (cancel.cancelled()) {
        append_terminal(service, inputs.run_id, "cancelled", "");
        return;
      }
      fail_for_room(reason);
    }
    // A runtime that writes faster than its output can be stored is stopped at the bound; what
    // waits is not taken in (that alone could take minutes) but told, and the run fails.
    if (const std::uint64_t waiting = tail.size() - std::min(stored_to, tail.size()); waiting > settings.output_bound) {
      end_processes();
      std::string left = "the evaluation runtime wrote " + mebibytes(waiting) +
                         " of output faster than it could be stored (at most " + mebibytes(settings.output_bound) +
                         " may wait); its processes were stopped";
      stdout_log.reset();
      if (!missed) {
        const std::uint64_t untaken = lines_given_up();
        append_output_incomplete(service, inputs.run_id, untaken);
        left += " and " + std::to_string(untaken) + (untaken == 1 ? " line" : " lines") + " of it were not taken in";
        drop_output();
      }
      throw Error(left);
    }
    // A run whose output passes the size the settings name is told once, and ended when they
    // say so.
    if (!told_large && notice.bytes > 0 && tail.written() > notice.bytes) {
      told_large = true;
      try {
        append_output_large(service, inputs.run_id, tail.written(), notice.bytes, notice.end_runs);
      } catch (const std::exception& failure) {
        std::cerr << "tell the eval worker's output size: " << failure.what() << std::endl;
      }
      if (notice.end_runs) {
        end_processes();
        if (const std::optional<std::string> given_up = take_in_rest()) fail_for_room(*given_up);
        throw Error("the evaluation runtime wrote more than " + mebibytes(notice.bytes) +
                    " of output, the most the settings allow (output_notice_mib and end_runs_past_notice in "
                    "[optimizers.eval] of " + utf8_lossy(config::config_path().native()) + "); its processes were stopped");
      }
    }
    try {
      status = child.try_wait();
    } catch (const Error& failure) {
      throw Error("wait for the eval worker").caused_by(failure);
    }
    if (!status && cancel_moment && Steady::now() - *cancel_moment > settings.kill_grace) {
      return end_whole("cancelled");
    }
    // A pass that took lines goes on at once; an idle one waits for the next look at the output.
    if (status || took) continue;
    const auto wait = std::min(settings.tick, settings.output_poll);
    if (cancel.closed()) {
      // Nobody can change the switch any more: the timer alone paces the pass.
      std::this_thread::sleep_for(wait);
    } else {
      cancel.wait_for(wait);
    }
  }

  // What the runtime wrote before it exited is taken in at once; whatever it left running is
  // ended next, then the rest of the output is taken in.
  while (take_in(false)) {
  }
  end_leftovers();
  const std::optional<std::string> given_up = take_in_rest();
  if (stop.stop_requested()) {
    service.end_interrupted(inputs.run_id, "application_exit",
                            "The application was closed while this run was running; its processes were stopped.");
    return;
  }
  if (cancel.cancelled()) {
    append_terminal(service, inputs.run_id, "cancelled", "");
    return;
  }
  if (given_up) fail_for_room(*given_up);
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

// The worker of one smoke run: the local Craftax service (one already listening is used and left
// alone; otherwise the trusted binary is started, owned and killed at the end), the bridge script
// with the recipe's fixed arguments and the keys in its environment, its output read every tick,
// and exactly one ending: completed with its artifacts, failed, or cancelled. What the children
// print reaches their logs through the one redaction, so no key they hold is kept in a log.
#include <csignal>
#include <thread>

#include "core/error.h"
#include "core/process.h"
#include "core/text.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/run_processes.h"
#include "optimizers/runs/service.h"
#include "optimizers/sft_recipes/events.h"
#include "optimizers/sft_recipes/ingest.h"
#include "optimizers/sft_recipes/worker.h"

namespace orvex::optimizers::sft_recipes {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

/// A child that is killed (with its process group) and reaped when the worker lets go of it in
/// any way, a failure included.
class OwnedChild {
 public:
  explicit OwnedChild(Child child) : child_(std::move(child)) {}
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  ~OwnedChild() {
    try {
      kill_and_reap();
    } catch (const std::exception&) {
      // The background reaper of the process layer takes what is left.
    }
  }

  Child& get() { return child_; }

  /// The forced kill of the process and of whatever it started in its group, then the reap.
  void kill_and_reap() {
    if (!child_.valid() || child_.try_wait()) return;
    child_.signal_group(SIGKILL);
    child_.kill();
    child_.wait();
  }

 private:
  Child child_;
};

/// An output log created empty (an existing one truncated), written through the redaction; the
/// keys the children hold are taken out beside every key the application holds.
RedactedLog redacted_log(const fs::path& path, const WorkerInputs& inputs) {
  return RedactedLog(path, RedactedLog::Mode::truncate, {inputs.groq_key, inputs.tinker_key});
}

Child launch(const std::vector<std::string>& argv, SpawnOptions options, const char* context) {
  options.std_in = Stdio::null();
  options.kill_on_drop = true;
  try {
    return spawn(argv, options);
  } catch (const Error& failure) {
    throw Error(context).caused_by(failure);
  }
}

/// Waits for the owned service to listen. A service that already ended with a failure will never
/// listen, so the wait stops there; one that ended well may have left a process behind that does.
bool owned_service_ready(Child& service, const WorkerTimings& timings) {
  for (int attempt = 0; attempt < timings.ready_attempts; ++attempt) {
    if (craftax_ready()) return true;
    if (std::optional<ExitStatus> ended = service.try_wait(); ended && !ended->success()) return false;
    std::this_thread::sleep_for(timings.ready_pause);
  }
  return false;
}

}  // namespace

void run_worker(OptimizerService& service, const WorkerInputs& inputs, const CancelReceiver& cancel,
                const WorkerTimings& timings, std::stop_token stop) {
  const fs::path& folder = inputs.run_folder;
  append_status(service, inputs.run_id, "optimizer.run.started", "running");

  // The logs outlive the children (declared first, they go last): a child is killed before its
  // log waits for the end of its stream.
  std::optional<RedactedLog> craftax_out;
  std::optional<RedactedLog> craftax_err;
  std::optional<OwnedChild> craftax;
  if (!craftax_ready()) {
    craftax_out.emplace(redacted_log(folder / "craftax.stdout.log", inputs));
    craftax_err.emplace(redacted_log(folder / "craftax.stderr.log", inputs));
    SpawnOptions options;
    options.set_env("GROQ_API_KEY", inputs.groq_key);
    options.mark_owner = run_process_owner(service, inputs.run_id);
    options.std_out = Stdio::fd(craftax_out->child_end());
    options.std_err = Stdio::fd(craftax_err->child_end());
    craftax.emplace(launch({inputs.paths.gold.string(), "--port", std::to_string(craftax_port()), "--host", "127.0.0.1"},
                           std::move(options), "launch trusted Craftax service"));
    craftax_out->release_child_end();
    craftax_err->release_child_end();
    record_run_process(service, inputs.run_id, craftax->get());
    if (!owned_service_ready(craftax->get(), timings)) {
      throw Error("owned Craftax service did not become ready on 127.0.0.1:" + std::to_string(craftax_port()));
    }
  }

  const fs::path stdout_log = folder / "forgeway.stdout.log";
  const fs::path stderr_log = folder / "forgeway.stderr.log";
  // The output log is read while it is written: the redaction writes each line as soon as it is
  // complete, so the reads below see every line, in order.
  RedactedLog bridge_out = redacted_log(stdout_log, inputs);
  RedactedLog bridge_err = redacted_log(stderr_log, inputs);
  SpawnOptions options;
  options.set_env("GROQ_API_KEY", inputs.groq_key);
  options.set_env("TINKER_API_KEY", inputs.tinker_key);
  options.mark_owner = run_process_owner(service, inputs.run_id);
  options.std_out = Stdio::fd(bridge_out.child_end());
  options.std_err = Stdio::fd(bridge_err.child_end());
  OwnedChild bridge(launch({inputs.paths.python.string(), inputs.paths.script.string(), "--output-dir", folder.string(),
                            "--collect-seeds", "101,102,103,104", "--eval-seeds", "501,502", "--train-steps", "4",
                            "--batch-size", "2", "--rank", "8", "--lr", "0.001"},
                           std::move(options), "launch allowlisted Craftax SFT recipe"));
  bridge_out.release_child_end();
  bridge_err.release_child_end();
  record_run_process(service, inputs.run_id, bridge.get());
  // Everything the script wrote is in its logs once they have seen the end of its streams.
  auto finish_bridge_logs = [&] {
    bridge_out.finish();
    bridge_err.finish();
  };
  // Both processes end with their groups (the owned service too), and whatever carries the
  // run's mark wherever it went; then what the script wrote is taken in.
  auto end_children = [&] {
    with_context("stop Craftax SFT process", [&] { bridge.kill_and_reap(); });
    if (craftax) {
      try {
        craftax->kill_and_reap();
      } catch (const std::exception&) {
        // The service is gone or the reaper takes it.
      }
    }
    end_run_marked_processes(service, inputs.run_id);
  };

  StdoutIngest ingest(inputs.run_id, stdout_log, true);
  for (;;) {
    ingest.poll(service);

    // The script's exit, a cancel, or the tick, whichever comes first.
    std::optional<ExitStatus> exited;
    bool cancelled = false;
    const auto tick = Steady::now() + timings.tick;
    for (;;) {
      if (cancel.cancelled()) {
        cancelled = true;
        break;
      }
      if (stop.stop_requested()) {
        end_children();
        finish_bridge_logs();
        ingest.poll(service);
        service.end_interrupted(inputs.run_id, "application_exit",
                                "The application was closed while this run was running; its processes were stopped.");
        return;
      }
      exited = with_context("wait for Craftax SFT process", [&] {
        return bridge.get().wait_until(std::min(tick, Steady::now() + std::chrono::milliseconds(25)));
      });
      if (exited || Steady::now() >= tick) break;
    }

    if (cancelled) {
      end_children();
      append_status(service, inputs.run_id, "optimizer.run.cancelled", "cancelled");
      return;
    }
    if (!exited) continue;

    // Nothing the script started outlives it, nor keeps its logs open.
    end_run_marked_processes(service, inputs.run_id);
    finish_bridge_logs();
    ingest.poll(service);
    if (!exited->success()) {
      throw Error("Craftax SFT exited with " + exited->to_string() + "; see " + utf8_lossy(stderr_log.native()));
    }
    append_artifacts(service, inputs.run_id, folder);
    if (craftax) {
      try {
        craftax->kill_and_reap();
      } catch (const std::exception&) {
        // As above.
      }
    }
    append_terminal(service, inputs.run_id, "", false);
    return;
  }
}

}  // namespace orvex::optimizers::sft_recipes

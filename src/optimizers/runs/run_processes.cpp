#include "optimizers/runs/run_processes.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/files.h"
#include "core/process_records.h"
#include "core/report.h"
#include "core/text.h"
#include "optimizers/runs/models.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordPrefix = "optimizer-run-";
constexpr std::string_view kRecordSuffix = ".jsonl";

fs::path record_file(const OptimizerService& service, const std::string& run_id) {
  validate_optimizer_run_id(run_id);
  return service.process_records_folder() / (std::string(kRecordPrefix) + run_id + std::string(kRecordSuffix));
}

/// The owner of a run's processes before the records folder is named.
std::string run_owner(std::string_view run_id) { return "optimizer-run:" + std::string(run_id); }

/// The state letter and parent of process `pid` from /proc; nothing when it cannot be read.
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
  std::optional<std::string> stat;
  try {
    stat = read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  return std::pair{(*stat)[close + 2], static_cast<pid_t>(std::strtol(stat->c_str() + close + 4, nullptr, 10))};
}

/// Whether the live process `pid`, which carries `mark`, was started by the run: its parent is
/// this application, the application's process watcher (which takes in the run's orphans), or
/// another process of the run.
bool started_by_run(pid_t parent, std::string_view mark) {
  if (parent == getpid() || process_carries_mark(parent, mark)) return true;
  const std::optional<std::pair<char, pid_t>> above = state_and_parent(parent);
  const std::optional<std::string> name = read_file_if_exists("/proc/" + std::to_string(parent) + "/comm");
  return above && above->second == getpid() && name && trim(*name) == "orvex-watch";
}

/// The command line of the live process `pid` that carries `mark` but was not started by the run
/// (someone started it with the run's environment): its arguments joined by spaces, at most 200
/// characters. Nothing for a process of the run, one that ended (a zombie) or one that cannot be
/// read.
std::optional<std::string> stranger_command(pid_t pid, std::string_view mark) {
  const std::string folder = "/proc/" + std::to_string(pid);
  const std::optional<std::pair<char, pid_t>> state = state_and_parent(pid);
  if (!state || state->first == 'Z' || state->first == 'X' || started_by_run(state->second, mark)) return std::nullopt;
  std::string command;
  try {
    command = read_file_if_exists(folder + "/cmdline").value_or("");
  } catch (const Error&) {
    return std::nullopt;
  }
  std::replace(command.begin(), command.end(), '\0', ' ');
  while (!command.empty() && command.back() == ' ') command.pop_back();
  command = utf8_lossy(command);
  if (scalar_count(command) > 200) command = std::string(take_scalars(command, 200)) + "…";
  return command;
}

}  // namespace

fs::path OptimizerService::process_records_folder() const { return database().path().parent_path() / "processes"; }

std::string run_process_owner(const OptimizerService& service, std::string_view run_id) {
  return recorded_owner(service.process_records_folder(), run_owner(run_id));
}

void record_run_process(const OptimizerService& service, const std::string& run_id, Child& child) {
  const std::optional<ProcessRecord> record = record_of(child);
  if (!record) return;
  try {
    create_private_folders(service.process_records_folder());
    append_process_record(record_file(service, run_id), *record);
  } catch (const Error& failure) {
    report("record the process of optimizer run " + run_id + ": " + failure.chain());
  }
}

std::size_t end_run_marked_processes(const OptimizerService& service, const std::string& run_id) {
  try {
    const std::string owner = run_process_owner(service, run_id);
    // A process carrying the run's mark that the run did not start (someone started it with the
    // run's environment copied in) is ended too, and named.
    const std::string mark = process_mark(owner);
    std::vector<nlohmann::json> found;
    for (pid_t pid : processes_carrying_mark(mark)) {
      if (std::optional<std::string> command = stranger_command(pid, mark)) {
        found.push_back({{"pid", pid}, {"command", *command}});
      }
    }
    const std::size_t ended =
        end_own_marked_processes(owner, std::chrono::milliseconds(500), std::chrono::milliseconds(1000));
    if (!found.empty()) {
      std::string named;
      for (const nlohmann::json& process : found) {
        named += (named.empty() ? "" : "; ") + std::to_string(process["pid"].get<pid_t>()) + " (" +
                 process["command"].get<std::string>() + ")";
      }
      service.tell("optimizer.run.processes_ended", "optimizer_run_processes_ended",
                   std::to_string(found.size()) + (found.size() == 1 ? " process" : " processes") +
                       " carrying the mark of optimizer run " + run_id + " " + (found.size() == 1 ? "was" : "were") +
                       " ended with the run, though the run did not start " + (found.size() == 1 ? "it" : "them") +
                       ": " + named,
                   {{"optimizerRunId", run_id}, {"processes", found}});
    }
    return ended;
  } catch (const Error& failure) {
    report("end the processes of optimizer run " + run_id + ": " + failure.chain());
    return 0;
  }
}

LeftBehind end_run_processes(const OptimizerService& service, const std::string& run_id,
                             const std::optional<fs::path>& run_folder) {
  if (run_folder) {
    std::error_code ignored;
    fs::remove(*run_folder / "processes.jsonl", ignored);
  }
  try {
    return end_left_behind_processes(record_file(service, run_id), run_owner(run_id));
  } catch (const Error& failure) {
    report("end the processes of optimizer run " + run_id + " left by an earlier start: " + failure.chain());
    return {};
  }
}

std::size_t end_left_behind_run_processes(const OptimizerService& service) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(service.process_records_folder(), error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::size_t ended = 0;
  for (const std::string& name : names) {
    if (name.size() <= kRecordPrefix.size() + kRecordSuffix.size() || !name.starts_with(kRecordPrefix) ||
        !name.ends_with(kRecordSuffix)) {
      continue;
    }
    const std::string run_id = name.substr(kRecordPrefix.size(), name.size() - kRecordPrefix.size() - kRecordSuffix.size());
    try {
      validate_optimizer_run_id(run_id);
    } catch (const Error&) {
      continue;
    }
    ended += end_run_processes(service, run_id, std::nullopt).ended;
  }
  return ended;
}

}  // namespace orvex::optimizers

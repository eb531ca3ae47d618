#include "optimizers/runs/run_processes.h"

#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "core/process_records.h"
#include "core/report.h"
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
    return end_own_marked_processes(run_process_owner(service, run_id), std::chrono::milliseconds(500),
                                    std::chrono::milliseconds(1000));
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

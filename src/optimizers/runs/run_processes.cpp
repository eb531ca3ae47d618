#include "optimizers/runs/run_processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/report.h"

namespace orvex::optimizers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordFile = "processes.jsonl";

}  // namespace

void record_run_process(const fs::path& run_directory, Child& child) {
  const std::optional<ProcessRecord> record = record_of(child);
  if (!record) return;
  const std::string line = json::dump_compact(nlohmann::json{
                               {"pid", record->pid}, {"leadsGroup", record->leads_group}, {"startTicks", record->start_ticks}}) +
                           "\n";
  const fs::path file = run_directory / kRecordFile;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    report("record the process of optimizer run folder " + run_directory.string() + ": " + errno_text(errno));
    return;
  }
  UniqueFd owned(fd);
  try {
    write_all(fd, line);
  } catch (const Error& failure) {
    report("record the process of optimizer run folder " + run_directory.string() + ": " + failure.chain());
  }
}

std::size_t end_recorded_run_processes(const fs::path& run_directory) {
  const fs::path file = run_directory / kRecordFile;
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(file);
  } catch (const Error& failure) {
    report("read the processes of optimizer run folder " + run_directory.string() + ": " + failure.chain());
    return 0;
  }
  if (!text) return 0;
  std::size_t ended = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::optional<nlohmann::json> entry = json::try_parse_value(line);
    if (!entry || !entry->is_object()) continue;
    const nlohmann::json& pid = (*entry)["pid"];
    const nlohmann::json& group = (*entry)["leadsGroup"];
    const nlohmann::json& ticks = (*entry)["startTicks"];
    if (!pid.is_number_integer() || !group.is_boolean() || !ticks.is_number_unsigned()) continue;
    const ProcessRecord record{pid.get<pid_t>(), group.get<bool>(), ticks.get<std::uint64_t>()};
    if (end_recorded_process(record, std::chrono::milliseconds(500), std::chrono::milliseconds(500))) ++ended;
  }
  std::error_code ignored;
  fs::remove(file, ignored);
  return ended;
}

}  // namespace orvex::optimizers

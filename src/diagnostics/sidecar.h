// VictoriaLogsSidecar: the one owner of the log index process, a VictoriaLogs server that the
// application runs as a child on 127.0.0.1 to mirror its journaled diagnostics. It finds the
// executable, starts it with a fixed command line in a process group of its own, waits until
// "/health" answers, restarts it after a crash, and stops it. Nothing but clearing the index
// reports a failure: a start that fails leaves the state "degraded" with a reason, and the
// diagnostics keep working from the journal.
//
// Every state change is recorded in "descriptor.json" in the diagnostics folder (mode 0600),
// through which a later run finds and ends a server that a crashed run left behind. The
// server's output goes to "victoria-logs.log", its data to "victorialogs-data".
//
// The indexer task is the only caller of start and restart_with_backoff, so at most one start
// runs at a time; the other operations may be called from any thread. The state lock is held
// only to copy or store values, never across a probe, a wait or a file write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/process.h"
#include "diagnostics/log_index.h"

namespace orvex::diagnostics {

inline constexpr std::string_view kSidecarDisableVariable = "ORVEX_DIAGNOSTICS_SIDECAR";
inline constexpr std::string_view kSidecarBinaryVariable = "ORVEX_VICTORIALOGS_BIN";
inline constexpr std::string_view kDescriptorFile = "descriptor.json";
inline constexpr std::string_view kDescriptorSchema = "orvex.diagnostics-descriptor.v1";
inline constexpr std::string_view kSidecarLogFile = "victoria-logs.log";
/// Where the executable lies below each searched folder.
inline constexpr std::string_view kSidecarBinaryPath = "services/victoria-logs/victoria-logs";

/// How long a start waits for the first healthy answer, and the pause between probes.
inline constexpr std::chrono::seconds kReadinessTimeout{20};
inline constexpr std::chrono::milliseconds kReadinessPoll{200};
/// Time a process group gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kTerminateGrace{750};
/// Restarts allowed since the last fresh start; the pause before restart n is 2^n seconds.
inline constexpr std::uint64_t kRestartBudget = 5;

struct SidecarConfig {
  std::filesystem::path root_dir;  ///< the diagnostics folder
  std::uint64_t quota_bytes = kIndexQuotaBytes;
  std::optional<std::uint16_t> port;  ///< a fixed port; a free one is reserved per start when absent
  std::uint32_t retention_days = kIndexRetentionDays;
};

/// The content of "descriptor.json".
struct SidecarDescriptor {
  std::optional<std::string> instance;
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> url;
  std::optional<std::uint32_t> pid;
  std::string data_dir;
  std::uint32_t retention_days = 0;
  std::uint64_t quota_bytes = 0;
  std::string updated_at;

  /// Keys in ascending order; "reason", "url" and "pid" only when set.
  nlohmann::json to_json() const;
  /// Requires "schema" (not compared), "instance", "state", "dataDir", "retentionDays",
  /// "quotaBytes" and "updatedAt"; "reason", "url" and "pid" may be missing or null; other keys
  /// are ignored. Nothing when the value is not a descriptor.
  static std::optional<SidecarDescriptor> from_json(const nlohmann::json& value);
};

/// The folders searched for the executable when ORVEX_VICTORIALOGS_BIN is unset, for the
/// program at `executable`: its folder D, D/Resources, D/resources, then share/orvex and
/// resources in D's parent (the installed resources folder).
std::vector<std::filesystem::path> binary_search_folders(const std::filesystem::path& executable);

/// ORVEX_VICTORIALOGS_BIN when it names an executable file (no other place is tried then);
/// otherwise the first executable kSidecarBinaryPath below binary_search_folders of the
/// running program. An executable file: a regular file (links followed) with an execute bit.
std::optional<std::filesystem::path> locate_binary();

/// Whether `pid`'s command line, as /bin/ps shows it, holds "victoria-logs" and `data_dir`.
/// False when ps cannot be run.
bool process_is_our_sidecar(pid_t pid, const std::filesystem::path& data_dir);

class VictoriaLogsSidecar final : public LogIndex {
 public:
  /// A sidecar with no state recorded (read as "stopped"), no process and no URL. Starts
  /// nothing. The readiness deadline and its probe pauses and the restart pauses are measured
  /// on `clock`; the grace before SIGKILL is always real time.
  explicit VictoriaLogsSidecar(SidecarConfig config, const Clock& clock = SystemClock::instance());
  /// Kills a process still recorded.
  ~VictoriaLogsSidecar() override;

  VictoriaLogsSidecar(const VictoriaLogsSidecar&) = delete;
  VictoriaLogsSidecar& operator=(const VictoriaLogsSidecar&) = delete;

  const SidecarConfig& config() const { return config_; }
  /// The storage folder, root_dir/victorialogs-data.
  std::filesystem::path data_dir() const { return config_.root_dir / kIndexDataDir; }
  std::filesystem::path descriptor_path() const { return config_.root_dir / kDescriptorFile; }

  IndexStatus status() const override;
  std::optional<std::string> url() const override;
  std::vector<std::int64_t> search_sequences(const std::string& url, const DiagnosticQuery& query, std::size_t max,
                                             time::Instant now) const override;
  /// Ends the process, removes the data folder and the cursor, records "stopped" without
  /// rewriting the descriptor and resets the restart count. Throws "remove diagnostic index at
  /// {path}" (the process is ended already; the state stays as it was).
  void clear() override;

  /// Starts the server: "disabled_by_environment" when ORVEX_DIAGNOSTICS_SIDECAR is "0"; at
  /// once "ready" while a recorded process still runs; otherwise locates the executable, makes
  /// the data folder, ends a leftover server of an earlier run, records "starting", reserves a
  /// port, spawns, and probes "/health" until it answers 2xx ("ready"), the process ends
  /// ("process_exited_before_ready") or kReadinessTimeout passes ("readiness_timeout").
  IndexStatus start() override;
  /// Whether the recorded process has ended (false when none is recorded).
  bool exited() const override;
  /// Counts the attempt; for the first kRestartBudget since the last fresh start, waits 1, 2,
  /// 4, 8 or 16 seconds, ends what is left of the old process and starts a new one; after that
  /// records "degraded" with "restart_budget_exhausted" at once.
  IndexStatus restart_with_backoff(std::stop_token stop) override;
  /// Ends the process, records "stopped" and writes the descriptor (on every call).
  void stop() noexcept override;

  /// The descriptor on disk, or nothing when it is missing or not one.
  std::optional<SidecarDescriptor> read_descriptor() const;
  /// The process id of the recorded process, while there is one.
  std::optional<pid_t> pid() const;

 private:
  enum class StartKind { fresh, restart };

  IndexStatus start_process(StartKind kind);
  IndexStatus set_state(IndexStatus state, std::optional<pid_t> pid = std::nullopt);
  void write_descriptor(const IndexStatus& state, std::optional<pid_t> pid) const noexcept;
  void reap_stale_process() const;
  void terminate() noexcept;

  SidecarConfig config_;
  const Clock& clock_;

  mutable std::mutex mutex_;
  mutable std::optional<Child> child_;
  std::optional<std::string> url_;
  std::optional<IndexStatus> state_;
  std::uint64_t restart_attempts_ = 0;
};

}  // namespace orvex::diagnostics

// The maker's trace tool, orvex-trace: a peer program shipped with the application or
// registered as a development build of its distribution (orvex-containers, at the version this
// build expects). It is looked up afresh for every use; a missing tool is an error that tells
// the developer how to register one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvex::data {

/// The version of orvex-containers this build expects, trimmed: "0.4.0.20260730".
std::string orvex_containers_version();

/// Where the trace tool is looked for.
struct TraceToolSearch {
  /// The running program's path; the application's resources lie two folders above it, in
  /// share/orvex (candidate: share/orvex/bin/orvex-trace).
  std::optional<std::filesystem::path> executable;
  /// The user's home folder (candidate: .orvex-desktop/dev-builds/orvex-containers/{version}/
  /// current/.venv/bin/orvex-trace).
  std::optional<std::filesystem::path> home;

  /// The running program's path and the user's home folder.
  static TraceToolSearch from_process();
};

/// The largest trace input an import takes by default: 16 GiB.
inline constexpr std::uint64_t kMaxTraceInputBytes = 16ull << 30;

/// How the data store runs the trace tool.
struct TraceToolSettings {
  TraceToolSearch search = TraceToolSearch::from_process();
  /// Every run of the tool ends by then: its process group is killed and the run fails.
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
  /// The largest input file, and the largest archive the tool may write, that an import takes.
  std::uint64_t max_input_bytes = kMaxTraceInputBytes;
};

/// The candidates in the order they are tried (those that cannot be formed are left out).
std::vector<std::filesystem::path> trace_cli_candidates(const TraceToolSearch& search);

/// The first candidate that is an existing regular file (links followed). Fails with
/// "orvex-containers {version} is not registered; run ./scripts/register-local-dev-build.sh in
/// the Containers checkout".
std::filesystem::path resolve_trace_cli(const TraceToolSearch& search);

}  // namespace orvex::data

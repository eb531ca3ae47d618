/*
 * Finds the orvex-trace program on disk. trace_cli_candidates builds up to two paths from a
 * TraceToolSearch, the installed one first, and resolve_trace_cli returns the first that exists or
 * throws. Nothing is cached, so a later call sees a tool registered in between.
 */
#include "data/trace_tool.h"

#include <system_error>

#include "core/error.h"
#include "core/text.h"
#include "instance/user_dirs.h"

namespace orvex::data {

namespace {

// Kept as the distribution's version file holds it, with its line break.
constexpr std::string_view kOrvexContainersVersionFile = "0.4.0.20260730\n";

// Relies on Linux's /proc; a failed read only drops the installed candidate.
std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// The parent of a path, or nullopt at the root (or for a path without folders).
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  // The parent_path of "/" is "/" itself, so without this check the root would count as its own
  // parent.
  if (!path.has_relative_path()) return std::nullopt;
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace

std::string orvex_containers_version() { return std::string(trim(kOrvexContainersVersionFile)); }

TraceToolSearch TraceToolSearch::from_process() { return TraceToolSearch{running_executable(), instance::home_dir()}; }

// An executable /opt/app/bin/orvex gives /opt/app/share/orvex/bin/orvex-trace; one at /orvex has
// no second parent and gives none.
std::vector<std::filesystem::path> trace_cli_candidates(const TraceToolSearch& search) {
  std::vector<std::filesystem::path> out;
  if (search.executable) {
    if (auto folder = parent_of(*search.executable)) {
      if (auto prefix = parent_of(*folder)) out.push_back(*prefix / "share/orvex/bin/orvex-trace");
    }
  }
  if (search.home) {
    out.push_back(*search.home / ".orvex-desktop/dev-builds/orvex-containers" / orvex_containers_version() /
                  "current/.venv/bin/orvex-trace");
  }
  return out;
}

std::filesystem::path resolve_trace_cli(const TraceToolSearch& search) {
  for (const std::filesystem::path& candidate : trace_cli_candidates(search)) {
    std::error_code ec;
    // The error_code overload turns an unreadable path into a non-match, so the next candidate is
    // still tried.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  throw Error("orvex-containers " + orvex_containers_version() +
              " is not registered; run ./scripts/register-local-dev-build.sh in the Containers checkout");
}

}  // namespace orvex::data

/*
 * Gives a run of the trace tool a staging folder that disappears with its object, clears folders
 * left by killed writers, and starts the tool under a time limit.
 */
#include "data/staging.h"

#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "data/projection.h"

namespace orvex::data {

StagingFolder::StagingFolder(const std::filesystem::path& root, std::string_view prefix) : folder_(root, prefix) {}

StagingFolder::~StagingFolder() {
  std::error_code ec;
  std::filesystem::remove_all(folder_.path(), ec);
}

void remove_abandoned_staging(const std::filesystem::path& root) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // A link is skipped before is_directory, which follows links, so a link to a folder elsewhere
    // is not cleared.
    if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
    if (folder_left_behind(it->path())) std::filesystem::remove_all(it->path(), entry_ec);
  }
}

std::string tool_argument(const std::filesystem::path& path) {
  if (!path.native().starts_with('-')) return path.string();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // If no absolute path can be formed, "-a.json" becomes "./-a.json", which still does not begin
  // with a dash.
  return ec ? (std::filesystem::path(".") / path).string() : absolute.string();
}

RunOutput run_trace_tool(const std::vector<std::string>& argv, const TraceToolSettings& tool) {
  SpawnOptions options;
  options.std_in = Stdio::null();
  RunOptions run;
  run.output_cap = kMaxToolOutputBytes + 1;
  return run_to_completion(argv, options, tool.timeout, run);
}

}  // namespace orvex::data

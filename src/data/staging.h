// What the trace tool's runs share: a staging folder that exists only while a run needs it,
// the tool's command line made safe for paths, and one way of running the tool with a time
// limit and capped output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "data/trace_tool.h"

namespace orvex::data {

/// A fresh folder `prefix` + 32 hex digits under `root` (the root is created when missing, the
/// folder must not exist yet; both owner-only), removed with everything in it when the object
/// goes away; a failed removal is ignored. Creation failures throw the file system's error.
/// While it lives, the folder carries its writer's owner mark (OwnedFolder), so that a folder
/// whose writer was killed can be told from one in use.
class StagingFolder {
 public:
  StagingFolder(const std::filesystem::path& root, std::string_view prefix);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  OwnedFolder folder_;
};

/// Removes the staging folders under `root` that writers killed mid-way left
/// (folder_left_behind). Folders in use are never touched; what cannot be removed stays for the
/// next time.
void remove_abandoned_staging(const std::filesystem::path& root);

/// A path as a command-line argument of the tool: unchanged, except that a path beginning with
/// "-" is made absolute so that the tool cannot take it for an option.
std::string tool_argument(const std::filesystem::path& path);

/// Runs the tool with the null device as standard input, the application's environment and
/// working folder, and both outputs captured up to one byte over the 16 MiB read limit (so an
/// overlong output is seen for what it is). When the settings' time limit passes, the tool's
/// process group is killed and the run fails.
RunOutput run_trace_tool(const std::vector<std::string>& argv, const TraceToolSettings& tool);

}  // namespace orvex::data

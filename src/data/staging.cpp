#include "data/staging.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/error.h"
#include "core/ids.h"
#include "data/projection.h"

namespace orvex::data {

StagingFolder::StagingFolder(const std::filesystem::path& root, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) throw Error(ec.message() + ": " + root.string());
  std::filesystem::path folder = std::filesystem::absolute(root, ec) / (std::string(prefix) + uuid_v4_simple());
  if (ec) throw Error(ec.message() + ": " + root.string());
  if (!std::filesystem::create_directory(folder, ec)) {
    throw Error((ec ? ec.message() : std::string("File exists")) + ": " + folder.string());
  }
  path_ = std::move(folder);
}

StagingFolder::~StagingFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string tool_argument(const std::filesystem::path& path) {
  if (!path.native().starts_with('-')) return path.string();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? (std::filesystem::path(".") / path).string() : absolute.string();
}

RunOutput run_trace_tool(const std::vector<std::string>& argv, const TraceToolSettings& tool) {
  SpawnOptions options;
  options.std_in = Stdio::null();
  RunOptions run;
  run.output_cap = kMaxToolOutputBytes + 1;
  return run_to_completion(argv, options, tool.timeout, run);
}

std::string read_file_capped(const std::filesystem::path& path, std::uint64_t cap, const std::string& too_large) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(std::string(std::strerror(errno)) + ": " + path.string());
  std::string bytes;
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > cap) throw Error(too_large);
  }
  if (in.bad()) throw Error("read failed: " + path.string());
  return bytes;
}

}  // namespace orvex::data

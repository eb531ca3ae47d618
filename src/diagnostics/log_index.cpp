/*
 * Names the index states, measures the index's files on disk and removes them. Sizing swallows
 * errors and returns what it could count, while removal reports a data folder it could not delete.
 */
#include "diagnostics/log_index.h"

#include <sys/stat.h>

#include <system_error>

#include "core/error.h"
#include "diagnostics/indexer.h"

namespace orvex::diagnostics {

std::string_view index_state_text(IndexState state) {
  switch (state) {
    case IndexState::stopped: return "stopped";
    case IndexState::starting: return "starting";
    case IndexState::ready: return "ready";
    case IndexState::degraded: return "degraded";
  }
  return "stopped";
}

namespace {

std::uint64_t folder_size(const std::filesystem::path& folder) noexcept {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // symlink_status does not follow links, so a link to a folder is counted as an entry and not
    // walked. Following it could leave the data folder or loop forever.
    const std::filesystem::file_status own = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (own.type() == std::filesystem::file_type::directory) {
      total += folder_size(it->path());
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

std::uint64_t index_size_bytes(const std::filesystem::path& root) noexcept {
  return folder_size(root / kIndexDataDir);
}

void remove_index_files(const std::filesystem::path& root) {
  const std::filesystem::path data = root / kIndexDataDir;
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  // Throwing here leaves the cursor file in place, so indexing does not start over while old data
  // may still be there.
  if (ec) throw Error("remove diagnostic index at " + data.string()).caused_by(Error(ec.message()));
  std::filesystem::remove(root / kIndexCursorFile, ec);
}

}  // namespace orvex::diagnostics

#include "diagnostics/log_index.h"

#include <system_error>

#include "core/error.h"
#include "diagnostics/indexer.h"

namespace orvex::diagnostics {

std::string_view index_state_name(IndexState state) {
  switch (state) {
    case IndexState::stopped: return "stopped";
    case IndexState::starting: return "starting";
    case IndexState::ready: return "ready";
    case IndexState::degraded: return "degraded";
  }
  return "stopped";
}

std::uint64_t index_size_bytes(const std::filesystem::path& root) noexcept {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root / kIndexDataDir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return total;
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) {
      std::uintmax_t size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
  }
  return total;
}

void remove_index_files(const std::filesystem::path& root) {
  const std::filesystem::path data = root / kIndexDataDir;
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  if (ec) throw Error("remove diagnostic index at " + data.string()).caused_by(Error(ec.message()));
  std::filesystem::remove(root / kIndexCursorFile, ec);
}

}  // namespace orvex::diagnostics

// The local log index as the diagnostics service sees it. The index is a helper process kept
// beside the journal that holds a disposable copy of the journaled diagnostics and answers a
// search with the journal sequences it found; the answers always come from the journal. While
// there is no index, or it is not ready, every read searches the journal itself.
//
// LogIndex is the seam to that process and its HTTP client; the service holds at most one and
// calls it from any thread, so an implementation guards its own state. Here too: what the
// status reports of the index as built, and the files in the diagnostics folder that belong to
// it, which clearing the index removes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "diagnostics/query.h"

namespace orvex::diagnostics {

/// The index's data folder in the diagnostics folder.
inline constexpr std::string_view kIndexDataDir = "victorialogs-data";
/// How long the index keeps diagnostics and how much disk it may use.
inline constexpr std::uint32_t kIndexRetentionDays = 7;
inline constexpr std::uint64_t kIndexQuotaBytes = 2147483648;

/// Where the index process stands.
enum class IndexState { stopped, starting, ready, degraded };

/// "stopped", "starting", "ready" or "degraded".
std::string_view index_state_name(IndexState state);

struct IndexStatus {
  IndexState state = IndexState::stopped;
  std::string reason;  ///< why it is degraded; empty in every other state
};

class LogIndex {
 public:
  virtual ~LogIndex() = default;

  virtual IndexStatus status() const = 0;
  /// The base URL of the running index, without a trailing "/"; nullopt while it has none.
  virtual std::optional<std::string> url() const = 0;
  /// The journal sequences of the diagnostics matching `query` at `now`, asked of the index at
  /// `url`: newest first, without repeats, at most `max`. Throws Error on any failure.
  virtual std::vector<std::int64_t> search_sequences(const std::string& url, const DiagnosticQuery& query,
                                                     std::size_t max, time::Instant now) const = 0;
  /// Ends the index process, removes its files (remove_index_files) and leaves it stopped.
  /// Throws the removal's error.
  virtual void clear() = 0;
};

/// The total size of the regular files under the index's data folder in `root`, sub-folders
/// included; 0 when it cannot be read.
std::uint64_t index_size_bytes(const std::filesystem::path& root) noexcept;

/// Removes the index's data folder in `root` (a failure throws "remove diagnostic index at
/// {path}" with the system's reason as its cause) and then the index cursor (a failure there is
/// ignored). Missing files are no failure.
void remove_index_files(const std::filesystem::path& root);

}  // namespace orvex::diagnostics

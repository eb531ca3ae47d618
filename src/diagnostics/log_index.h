// The local log index as the diagnostics service sees it. The index is a helper process kept
// beside the journal that holds a disposable copy of the journaled diagnostics and answers a
// search with the journal sequences it found; the answers always come from the journal. While
// there is no index, or it is not ready, every read searches the journal itself.
//
// LogIndex is the seam to that process and its HTTP client (VictoriaLogsSidecar in sidecar.h is
// the application's). The reads call status, url and search_sequences from any thread; the
// indexer task alone calls start and restart_with_backoff; the service supervisor calls stop at
// exit and clearing the index calls clear. An implementation guards its own state. Here too:
// what the status reports of the index as built, and the files in the diagnostics folder that
// belong to it, which clearing the index removes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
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
std::string_view index_state_text(IndexState state);

struct IndexStatus {
  IndexState state = IndexState::stopped;
  std::string reason;  ///< why it is degraded; empty in every other state

  bool operator==(const IndexStatus&) const = default;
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

  /// Starts the index process when it can and returns the state reached. Never throws: a
  /// failure is the state "degraded" with its reason.
  virtual IndexStatus start() = 0;
  /// Whether the process of a ready index has ended.
  virtual bool exited() const = 0;
  /// Starts an ended process again after a growing pause, or gives up ("degraded") once the
  /// restarts since the last fresh start are used up. Returns the state reached; a stop request
  /// cuts the pause short and returns the state as it is.
  virtual IndexStatus restart_with_backoff(std::stop_token stop) = 0;
  /// Ends the process and leaves the index stopped. Never throws.
  virtual void stop() noexcept = 0;
};

/// The total size of the entries under the index's data folder in `root`: sub-folders are
/// walked, every other entry counts with its own size (a symbolic link with the link's, never
/// its target's); 0 when the folder cannot be listed.
std::uint64_t index_size_bytes(const std::filesystem::path& root) noexcept;

/// Removes the index's data folder in `root` (a failure throws "remove diagnostic index at
/// {path}" with the system's reason as its cause) and then the index cursor (a failure there is
/// ignored). Missing files are no failure.
void remove_index_files(const std::filesystem::path& root);

}  // namespace orvex::diagnostics

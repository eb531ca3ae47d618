// The indexer's state: the diagnostics folder, a store over the journal and the index cursor, the
// small file "indexer-cursor.json" in which the indexer remembers the journal sequence of the
// last diagnostic it delivered to the log index, so that after a restart it goes on from there.
// index_once is one pass of the indexer task: the next batch after the cursor, sent to the log
// index, and the cursor moved past it.
// The status compares the cursor with the journal head to show how far the index lags; clearing
// the index deletes the file, so that indexing starts again from the oldest diagnostic.
//
// A missing or damaged cursor is never an error: it reads as 0. The file is replaced by a rename,
// so a reader sees the old or the new cursor, never a partial one. Only the indexer writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "diagnostics/store.h"
#include "diagnostics/victorialogs.h"

namespace orvex::diagnostics {

inline constexpr std::string_view kIndexCursorFile = "indexer-cursor.json";
inline constexpr std::string_view kIndexCursorSchema = "orvex.diagnostics-index-cursor.v1";
/// The most diagnostics one pass sends.
inline constexpr std::int64_t kIndexBatch = 500;

/// What one index pass did: diagnostics sent, the cursor after it, and how far the journal head
/// lies beyond that cursor (0 when the head could not be read).
struct IndexPass {
  std::size_t delivered = 0;
  std::int64_t cursor = 0;
  std::int64_t lag = 0;
};

class Indexer {
 public:
  Indexer(std::filesystem::path root, DiagnosticStore store) : root_(std::move(root)), store_(std::move(store)) {}

  const std::filesystem::path& root() const { return root_; }
  const DiagnosticStore& store() const { return store_; }
  std::filesystem::path cursor_path() const { return root_ / kIndexCursorFile; }

  /// The stored sequence; 0 when the file is missing or unreadable, is not a cursor (an object
  /// with "schema", "sequence" and "updatedAt", or an array of the three), carries another
  /// schema, or holds a negative sequence.
  std::int64_t load_cursor() const;

  /// Replaces the cursor with {"schema", "sequence", "updatedAt"} written compactly (a temporary
  /// file renamed over it), creating the folder first. Never fails: on any failure the previous
  /// cursor stays as it was.
  void save_cursor(std::int64_t sequence) const noexcept;

  /// Sends the readable diagnostics among the next kIndexBatch journal rows after the cursor
  /// to `client` in one request (their index lines, oldest first) and saves the sequence of
  /// the last row read as the new cursor. Rows that do not read as diagnostics are stepped
  /// over, so a damaged stretch of the journal never holds the index back. With no rows after
  /// the cursor nothing is sent or written. Throws the journal's read error or the client's
  /// send error; the cursor stays where it was then.
  IndexPass index_once(const VictoriaLogsClient& client) const;

 private:
  std::filesystem::path root_;
  DiagnosticStore store_;
};

}  // namespace orvex::diagnostics

// The indexer's state: the diagnostics folder, a store over the journal and the index cursor, the
// small file "indexer-cursor.json" in which the indexer remembers the journal sequence of the
// last diagnostic it delivered to the log index, so that after a restart it goes on from there.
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

namespace orvex::diagnostics {

inline constexpr std::string_view kIndexCursorFile = "indexer-cursor.json";
inline constexpr std::string_view kIndexCursorSchema = "orvex.diagnostics-index-cursor.v1";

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

 private:
  std::filesystem::path root_;
  DiagnosticStore store_;
};

}  // namespace orvex::diagnostics

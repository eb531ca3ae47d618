// Finding and reading the event feed of an optimizer run on disk: a workspace folder written by
// an optimizer (GEPA, Ro-Ro, fine-tuning) or a single JSON-lines events file. It picks the feed
// in a folder, reads its lines (each file at most 64 MiB), guesses the algorithm and the run's
// source id. Nothing is written. Callers may confine the paths to one folder (allowed root).
// Plain functions over the file system; safe from any thread; they block on file reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::optimizers::local {

/// The most bytes read from one events file.
inline constexpr std::uint64_t kMaxEventFileBytes = 64ull << 20;

/// A feed read from disk.
struct LocalOptimizerImport {
  std::string source_run_id;
  std::string algorithm_id;
  /// One value per non-blank line, in file order; objects without "_seq", "sequence_number" or
  /// "seq" carry "_seq" = their place among the values (1, 2, ...; blank lines not counted).
  /// Never empty.
  std::vector<nlohmann::json> events;
  /// "imported from {source_path}".
  std::string description;
  /// The events file read (canonical when the path could be resolved).
  std::string source_path;
};

/// The feed of a file or folder. A folder is searched in order: artifacts/events.optimizer.jsonl,
/// artifacts/events.jsonl (source id the folder's name, algorithm sniffed else "ro-ro"); the
/// greatest such file of an entry of runs/ (source id the entry's name); then the first of
/// events.optimizer.jsonl, artifacts/event_feed.jsonl, events.jsonl, event_feed.jsonl,
/// logs/events.jsonl (algorithm sniffed else "gepa"). Throws Error "local optimizer path does not
/// exist: {path}", "no local optimizer event feed found under {folder}", the reader's failures,
/// and, with `allowed_root`, "local optimizer path `{path}` is outside the workspace" for a path
/// or chosen feed (links followed) outside it. With `allowed_root` a relative path starts there,
/// and messages name paths relative to it (a path outside as the caller gave it), never where a
/// link leads.
LocalOptimizerImport import_local_path(std::string_view path,
                                       const std::optional<std::filesystem::path>& allowed_root = std::nullopt);

/// Reads one events file. Source id: `source_run_id`, else the first non-empty text of
/// "optimizer_run_id", "run_id", /fields/run_id, /payload/run_id (the first present per event),
/// else the file's stem, else "local_optimizer". Algorithm: `algorithm_id`, else sniffed, else
/// "gepa". Throws Error with the context "read local optimizer events {path}" (also for a file
/// over kMaxEventFileBytes or not UTF-8), "parse line {n}", or "local optimizer event feed is
/// empty: {path}".
LocalOptimizerImport import_events_file(const std::filesystem::path& file,
                                        const std::optional<std::string>& source_run_id,
                                        const std::optional<std::string>& algorithm_id);

/// The algorithm named by the first of the file's first 20 lines that names one ("algorithm_id",
/// else "algorithm"; "goex", "ro-ro", "go-explore" as "ro-ro"), else guessed from marker texts in
/// those lines, else nothing (also for an unreadable file).
std::optional<std::string> sniff_algorithm(const std::filesystem::path& file);

}  // namespace orvex::optimizers::local

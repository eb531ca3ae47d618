// The agent root on disk: the folder that holds every conversation's agent home and the
// conversation records file threads.json. threads.json is one JSON object from session id to
// CodexSessionRecord, written pretty (two-space indent, no final line feed) and replaced
// atomically, so a reader sees the old or the new file, never a mix. Writers are serialized
// within the process; each writes the records as they are when its write begins.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "codex/attachment.h"
#include "codex/proto.h"

namespace orvex::codex {

/// The conversation records, by session id, behind a reader-writer lock. Shared by the
/// manager, the agent starts and the readers of every agent child.
struct RecordMap {
  mutable std::shared_mutex mutex;
  std::map<std::string, CodexSessionRecord> map;
};

namespace home {

/// ORVEX_CODEX_HOME when set (any value, read as a path), else the state root's "codex".
std::filesystem::path codex_root();

/// What a read of threads.json found: the records that read cleanly, and what could not be
/// taken ("{session id}: {reason}" per damaged record, or the whole file's reason).
struct RecordsRead {
  std::map<std::string, CodexSessionRecord> records;
  std::vector<std::string> damaged;
  /// The file's text, when it was read (for keeping it aside).
  std::optional<std::string> text;
  /// True when the file as a whole could not be read (then `damaged` holds its one reason).
  bool whole_file = false;
};

/// Reads threads.json record by record: a record that breaks the record rules is left out and
/// named in `damaged`, the others are kept. A file that is no JSON object, or cannot be read,
/// gives no records and its reason. A missing file gives nothing. Never fails.
RecordsRead read_records(const std::filesystem::path& path);

/// The records stored at `path`, as read_records reads them. When anything could not be read,
/// the file as it stands is first kept beside it, as "{name}.damaged-{first 12 hex digits of
/// its SHA-256}" (once per content), and what was left out is reported on standard error, so
/// that the next save, which writes only the records kept, loses nothing unseen. Never fails.
std::map<std::string, CodexSessionRecord> load_records(const std::filesystem::path& path);

/// The text threads.json holds for these records: "{}" when there are none.
std::string records_text(const std::map<std::string, CodexSessionRecord>& records);

/// Writes the records to `path`, creating its folder when missing. Throws orvex::Error on an
/// I/O failure; the previous file then stays as it was.
void persist_records(const std::filesystem::path& path, const RecordMap& records);

/// {session id, the attachment's thread, its latest turn}.
CodexSessionInfo session_info(const std::string& session_id, const Session& session);

}  // namespace home
}  // namespace orvex::codex

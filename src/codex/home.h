// The agent root on disk: the folder that holds every conversation's agent home and the
// conversation records file threads.json. threads.json is one JSON object from session id to
// CodexSessionRecord, written pretty (two-space indent, no final line feed) and replaced
// atomically, so a reader sees the old or the new file, never a mix. Writers are serialized
// within the process; each writes the records as they are when its write begins.
#pragma once

#include <filesystem>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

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

/// The records stored at `path`; empty when the file is missing, unreadable or not a valid
/// records object. Never fails.
std::map<std::string, CodexSessionRecord> load_records(const std::filesystem::path& path);

/// The text threads.json holds for these records: "{}" when there are none.
std::string records_text(const std::map<std::string, CodexSessionRecord>& records);

/// Writes the records to `path`, creating its folder when missing. Throws orvex::Error on an
/// I/O failure; the previous file then stays as it was.
void persist_records(const std::filesystem::path& path, const RecordMap& records);

/// {session id, the attachment's thread, its latest turn}.
CodexSessionInfo session_info(const std::string& session_id, const Session& session);

/// The folder name of an agent home for `text`: every ASCII letter, digit and '-' stays, every
/// other character (a whole UTF-8 sequence, or a byte that is not one) becomes one '_'.
std::string safe_component(std::string_view text);

/// The conversation's copy of the subscription credential: codex_root(), "homes",
/// safe_component(session id), "auth.json". Touches nothing.
std::filesystem::path oauth_auth_path(const std::string& session_id);

/// Removes auth.json from every agent home whose config.toml selects the subscription provider
/// (`model_provider = "openai-codex-oauth"`). A missing homes folder, an unreadable home or
/// configuration (read as empty) and a missing auth.json are skipped; the first other removal
/// failure is thrown as Error "remove {path}".
void scrub_oauth_auth_files();

}  // namespace home
}  // namespace orvex::codex

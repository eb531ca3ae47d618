#include "codex/home.h"

#include <mutex>
#include <system_error>

#include "core/files.h"
#include "core/json.h"
#include "instance/environment.h"
#include "instance/instance.h"

namespace orvex::codex::home {

namespace {

// threads.json holds a short record per conversation; it lies in the agent root, which the
// environment may name.
constexpr std::uint64_t kMaxRecordsBytes = 16 << 20;

/// One writer of threads.json at a time in this process.
std::mutex& records_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::filesystem::path codex_root() {
  if (auto value = instance::env_raw("ORVEX_CODEX_HOME")) return std::filesystem::path(*value);
  return instance::state_root() / "codex";
}

std::map<std::string, CodexSessionRecord> load_records(const std::filesystem::path& path) {
  try {
    std::optional<std::string> text = read_outside_file_if_exists(path, kMaxRecordsBytes);
    if (!text) return {};
    return json::read_text<std::map<std::string, CodexSessionRecord>>(*text, session_record_spec());
  } catch (const std::exception&) {
    return {};
  }
}

std::string records_text(const std::map<std::string, CodexSessionRecord>& records) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [session_id, record] : records) document[session_id] = record;
  return json::dump_pretty(document);
}

void persist_records(const std::filesystem::path& path, const RecordMap& records) {
  std::lock_guard writer(records_write_mutex());
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw Error("create " + folder.string() + ": " + ec.message());
  }
  std::string text;
  {
    std::shared_lock lock(records.mutex);
    text = records_text(records.map);
  }
  write_file_atomic(path, text);
}

CodexSessionInfo session_info(const std::string& session_id, const Session& session) {
  return CodexSessionInfo{session_id, session.thread_id, session.active_turn()};
}

}  // namespace orvex::codex::home

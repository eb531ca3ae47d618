#include "codex/home.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "instance/environment.h"
#include "instance/instance.h"

namespace orvex::codex::home {

namespace {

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
    std::optional<std::string> text = read_file_if_exists(path);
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

std::string safe_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    char c = text[at];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(c);
      ++at;
      continue;
    }
    out.push_back('_');
    Utf8Unit unit = decode_utf8(text, at);
    at += unit.valid ? unit.length : 1;
  }
  return out;
}

std::filesystem::path oauth_auth_path(const std::string& session_id) {
  return codex_root() / "homes" / safe_component(session_id) / "auth.json";
}

void scrub_oauth_auth_files() {
  namespace fs = std::filesystem;
  std::error_code code;
  fs::directory_iterator entries(codex_root() / "homes", code);
  if (code) return;
  for (; entries != fs::directory_iterator(); entries.increment(code)) {
    const fs::path home = entries->path();
    std::string config;
    try {
      config = read_file_if_exists(home / "config.toml").value_or("");
    } catch (...) {
      // An unreadable configuration reads as empty.
    }
    if (config.find("model_provider = \"openai-codex-oauth\"") == std::string::npos) continue;
    const fs::path auth = home / "auth.json";
    if (!fs::remove(auth, code) && code && code != std::errc::no_such_file_or_directory) {
      throw Error("remove " + auth.string())
          .caused_by(Error(fmt::format("{} (os error {})", code.message(), code.value())));
    }
    code.clear();
  }
}

}  // namespace orvex::codex::home

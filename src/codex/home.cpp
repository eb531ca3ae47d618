#include "codex/home.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.h"
#include "core/files.h"
#include "core/json_reader.h"
#include "core/kept_aside.h"
#include "core/json.h"
#include "core/report.h"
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

/// One member of a JSON object as text: its key, decoded, and its value's text, unread.
struct MemberText {
  std::string key;
  std::string_view value;
};

/// The end of the JSON string that opens at `at`, past its closing quote; npos when it is cut.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

/// The end of the value that starts at `at`: a string, a bracketed object or array (strings in
/// it skipped whole), or a bare word up to the next separator. npos when it is cut.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[') return text.find_first_of(",}] \t\r\n", at);
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

/// Splits the text of a JSON object into its members without reading their values, so that
/// each record is read on its own and one broken record leaves the others. nullopt when the
/// text is no object of members at its top level.
std::optional<std::vector<MemberText>> object_members(std::string_view text) {
  std::vector<MemberText> members;
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  skip_space();
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skip_space();
      if (i >= text.size() || text[i] != '"') return std::nullopt;
      const std::size_t key_end = string_end(text, i);
      if (key_end == std::string_view::npos) return std::nullopt;
      MemberText member;
      try {
        member.key = nlohmann::json::parse(text.substr(i, key_end - i)).get<std::string>();
      } catch (const std::exception&) {
        return std::nullopt;
      }
      i = key_end;
      skip_space();
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
      skip_space();
      if (i >= text.size()) return std::nullopt;
      const std::size_t end = value_end(text, i);
      if (end == std::string_view::npos || end == i) return std::nullopt;
      member.value = text.substr(i, end - i);
      members.push_back(std::move(member));
      i = end;
      skip_space();
      if (i >= text.size()) return std::nullopt;
      if (text[i] == ',') {
        ++i;
        continue;
      }
      if (text[i] != '}') return std::nullopt;
      ++i;
      break;
    }
  }
  skip_space();
  if (i != text.size()) return std::nullopt;
  return members;
}

}  // namespace

std::filesystem::path codex_root() {
  if (auto value = instance::env_raw("ORVEX_CODEX_HOME")) return std::filesystem::path(*value);
  return instance::state_root() / "codex";
}

RecordsRead read_records(const std::filesystem::path& path) {
  RecordsRead out;
  try {
    out.text = read_outside_file_if_exists(path, kMaxRecordsBytes);
  } catch (const std::exception& e) {
    out.damaged.push_back(e.what());
    out.whole_file = true;
    return out;
  }
  if (!out.text) return out;
  std::optional<std::vector<MemberText>> members = object_members(*out.text);
  if (!members) {
    // Not an object at all: the strict reader says where and why.
    out.whole_file = true;
    try {
      json::read_text<std::map<std::string, nlohmann::json>>(*out.text);
      out.damaged.push_back("not a JSON object of records");
    } catch (const std::exception& e) {
      out.damaged.push_back(e.what());
    }
    return out;
  }
  for (const MemberText& member : *members) {
    try {
      out.records.insert_or_assign(member.key, json::read_text<CodexSessionRecord>(member.value, session_record_spec()));
    } catch (const std::exception& e) {
      out.damaged.push_back(fmt::format("{}: {}", member.key, e.what()));
    }
  }
  return out;
}

std::map<std::string, CodexSessionRecord> load_records(const std::filesystem::path& path) {
  RecordsRead read = read_records(path);
  if (read.damaged.empty()) return std::move(read.records);
  std::string kept = "it could not be kept";
  try {
    std::optional<std::filesystem::path> aside = keep_aside(path, read.text);
    // The same damaged file seen again at the next start was kept and told of already.
    if (!aside) return std::move(read.records);
    kept = "the file as it was is kept at " + aside->string();
  } catch (...) {
    kept += ": " + to_error(std::current_exception()).chain();
  }
  if (read.whole_file) {
    report(fmt::format("the conversation records in {} could not be read ({}), so none was loaded; {}", path.string(),
                       read.damaged.front(), kept));
  } else {
    report(fmt::format("{} conversation record{} in {} could not be read and {} left out ({}); {}",
                       read.damaged.size(), read.damaged.size() == 1 ? "" : "s", path.string(),
                       read.damaged.size() == 1 ? "is" : "are", fmt::join(read.damaged, "; "), kept));
  }
  return std::move(read.records);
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

#include "credentials/agent_home_auth.h"

#include <system_error>

#include <fmt/format.h>

#include "codex/home.h"
#include "core/error.h"
#include "core/files.h"
#include "core/text.h"

namespace orvex::credentials {

namespace fs = std::filesystem;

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

fs::path oauth_auth_path(const std::string& session_id) {
  return codex::home::codex_root() / "homes" / safe_component(session_id) / "auth.json";
}

void scrub_oauth_auth_files() {
  std::error_code code;
  fs::directory_iterator entries(codex::home::codex_root() / "homes", code);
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

}  // namespace orvex::credentials

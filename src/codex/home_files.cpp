#include "codex/home_files.h"

#include <nlohmann/json.hpp>

#include "codex/home.h"
#include "codex/home_config.h"
#include "core/error.h"
#include "core/files.h"
#include "core/time.h"

namespace orvex::codex::home {

namespace {

constexpr const char* kAuthFile = "auth.json";
constexpr std::string_view kSubscriptionMark = R"("auth_mode": "chatgpt")";
constexpr std::string_view kSubscriptionProviderLine = R"(model_provider = "openai-codex-oauth")";

std::string readable_text(const std::filesystem::path& path) {
  try {
    return read_file_if_exists(path).value_or("");
  } catch (...) {
    return "";
  }
}

}  // namespace

std::filesystem::path home_path(const std::filesystem::path& root, const std::string& session_id) {
  return root / "homes" / safe_component(session_id);
}

std::filesystem::path oauth_auth_path(const std::string& session_id) {
  return home_path(codex_root(), session_id) / kAuthFile;
}

void set_private_file(const std::filesystem::path& path) {
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
}

void write_subscription_auth(const std::filesystem::path& home, const SubscriptionTokens& tokens) {
  nlohmann::json auth = {
      {"auth_mode", "chatgpt"},
      {"last_refresh", nullptr},
      {"tokens",
       {{"access_token", tokens.access_token},
        {"account_id", tokens.account_id},
        {"id_token", tokens.id_token},
        {"refresh_token", kPlaceholderSecret}}}};
  if (std::optional<std::string> at = time::format_rfc3339_millis(tokens.last_refresh_ms)) auth["last_refresh"] = *at;
  // Created owner-only before any byte is written, then set so whatever the umask left.
  const std::filesystem::path path = home / kAuthFile;
  write_file_atomic(path, auth.dump(2), 0600);
  set_private_file(path);
}

void settle_api_key_auth(const std::filesystem::path& home) {
  const std::filesystem::path path = home / kAuthFile;
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && readable_text(path).find(kSubscriptionMark) == std::string::npos) return;
  write_file_atomic(path, nlohmann::json{{"OPENAI_API_KEY", kPlaceholderSecret}}.dump(2) + "\n");
}

void scrub_oauth_auth_files(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator homes(root / "homes", ec);
  if (ec) return;
  for (; homes != std::filesystem::directory_iterator(); homes.increment(ec)) {
    if (ec) return;  // the listing broke off: what is left cannot be read
    const std::filesystem::path home = homes->path();
    if (readable_text(home / "config.toml").find(kSubscriptionProviderLine) == std::string::npos) continue;
    std::error_code removed;
    std::filesystem::remove(home / kAuthFile, removed);
    if (removed && removed != std::errc::no_such_file_or_directory) {
      throw Error("remove " + (home / kAuthFile).string() + ": " + removed.message());
    }
  }
}

}  // namespace orvex::codex::home

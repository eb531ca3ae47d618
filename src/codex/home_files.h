// The credential files of agent homes. A subscription conversation's home holds auth.json with
// the subscription's access and identity tokens (never the refresh token), readable by the owner
// only; every other home gets a placeholder auth.json instead, so that a login left from an
// earlier subscription start never reaches another provider, while a user's own API-key file
// is kept. When the user disconnects the subscription, the tokens are deleted from every home.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "codex/home_config.h"
#include "codex/proto.h"

namespace orvex::codex::home {

/// The tokens of the subscription the agent reads from auth.json.
struct SubscriptionTokens {
  std::string access_token;
  std::string account_id;
  std::string id_token;
  std::int64_t last_refresh_ms = 0;  ///< milliseconds since the epoch
};

/// The text written in place of the refresh token, and as the placeholder API key: not a secret.
inline constexpr const char* kPlaceholderSecret = "orvex-managed-not-a-credential";

/// The home folder of a conversation: the agent root, "homes", safe_component of the id.
std::filesystem::path home_path(const std::filesystem::path& root, const std::string& session_id);

/// codex_root()/homes/{safe_component(id)}/auth.json.
std::filesystem::path oauth_auth_path(const std::string& session_id);

/// Sets the file's permissions to 0600. Throws the I/O error.
void set_private_file(const std::filesystem::path& path);

/// Writes `home`/auth.json for the subscription: pretty JSON {"auth_mode": "chatgpt",
/// "last_refresh": RFC 3339 with +00:00 (null when out of range), "tokens": {access_token,
/// account_id, id_token, refresh_token: the placeholder}}. The file is 0600 from its first byte.
/// Throws the I/O error.
void write_subscription_auth(const std::filesystem::path& home, const SubscriptionTokens& tokens);

/// For every other provider: replaces `home`/auth.json with {"OPENAI_API_KEY": placeholder}
/// when it is missing or holds a subscription login ("auth_mode": "chatgpt"); any other file
/// (an unreadable one too) is kept. Throws the I/O error.
void settle_api_key_auth(const std::filesystem::path& home);

/// The subscription's tokens from a start request's apiKey (the stored credential's JSON).
/// Throws "ChatGPT subscription credential was unavailable" over the reason it cannot be read.
SubscriptionTokens subscription_tokens(const std::string& api_key);

/// The tool servers of a conversation's home: beside the running executable, else in this
/// build's output folder; the "bundled" tool group of the agent context; the data root's
/// connection file; the application's name and bundle id.
ToolServerSetting tool_server_setting(const std::string& session_id, bool bundled_tools);

/// Writes the conversation's agent home from `request`, just before its agent is started:
/// sessions/, AGENTS.md, the built-in skills (then the context's switches, replacements and
/// cookbook skill), config.toml, auth.json, and the tool-server entries (`tools`, or found
/// as tool_server_setting does). Stops at the first failure, throwing it; what was written
/// before stays. The agent's own files are left alone.
void ensure_home(const std::filesystem::path& home, const CodexSessionStartRequest& request);
void ensure_home(const std::filesystem::path& home, const CodexSessionStartRequest& request,
                 const ToolServerSetting& tools);

/// Deletes auth.json from every home under `root`/homes whose config.toml names the
/// subscription provider. No homes folder, or an unreadable home, is skipped; a missing
/// auth.json is fine; any other deletion error is thrown and ends the scrub.
void scrub_oauth_auth_files(const std::filesystem::path& root);

/// Takes the group's and others' bits from everything in the agent home: the agent writes files
/// there with modes of its own (its installation_id readable by all), whatever our umask. Called
/// once the agent has started and at the end of each of its turns and of its process. A failure
/// is reported on standard error and changes nothing else.
void keep_private(const std::filesystem::path& home) noexcept;

}  // namespace orvex::codex::home

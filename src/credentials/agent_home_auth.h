// The subscription credential's copies in the agent homes. When a conversation's agent uses the
// subscription, its agent home (homes/{safe_component(id)} under the agent root) holds the
// credential as auth.json. These helpers find that file for one conversation and remove it from
// every home configured for the subscription when the user disconnects.
//
// Thread safety: plain file work; they take no lock and may run while agents are running.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::credentials {

/// The folder name of an agent home for `text`: every ASCII letter, digit and '-' stays, every
/// other character (a whole UTF-8 sequence, or a byte that is not one) becomes one '_'.
std::string safe_component(std::string_view text);

/// The conversation's auth.json: the agent root, "homes", safe_component(session id),
/// "auth.json". Touches nothing.
std::filesystem::path oauth_auth_path(const std::string& session_id);

/// Removes auth.json from every agent home whose config.toml selects the subscription provider
/// (`model_provider = "openai-codex-oauth"`). A missing homes folder, an unreadable entry or
/// configuration, or a missing auth.json is skipped; the first other removal failure is thrown.
void scrub_oauth_auth_files();

}  // namespace orvex::credentials

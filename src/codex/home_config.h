// The text of an agent home's config.toml and the small rules around agent homes: the folder
// name of a conversation's home, TOML quoting, the sandbox's writable roots, the tool-server
// entries, the reasoning-effort check and the id reader for agent results.
//
// config.toml keeps a fixed layout (keys in a fixed order, a comment, blank lines) so that a
// person reading it finds what they expect; every string in it is written by the TOML library's
// own formatter as a basic string, so no value can end its string or add a line.
//
// Everything here is pure except tool_server_entries, which looks for the executables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/proto.h"

namespace orvex::codex::home {

/// The folder name of a conversation's home. A non-empty id made only of ASCII letters, digits and "-",
/// at most 100 characters long, is its own name. Any other id gets the readable form (each
/// other character, or an ill-formed byte, becomes "_", cut to 64 characters) followed by "_"
/// and 32 hex digits of the id's SHA-256, so that two ids never share a home and no name
/// exceeds 97 bytes.
std::string safe_component(std::string_view session_id);

/// `text` as the body of a TOML basic string (no quotes around it): backslash, double quote
/// and every control character escaped.
std::string toml_string(std::string_view text);
/// `text` as a quoted TOML basic string, for keys and values.
std::string toml_key(std::string_view text);

/// "[sandbox_workspace_write]\nwritable_roots = [\"a\", \"b\"]\n\n"; "" for no roots.
std::string workspace_write_config(const std::vector<std::string>& roots);

/// `enabled_tools = ["a", "b"]` for the server of tools::kToolServers, or "" when it has no such line or is unknown.
std::string mcp_enabled_tools(std::string_view server_key);

/// `env = { VAR = "...", ORVEX_SESSION_ID = "...", ORVEX_DESKTOP_APP_NAME = "...",
/// ORVEX_DESKTOP_BUNDLE_ID = "..." }` for the server (its connection-file variable first).
std::string mcp_env_config(std::string_view server_key, const std::filesystem::path& connection_file,
                           std::string_view session_id, std::string_view app_name, std::string_view bundle_id);

/// config.toml without tool-server entries for `request`, whose home is `home` (a local-model
/// catalogue there is named). Model and provider settings, compaction settings unless the
/// provider compacts itself, the sandbox's writable roots (the workspace and writableRoots,
/// sorted, each once), the provider table, [agents] and [features].
std::string agent_config_text(const CodexSessionStartRequest& request, const std::filesystem::path& home);

/// Where tool-server executables are looked for and what their entries carry.
struct ToolServerSetting {
  std::optional<std::filesystem::path> executable_folder;  ///< the running executable's folder
  std::optional<std::filesystem::path> build_folder;       ///< the development build's output folder
  bool enabled = true;                                      ///< the "bundled" tool group
  std::filesystem::path connection_file;                           ///< the connection file
  std::string session_id;
  std::string app_name;
  std::string bundle_id;
};

/// `config` with an entry appended for every tool server whose executable exists (beside the
/// running executable, else in the build folder) and whose header is not there yet; nothing
/// when the group is disabled or the running executable's folder is unknown.
std::string tool_server_entries(std::string config, const ToolServerSetting& setting);

/// `effort` when it is "none", "low", "medium", "high", "xhigh" or "max"; else throws
/// "unsupported reasoning effort: {effort}".
std::string validate_reasoning_effort(std::string_view effort);

/// value[key] when it is a string; else, with every trailing "Id" removed from the key
/// ("threadId" gives "thread"), value[that]["id"] when it is a string; else none.
std::optional<std::string> nested_id(const nlohmann::json& value, std::string_view key);

}  // namespace orvex::codex::home

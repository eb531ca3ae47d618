/*
 * Builds an agent's config.toml as text and settles the names, quoting and ids around it.
 * agent_config_text writes the top-level keys and then its tables; tool_server_entries takes such
 * a text and appends a table for each tool server it finds on disk, so it runs second. String
 * values go through toml_key, mostly by way of line(), so quoting is decided in one place. No
 * state is kept between calls. safe_component, validate_reasoning_effort and nested_id stand apart
 * from that path and can be used alone.
 */
#include "codex/home_config.h"

#include <algorithm>
#include <array>
#include <sstream>

#include <toml++/toml.h>

#include "codex/provider.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "tools/tool_servers.h"

namespace orvex::codex::home {

namespace {

// Inclusive: an id of 100 plain characters keeps its own name, one of 101 takes the hashed form.
constexpr std::size_t kPlainNameLimit = 100;
constexpr std::size_t kReadablePartLimit = 64;
constexpr std::size_t kNameHashDigits = 32;

constexpr std::array<std::string_view, 6> kReasoningEfforts = {"none", "low", "medium", "high", "xhigh", "max"};

constexpr std::string_view kDefaultProviderTitle = "Orvex Responses Provider";
constexpr std::string_view kDefaultEnvKey = "ORVEX_DEVURE_API_KEY";
constexpr std::uint64_t kToolOutputTokenLimit = 12000;

// The line breaks here are real ones. line() sends the prompt through toml_key, which escapes
// them, so the setting still takes a single line in config.toml.
constexpr std::string_view kCompactPrompt =
    "You are performing a CONTEXT CHECKPOINT COMPACTION for a coding agent.\n"
    "Write a handoff for another LLM that will continue the same workspace task.\n"
    "Include:\n"
    "- Goal and acceptance criteria\n"
    "- Files read/changed (paths + one-line why)\n"
    "- Commands/tests run and outcomes\n"
    "- Decisions and constraints\n"
    "- Open bugs / next concrete steps\n"
    "- Any secrets-safe identifiers (branch names, ticket ids) needed to continue\n"
    "Omit raw file dumps, full command logs, and superseded plans.\n"
    "Be concise and structured (bullets).";

// Underscore does not count as plain. safe_component puts one in every hashed name, so accepting
// it here would let a plain id equal the hashed name of another id.
bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The exact spacing matters: scrub_oauth_auth_files searches config.toml for the provider line as
// plain text, with one space on each side of the equals sign.
std::string line(std::string_view key, std::string_view text_value) {
  return std::string(key) + " = " + toml_key(text_value) + "\n";
}
// For values TOML must read as a boolean or a number. The value goes in unquoted and unchecked, so
// it has to be valid TOML already.
std::string bare_line(std::string_view key, std::string_view value) {
  return std::string(key) + " = " + std::string(value) + "\n";
}
std::string flag(bool value) { return value ? "true" : "false"; }

// The result points into the table tools::kToolServers, so the caller does not own it; null means
// an unknown key.
const tools::ToolServerEntry* find_server(std::string_view key) {
  for (const tools::ToolServerEntry& server : tools::kToolServers) {
    if (server.key == key) return &server;
  }
  return nullptr;
}

// Tests existence only, not whether the file can be run. Symlinks are followed, so a link whose
// target is gone counts as absent, and errors land in ec instead of being thrown.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

}  // namespace

// The two forms cannot meet, because a hashed name holds an underscore and a plain id cannot.
// "a/b" becomes "a_b_" plus 32 digits, and the empty id becomes "_" plus 32 digits.
std::string safe_component(std::string_view session_id) {
  if (!session_id.empty() && session_id.size() <= kPlainNameLimit && std::all_of(session_id.begin(), session_id.end(), is_plain)) {
    return std::string(session_id);
  }
  std::string readable;
  std::size_t characters = 0;
  // The limit counts decoded characters, not bytes: a two-byte letter moves pos by two but adds
  // one underscore, so the readable part is at most 64 bytes long.
  for (std::size_t pos = 0; pos < session_id.size() && characters < kReadablePartLimit; ++characters) {
    const Utf8Unit unit = decode_utf8(session_id, pos);
    readable += unit.length == 1 && is_plain(session_id[pos]) ? session_id[pos] : '_';
    pos += unit.length;
  }
  // The hash covers the whole id, not the cut part, so long ids that share their first 64
  // characters still get different names.
  return readable + "_" + sha256_hex(session_id).substr(0, kNameHashDigits);
}

// Only the unicode flag is given, so non-ASCII text stays as it is, while literal and multi-line
// strings stay off. The formatter therefore answers with one double-quoted line, in which a
// newline appears as an escape.
std::string toml_key(std::string_view text) {
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>{std::string(text)}, toml::format_flags::allow_unicode_strings};
  return out.str();
}

// Drops the first and last character, which relies on toml_key putting exactly one quote at each
// end.
std::string toml_string(std::string_view text) {
  std::string quoted = toml_key(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string workspace_write_config(const std::vector<std::string>& roots) {
  if (roots.empty()) return "";
  std::string out = "[sandbox_workspace_write]\nwritable_roots = [";
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_key(roots[i]);
  }
  return out + "]\n\n";
}

// The text has no line feed of its own. tool_server_entries adds it, and takes "" as the sign to
// leave the line out.
std::string mcp_enabled_tools(std::string_view server_key) {
  const tools::ToolServerEntry* server = find_server(server_key);
  if (!server || server->enabled_tools.empty()) return "";
  std::string out = "enabled_tools = [";
  for (std::size_t i = 0; i < server->enabled_tools.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_key(server->enabled_tools[i]);
  }
  return out + "]";
}

std::string mcp_env_config(std::string_view server_key, const std::filesystem::path& connection_file,
                           std::string_view session_id, std::string_view app_name, std::string_view bundle_id) {
  const tools::ToolServerEntry* server = find_server(server_key);
  // An unknown server still gets an env line, under this general variable, whereas
  // mcp_enabled_tools gives it nothing.
  const std::string_view variable = server ? server->connection_variable : "ORVEX_DESKTOP_IPC_FILE";
  return "env = { " + std::string(variable) + " = " + toml_key(connection_file.string()) +
         ", ORVEX_SESSION_ID = " + toml_key(session_id) + ", ORVEX_DESKTOP_APP_NAME = " + toml_key(app_name) +
         ", ORVEX_DESKTOP_BUNDLE_ID = " + toml_key(bundle_id) + " }";
}

// The order of the parts carries meaning: TOML assigns a key to the last table header above it, so
// every top-level setting must come before the first table. The text ends inside [features], so
// anything appended needs a header of its own.
std::string agent_config_text(const CodexSessionStartRequest& request, const std::filesystem::path& home) {
  const ProviderClass provider = provider_class(request.provider_name);
  const bool subscription = provider == ProviderClass::CodexOauth;
  // Used twice, as the value of model_provider and as the name of the provider table below; the
  // two must stay equal for the setting to point at that table.
  const std::string provider_name = request.provider_name.value_or("custom");
  const config::MultiAgentVersion multi_agent = request.multi_agent_version.value_or(config::MultiAgentVersion::None);

  std::string out;
  out += line("model", request.model);
  out += line("model_provider", provider_name);
  out += line("approval_policy", request.approval_policy.value_or(default_approval_policy()));
  out += line("sandbox_mode", request.sandbox.value_or(default_sandbox()));
  out += line("service_tier", request.service_tier.value_or("default"));
  if (subscription) out += line("cli_auth_credentials_store", "file");
  if (requires_disabled_response_storage(request)) out += bare_line("disable_response_storage", "true");
  if (!supports_provider_compaction(request)) {
    out += bare_line("model_auto_compact_token_limit", std::to_string(auto_compact_token_limit(request)));
    out += bare_line("tool_output_token_limit", std::to_string(kToolOutputTokenLimit));
    out += line("compact_prompt", kCompactPrompt);
  }
  if (provider == ProviderClass::LocalDevure) {
    const std::filesystem::path catalog = home / "model-catalog.json";
    std::error_code ec;
    // A catalogue that is absent or cannot be examined leaves the key out without failing. The
    // file must therefore be in the home before this text is built.
    if (std::filesystem::is_regular_file(catalog, ec)) out += line("model_catalog_json", catalog.string());
  }
  out += "\n";

  std::vector<std::string> roots = {request.workspace};
  roots.insert(roots.end(), request.writable_roots.begin(), request.writable_roots.end());
  // std::unique drops only neighbouring equals, hence the sort first. Workspace "/w" with roots
  // "/x" and "/w" gives "/w", "/x". Paths are compared as text, so "/w" and "/w/" both stay.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  out += workspace_write_config(roots);

  // The name is quoted so that a dot in it does not split the key: "a.b" gives
  // [model_providers."a.b"], one table and not two nested ones.
  out += "[model_providers." + toml_key(provider_name) + "]\n";
  out += line("name", request.provider_title.value_or(std::string(kDefaultProviderTitle)));
  // A subscription gets no env_key, since its tokens reach the agent through auth.json; the other
  // providers name the environment variable that holds their key.
  if (subscription) {
    out += line("base_url", without_trailing_slashes(request.base_url));
  } else {
    out += line("base_url", responses_base_url(request.base_url));
    out += line("env_key", request.provider_env_key.value_or(std::string(kDefaultEnvKey)));
  }
  out += line("wire_api", "responses");
  out += bare_line("requires_openai_auth", flag(subscription));
  out += "# Codex selects provider-hosted compaction for OpenAI/Azure and local summarization otherwise.\n";
  // None turns all three switches off, V2 turns all three on, and any other version leaves only
  // multi_agent_v2 off.
  const bool any_multi_agent = multi_agent != config::MultiAgentVersion::None;
  out += "\n[agents]\n" + bare_line("enabled", flag(any_multi_agent)) + "\n";
  out += "[features]\n";
  out += bare_line("multi_agent", flag(any_multi_agent));
  out += bare_line("multi_agent_v2", flag(multi_agent == config::MultiAgentVersion::V2));
  out += bare_line("tool_call_mcp_elicitation", "false");
  out += bare_line("shell_tool", "true");
  out += bare_line("unified_exec", "true");
  return out;
}

std::string tool_server_entries(std::string config, const ToolServerSetting& setting) {
  // Without the running executable's folder the tool servers cannot be placed beside it.
  if (!setting.enabled || !setting.executable_folder) return config;
  for (const tools::ToolServerEntry& server : tools::kToolServers) {
    std::optional<std::filesystem::path> command;
    // The first folder that holds the executable wins, so the build folder counts only when the
    // running executable's folder lacks it. An unset folder is passed over.
    for (const std::optional<std::filesystem::path>& folder : {setting.executable_folder, setting.build_folder}) {
      if (folder && metadata_readable(*folder / server.executable)) {
        command = *folder / server.executable;
        break;
      }
    }
    if (!command) continue;
    const std::string header = "[mcp_servers." + std::string(server.key) + "]";
    // TOML forbids defining a table twice, so a second entry would make the whole file invalid.
    // The match is on the header's exact text.
    if (config.find(header) != std::string::npos) continue;
    config += "\n" + header + "\n";
    config += line("command", command->string());
    config += "args = []\n";
    if (std::string tools = mcp_enabled_tools(server.key); !tools.empty()) config += tools + "\n";
    config += line("default_tools_approval_mode", "approve");
    config += mcp_env_config(server.key, setting.connection_file, setting.session_id, setting.app_name, setting.bundle_id) +
              "\n";
  }
  return config;
}

// The comparison is exact: "High" and the empty string both throw.
std::string validate_reasoning_effort(std::string_view effort) {
  if (std::find(kReasoningEfforts.begin(), kReasoningEfforts.end(), effort) == kReasoningEfforts.end()) {
    throw Error("unsupported reasoning effort: " + std::string(effort));
  }
  return std::string(effort);
}

std::optional<std::string> nested_id(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  // A value of another type under the key does not end the search: {"threadId": 7, "thread":
  // {"id": "t1"}} still gives "t1".
  if (const auto it = value.find(key); it != value.end() && it->is_string()) return it->get<std::string>();
  // A key without that ending is kept whole, so "thread" looks at value["thread"]["id"].
  std::string_view stem = key;
  while (stem.ends_with("Id")) stem.remove_suffix(2);
  const auto inner = value.find(stem);
  if (inner == value.end() || !inner->is_object()) return std::nullopt;
  const auto id = inner->find("id");
  if (id == inner->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace orvex::codex::home

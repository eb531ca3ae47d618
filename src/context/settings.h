// The agent context settings: what the user decided the coding agent is given besides the
// conversation (skill switches and replacement texts, tool-group switches, the cookbook state).
// One file per user, context/settings.json in the state root, shared by every workspace.
//
// Every query reads the file anew and nothing is cached, so a change is seen by the next query.
// A missing or damaged file reads as the defaults. A save that would replace a damaged file
// first keeps it beside it ("settings.json.damaged-{sha12}", or ".unreadable-{size}-{mtime}"
// when its bytes cannot be read; core/kept_aside.h) and reports that once on standard error, so
// the user's skill texts and switches are never overwritten unseen. Writers within this process
// go through update_settings, which serializes read-modify-write cycles so that two changes made
// at the same time (a skill toggle during a cookbook install) both survive; the file itself is
// replaced atomically, so any reader sees a whole old or a whole new file.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::context {

/// The state of the cookbook checkout, the "cookbooks" entry of the settings. Its JSON form
/// always carries all eight keys in this order, an absent value as null.
struct CookbookContext {
  bool enabled = false;    ///< the user wants the cookbook skill offered
  bool installed = false;  ///< a completed checkout exists
  std::string phase = "off";  ///< "off", "cloning", "ready", "installed" or "error"; display only
  std::optional<std::string> pin;        ///< commit id of the checkout
  std::optional<std::string> digest;     ///< "sha256:" + hex SHA-256 of the pin's text
  std::optional<std::string> path;       ///< the checkout folder, absolute, as text
  std::optional<std::string> last_fetch;  ///< RFC 3339 UTC time of the last successful install
  std::optional<std::string> detail;     ///< progress, cancellation or failure note

  bool operator==(const CookbookContext&) const = default;
};

/// The whole settings file. Maps are ordered by key bytes; a skill or group without an entry
/// counts as enabled.
struct ContextSettings {
  std::map<std::string, bool> skill_enabled;
  std::map<std::string, std::string> skill_overrides;
  std::map<std::string, bool> mcp_group_enabled;
  CookbookContext cookbooks;

  bool operator==(const ContextSettings&) const = default;
};

void to_json(nlohmann::ordered_json& j, const CookbookContext& cookbook);
void to_json(nlohmann::ordered_json& j, const ContextSettings& settings);

/// The settings read from a file's text. Every key may be missing (then its default); a wrong
/// type, a key given twice, a cookbook entry without "enabled", "installed" or "phase", or
/// trailing text makes the whole text unreadable: nothing is returned.
std::optional<ContextSettings> parse_settings(std::string_view text);

/// The file's text for these settings: pretty JSON, two-space indent, no final line feed.
std::string settings_text(const ContextSettings& settings);

/// The most the settings file may hold: the reader takes a larger file for a damaged one.
inline constexpr std::uint64_t kMaxSettingsBytes = 16 << 20;
/// settings_text, refused (Error naming the size) when it would be more than the reader takes, so
/// that no save makes the settings read as the defaults.
std::string storable_settings_text(const ContextSettings& settings);

/// The state root's context folder, which holds settings.json and the skill mirror files.
std::filesystem::path context_folder();

/// context/settings.json in the state root. Never fails.
std::filesystem::path settings_path();

/// The settings as the file holds them, or the defaults when it is missing or unreadable.
/// Never fails.
ContextSettings settings();

/// Writes the whole settings, creating the context folder when missing. Settings larger than
/// kMaxSettingsBytes are refused before anything is written. A file there that gives no settings
/// is first kept beside it (see above); when that copy cannot be made nothing is written. The
/// file is replaced atomically; on failure the previous file is left as it was. Throws
/// orvex::Error with the failing step's text.
void save(const ContextSettings& settings);

/// Reads the settings, lets `change` edit them and saves the result, all while holding the
/// process-wide settings lock. A damaged file gives the defaults to `change` and is kept beside
/// it before the save, as save() does. When `change` throws, nothing is written and the failure
/// passes through. Returns the settings as saved.
ContextSettings update_settings(const std::function<void(ContextSettings&)>& change);

/// The cookbook entry of settings(). Never fails.
CookbookContext cookbook();

}  // namespace orvex::context

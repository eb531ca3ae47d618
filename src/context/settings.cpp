#include "context/settings.h"

#include <mutex>
#include <system_error>

#include "config/file_io.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/kept_aside.h"
#include "core/report.h"
#include "instance/instance.h"

namespace orvex::context {

namespace {

const json::RecordSpec<CookbookContext>& cookbook_spec() {
  using C = CookbookContext;
  static const json::RecordSpec<C> spec = json::RecordSpec<C>("CookbookContext")
                                              .field("enabled", &C::enabled)
                                              .field("installed", &C::installed)
                                              .field("phase", &C::phase)
                                              .field("pin", &C::pin)
                                              .field("digest", &C::digest)
                                              .field("path", &C::path)
                                              .field("lastFetch", &C::last_fetch)
                                              .field("detail", &C::detail)
                                              .object_only();
  return spec;
}

const json::RecordSpec<ContextSettings>& settings_spec() {
  using S = ContextSettings;
  static const json::RecordSpec<S> spec = json::RecordSpec<S>("ContextSettings")
                                              .defaulted("skillEnabled", &S::skill_enabled)
                                              .defaulted("skillOverrides", &S::skill_overrides)
                                              .defaulted("mcpGroupEnabled", &S::mcp_group_enabled)
                                              .defaulted("cookbooks", &S::cookbooks, cookbook_spec())
                                              .object_only();
  return spec;
}

template <class V>
nlohmann::ordered_json map_json(const std::map<std::string, V>& map) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

// One lock for every read-modify-write of the settings file in this process.
std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

void save_unlocked(const ContextSettings& settings) {
  // Checked before anything is written: a file the reader refuses would read as the defaults.
  const std::string text = storable_settings_text(settings);
  const std::filesystem::path folder = context_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw config::io_error(ec);
  write_file_atomic(folder / "settings.json", text);
}

/// What the settings file gave: the settings, and whether a file stood there that gave none.
struct SettingsRead {
  ContextSettings settings;
  bool unreadable = false;          ///< a file is there, but no settings could be taken from it
  std::optional<std::string> text;  ///< its bytes, when they could be read
  std::string reason;               ///< why it gave no settings
};

SettingsRead read_settings() {
  SettingsRead out;
  try {
    out.text = read_outside_file_if_exists(settings_path(), kMaxSettingsBytes);
  } catch (const Error& e) {
    // Only a regular file holds settings to lose; a FIFO or a folder there holds none.
    std::error_code ec;
    out.unreadable = std::filesystem::is_regular_file(settings_path(), ec);
    const OutsideReadFailure* failure = e.find<OutsideReadFailure>();
    out.reason = failure ? failure->reason : e.message();
    return out;
  }
  if (!out.text) return out;
  try {
    out.settings = settings_spec().read_text(*out.text);
  } catch (const Error& e) {
    out.unreadable = true;
    out.reason = e.message();
  }
  return out;
}

/// Keeps a settings file that gave no settings beside it before a save replaces it, and says so
/// once per damaged file. When no copy can be made, the save is refused rather than the user's
/// skill texts and switches lost.
void keep_unreadable(const SettingsRead& read) {
  if (!read.unreadable) return;
  const std::filesystem::path path = settings_path();
  std::optional<std::filesystem::path> aside;
  try {
    aside = keep_aside(path, read.text);
  } catch (...) {
    throw Error("the context settings in " + path.string() + " could not be read (" + read.reason +
                ") and could not be kept aside, so nothing was saved")
        .caused_by(to_error(std::current_exception()));
  }
  if (aside) {
    report("the context settings in " + path.string() + " could not be read (" + read.reason +
           "), so the defaults are used; the file as it was is kept at " + aside->string());
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CookbookContext& cookbook) {
  j = nlohmann::ordered_json::object();
  j["enabled"] = cookbook.enabled;
  j["installed"] = cookbook.installed;
  j["phase"] = cookbook.phase;
  j["pin"] = json::or_null(cookbook.pin);
  j["digest"] = json::or_null(cookbook.digest);
  j["path"] = json::or_null(cookbook.path);
  j["lastFetch"] = json::or_null(cookbook.last_fetch);
  j["detail"] = json::or_null(cookbook.detail);
}

void to_json(nlohmann::ordered_json& j, const ContextSettings& settings) {
  j = nlohmann::ordered_json::object();
  j["skillEnabled"] = map_json(settings.skill_enabled);
  j["skillOverrides"] = map_json(settings.skill_overrides);
  j["mcpGroupEnabled"] = map_json(settings.mcp_group_enabled);
  j["cookbooks"] = settings.cookbooks;
}

std::optional<ContextSettings> parse_settings(std::string_view text) {
  try {
    return settings_spec().read_text(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string settings_text(const ContextSettings& settings) {
  return json::dump_pretty(nlohmann::ordered_json(settings));
}

std::string storable_settings_text(const ContextSettings& settings) {
  std::string text = settings_text(settings);
  if (text.size() > kMaxSettingsBytes) {
    throw Error("the context settings would take " + std::to_string(text.size()) + " bytes, more than the " +
                std::to_string(kMaxSettingsBytes) +
                " they may hold (the skill texts take the room); nothing was saved");
  }
  return text;
}

std::filesystem::path context_folder() { return instance::state_root() / "context"; }

std::filesystem::path settings_path() { return context_folder() / "settings.json"; }

ContextSettings settings() { return read_settings().settings; }

void save(const ContextSettings& settings) {
  std::lock_guard lock(settings_lock());
  keep_unreadable(read_settings());
  save_unlocked(settings);
}

ContextSettings update_settings(const std::function<void(ContextSettings&)>& change) {
  std::lock_guard lock(settings_lock());
  SettingsRead read = read_settings();
  change(read.settings);
  keep_unreadable(read);
  save_unlocked(read.settings);
  return read.settings;
}

CookbookContext cookbook() { return settings().cookbooks; }

}  // namespace orvex::context

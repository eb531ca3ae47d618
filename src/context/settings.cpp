#include "context/settings.h"

#include <mutex>
#include <system_error>

#include "config/file_io.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "instance/instance.h"

namespace orvex::context {

namespace {

// The settings hold the user's skill texts; a file far past what they take reads as unreadable.
constexpr std::uint64_t kMaxSettingsBytes = 16 << 20;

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
  const std::filesystem::path folder = context_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw config::io_error(ec);
  write_file_atomic(folder / "settings.json", settings_text(settings));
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

std::filesystem::path context_folder() { return instance::state_root() / "context"; }

std::filesystem::path settings_path() { return context_folder() / "settings.json"; }

ContextSettings settings() {
  std::optional<std::string> text;
  try {
    text = read_outside_file_if_exists(settings_path(), kMaxSettingsBytes);
  } catch (const Error&) {
    return {};
  }
  if (!text) return {};
  return parse_settings(*text).value_or(ContextSettings{});
}

void save(const ContextSettings& settings) {
  std::lock_guard lock(settings_lock());
  save_unlocked(settings);
}

ContextSettings update_settings(const std::function<void(ContextSettings&)>& change) {
  std::lock_guard lock(settings_lock());
  ContextSettings current = settings();
  change(current);
  save_unlocked(current);
  return current;
}

CookbookContext cookbook() { return settings().cookbooks; }

}  // namespace orvex::context

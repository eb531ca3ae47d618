/*
 * Reads and updates the permission, workspace and container sections of the TOML configuration.
 * Readers look at each level with checked casts, so a missing section or one of the wrong type
 * yields nothing rather than an error. Updates validate or normalize their whole input first, then
 * change the document inside the update_toml callback, where child_table supplies missing
 * sections. Permissions can also be inherited from a second file, key by key. The order of the
 * stored workspace roots carries meaning, since select_default_workspace_path takes the first one.
 */
#include "config/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <system_error>

#include "config/config_file.h"
#include "config/file_io.h"
#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "instance/user_dirs.h"

namespace orvex::config {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kApprovalPolicies = {"untrusted", "on-request", "never"};
constexpr std::array<std::string_view, 3> kSandboxModes = {"read-only", "workspace-write", "danger-full-access"};

bool one_of(std::string_view text, const std::array<std::string_view, 3>& allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// The key's value where this document sets it, when it is an allowed string.
std::optional<std::string> permission_value(const toml::table& document, std::string_view key,
                                            const std::array<std::string_view, 3>& allowed) {
  const toml::node* candidate = nullptr;
  if (const toml::table* desktop = document["desktop"].as_table()) {
    // get returns null when the table lacks the key, which lets the top level be tried next.
    if (const toml::table* permissions = (*desktop)["permissions"].as_table()) candidate = permissions->get(key);
  }
  if (!candidate) candidate = document.get(key);
  if (!candidate) return std::nullopt;
  const auto* text = candidate->as_string();
  // A bad value in [desktop.permissions] still hides the top level: with sandbox_mode = "off"
  // there and "read-only" at the top, the result is nothing, not "read-only".
  if (!text || !one_of(text->get(), allowed)) return std::nullopt;
  return text->get();
}

std::optional<fs::path> home_config_file() {
  std::optional<fs::path> home = instance::home_dir();
  if (!home) return std::nullopt;
  return *home / ".orvex-desktop" / "config.toml";
}

toml::table& child_table(toml::table& parent, std::string_view key, std::string_view message) {
  // Creates the section only when the key is absent; a value of another type raises the caller's
  // message instead of being replaced.
  if (!parent.contains(key)) parent.insert(key, toml::table{});
  toml::table* table = parent[key].as_table();
  if (!table) throw Error(std::string(message));
  return *table;
}

// One entry of an allowed-roots update as its canonical folder text; nothing for a blank entry.
std::optional<std::string> normalized_root(std::string_view entry) {
  const std::string_view trimmed = trim(entry);
  if (trimmed.empty()) return std::nullopt;
  fs::path path(trimmed);
  // Only "~" alone or "~/" in front is expanded. With home /home/u, "~/src" becomes /home/u/src,
  // while "~bob/src" stays relative and is refused below.
  if (trimmed == "~" || trimmed.substr(0, 2) == "~/") {
    std::optional<fs::path> home = instance::home_dir();
    if (!home) throw Error("cannot resolve home directory");
    path = trimmed == "~" ? *home : *home / fs::path(trimmed.substr(2));
  }
  if (!path.is_absolute()) throw Error(fmt::format("workspace root must be an absolute path: {}", trimmed));
  std::error_code ec;
  // Resolves symbolic links and ".." and fails when the path does not exist. Two spellings of one
  // folder thus give the same text, which the duplicate check in update_workspace_access needs.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    throw Error(fmt::format("workspace root does not exist: {}", path.string()))
        .caused_by(io_error(ec));
  }
  if (!fs::is_directory(canonical, ec)) {
    throw Error(fmt::format("workspace root must be a directory: {}", canonical.string()));
  }
  return utf8_lossy(canonical.string());
}

std::string normalized_base_url(std::string_view text) {
  // Blanks go first, since a trailing blank would otherwise shield the slash: " host/v1/ " becomes
  // "host/v1". Letter case is kept.
  std::string_view trimmed = trim(text);
  trimmed = without_trailing_slashes(trimmed);
  return std::string(trimmed);
}

std::string date_text(const auto& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// A TOML value as JSON; throws for a value JSON cannot carry (a float that is not finite).
nlohmann::json to_json_value(const toml::node& node) {
  // Tables and arrays recurse, so one value without a JSON form at any depth makes the whole
  // conversion throw.
  if (const toml::table* table = node.as_table()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = to_json_value(value);
    return out;
  }
  if (const toml::array* array = node.as_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const toml::node& value : *array) out.push_back(to_json_value(value));
    return out;
  }
  if (const auto* v = node.as_string()) return v->get();
  if (const auto* v = node.as_integer()) return v->get();
  if (const auto* v = node.as_boolean()) return v->get();
  if (const auto* v = node.as_floating_point()) {
    // The JSON library would write NaN or infinity as null, silently changing the declared value.
    if (!std::isfinite(v->get())) throw Error("a float that is not finite has no JSON form");
    return v->get();
  }
  // Dates and times are carried as their TOML text.
  if (const auto* v = node.as_date()) return date_text(v->get());
  if (const auto* v = node.as_time()) return date_text(v->get());
  if (const auto* v = node.as_date_time()) return date_text(v->get());
  throw Error("unsupported TOML value");
}

}  // namespace

bool is_approval_policy(std::string_view text) { return one_of(text, kApprovalPolicies); }
bool is_sandbox_mode(std::string_view text) { return one_of(text, kSandboxModes); }

void to_json(nlohmann::ordered_json& j, const DesktopPermissionSettings& s) {
  j = nlohmann::ordered_json::object();
  j["configPath"] = s.config_path;
  j["approvalPolicy"] = s.approval_policy;
  j["sandboxMode"] = s.sandbox_mode;
}

const json::RecordSpec<DesktopPermissionUpdate>& desktop_permission_update_spec() {
  using R = DesktopPermissionUpdate;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("DesktopPermissionUpdate")
                                              .field("approvalPolicy", &R::approval_policy)
                                              .field("sandboxMode", &R::sandbox_mode);
  return spec;
}

void to_json(nlohmann::ordered_json& j, const WorkspaceAccessSettings& s) {
  j = nlohmann::ordered_json::object();
  j["allowedRoots"] = s.allowed_roots;
}

const json::RecordSpec<WorkspaceAccessUpdate>& workspace_access_update_spec() {
  using R = WorkspaceAccessUpdate;
  static const json::RecordSpec<R> spec =
      json::RecordSpec<R>("WorkspaceAccessUpdate").field("allowedRoots", &R::allowed_roots);
  return spec;
}

PermissionValues permission_values(const toml::table& document) {
  return {permission_value(document, "approval_policy", kApprovalPolicies),
          permission_value(document, "sandbox_mode", kSandboxModes)};
}

DesktopPermissionSettings desktop_permission_settings() {
  const fs::path path = config_path();
  std::optional<fs::path> fallback = home_config_file();
  // When the file in use is the home file itself, inheriting from it could add nothing and would
  // only read it twice.
  if (fallback && same_path(*fallback, path)) fallback.reset();
  return desktop_permission_settings_with_fallback(path, fallback);
}

DesktopPermissionSettings desktop_permission_settings_with_fallback(const fs::path& config_file,
                                                                    const std::optional<fs::path>& fallback) {
  PermissionValues values = permission_values(read_toml(config_file));
  if (fallback) {
    // The fallback is read even when both values are already set, so an error in that file still
    // reaches the caller.
    PermissionValues inherited = permission_values(read_toml(*fallback));
    // Each key is filled on its own: a file that sets only sandbox_mode keeps it and takes
    // approval_policy from the fallback.
    if (!values.approval_policy) values.approval_policy = std::move(inherited.approval_policy);
    if (!values.sandbox_mode) values.sandbox_mode = std::move(inherited.sandbox_mode);
  }
  // The reported path is the file in use, even when the values came from the fallback or the
  // defaults.
  return {config_file.string(), values.approval_policy.value_or(kDefaultApprovalPolicy),
          values.sandbox_mode.value_or(kDefaultSandboxMode)};
}

DesktopPermissionSettings update_desktop_permissions(const DesktopPermissionUpdate& request) {
  // Both values are checked before the file is touched, so a bad sandbox mode cannot leave a new
  // approval policy behind.
  if (!is_approval_policy(request.approval_policy)) throw Error("unsupported approval policy");
  if (!is_sandbox_mode(request.sandbox_mode)) throw Error("unsupported sandbox mode");
  const fs::path path = config_path();
  update_toml(path, [&](toml::table& document) {
    toml::table& desktop = child_table(document, "desktop", "[desktop] must be a TOML table");
    toml::table& permissions = child_table(desktop, "permissions", "[desktop.permissions] must be a TOML table");
    permissions.insert_or_assign("approval_policy", request.approval_policy);
    permissions.insert_or_assign("sandbox_mode", request.sandbox_mode);
  });
  // No fallback is needed: both keys were just written to [desktop.permissions], the place
  // permission_value looks first.
  return desktop_permission_settings_with_fallback(path, std::nullopt);
}

WorkspaceAccessSettings workspace_access_settings() {
  const toml::table document = read_toml(config_path());
  WorkspaceAccessSettings settings;
  if (const toml::table* workspace = document["workspace"].as_table()) {
    if (const toml::array* roots = (*workspace)["allowed_roots"].as_array()) {
      for (const toml::node& root : *roots) {
        // Elements that are not strings are skipped, and the rest keep their order.
        if (const auto* text = root.as_string()) settings.allowed_roots.push_back(text->get());
      }
    }
  }
  return settings;
}

WorkspaceAccessSettings update_workspace_access(const WorkspaceAccessUpdate& request) {
  WorkspaceAccessSettings result;
  // Every entry is normalized before update_toml runs, so one bad folder throws while the stored
  // list is still untouched.
  for (const std::string& entry : request.allowed_roots) {
    std::optional<std::string> root = normalized_root(entry);
    if (!root) continue;
    // The first occurrence keeps its place: roots A, B, A are stored as A, B. A linear search is
    // used because a sorted set would lose that order.
    if (std::find(result.allowed_roots.begin(), result.allowed_roots.end(), *root) == result.allowed_roots.end()) {
      result.allowed_roots.push_back(std::move(*root));
    }
  }
  update_toml(config_path(), [&](toml::table& document) {
    toml::table& workspace = child_table(document, "workspace", "[workspace] must be a TOML table");
    toml::array roots;
    for (const std::string& root : result.allowed_roots) roots.push_back(root);
    // Replaces the former list as a whole. A request that is empty or holds only blank entries
    // therefore stores an empty array, which clears the roots.
    workspace.insert_or_assign("allowed_roots", std::move(roots));
  });
  return result;
}

fs::path select_default_workspace_path(const std::vector<std::string>& allowed_roots, std::string_view sandbox_mode,
                                       const std::optional<fs::path>& override_path,
                                       const std::optional<fs::path>& home, const fs::path& managed_default) {
  // An allowed root wins over everything else, including the override path.
  if (!allowed_roots.empty()) return allowed_roots.front();
  // With the home folder unknown, this mode falls through to the override like the others. Under
  // "workspace-write" the home folder is never chosen, even when it is known.
  if (sandbox_mode == kDangerFullAccess && home) return *home;
  if (override_path) return *override_path;
  return managed_default;
}

std::optional<nlohmann::json> container_capability_declaration(std::string_view base_url) {
  const toml::table document = read_toml(config_path());
  const std::string wanted = normalized_base_url(base_url);
  // Without this check a blank request would match a declaration whose base_url is blank too. The
  // configuration has been read by now, so its errors surface even for a blank URL.
  if (wanted.empty()) return std::nullopt;
  const toml::table* containers = document["containers"].as_table();
  // Expects an array, as [[containers.capability_declaration]] produces; a single table there
  // counts as no declaration.
  const toml::array* declarations = containers ? (*containers)["capability_declaration"].as_array() : nullptr;
  if (!declarations || declarations->empty()) return std::nullopt;
  for (const toml::node& element : *declarations) {
    const toml::table* table = element.as_table();
    const auto* url = table ? (*table)["base_url"].as_string() : nullptr;
    // Entries that are not tables, or have no string base_url, are passed over so that they do not
    // block later ones.
    if (!url || normalized_base_url(url->get()) != wanted) continue;
    try {
      nlohmann::json object = to_json_value(*table);
      // The URL only served to find the entry; the caller already has it.
      object.erase("base_url");
      return object;
    } catch (const Error&) {
      // The first match is final: if it cannot be converted, for example because of an infinite
      // float, later entries with the same URL are not tried.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace orvex::config

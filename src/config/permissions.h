// Desktop permissions, workspace access and container capability declarations: three sections of
// config.toml. [desktop.permissions] holds the approval policy and sandbox mode under which the
// coding agent and host-side actions work; [workspace].allowed_roots the folders the user allowed
// as workspace roots; containers.capability_declaration the capabilities declared by hand per
// container base URL. Readers are tolerant (a bad stored value counts as unset); updates check
// their input first and write nothing when it is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/json_reader.h"

namespace orvex::config {

inline constexpr const char* kWorkspaceVariable = "ORVEX_DESKTOP_WORKSPACE";
inline constexpr const char* kDefaultApprovalPolicy = "untrusted";
inline constexpr const char* kDefaultSandboxMode = "workspace-write";
inline constexpr const char* kDangerFullAccess = "danger-full-access";

/// "untrusted", "on-request" or "never", compared exactly.
bool is_approval_policy(std::string_view text);
/// "read-only", "workspace-write" or "danger-full-access", compared exactly.
bool is_sandbox_mode(std::string_view text);

struct DesktopPermissionSettings {
  std::string config_path;
  std::string approval_policy;
  std::string sandbox_mode;
};
void to_json(nlohmann::ordered_json& j, const DesktopPermissionSettings& settings);

struct DesktopPermissionUpdate {
  std::string approval_policy;
  std::string sandbox_mode;
};
const json::RecordSpec<DesktopPermissionUpdate>& desktop_permission_update_spec();

struct WorkspaceAccessSettings {
  std::vector<std::string> allowed_roots;
};
void to_json(nlohmann::ordered_json& j, const WorkspaceAccessSettings& settings);

/// The update has the same single field.
using WorkspaceAccessUpdate = WorkspaceAccessSettings;
const json::RecordSpec<WorkspaceAccessUpdate>& workspace_access_update_spec();

/// The permission values one document sets: per key, [desktop.permissions] when it holds the key,
/// else the top level; set only when that value is an allowed string.
struct PermissionValues {
  std::optional<std::string> approval_policy;
  std::optional<std::string> sandbox_mode;
};
PermissionValues permission_values(const toml::table& document);

/// The effective permissions: the file in use, then the home configuration file
/// (~/.orvex-desktop/config.toml) key by key when it is another file, then the defaults. Throws
/// the reader's orvex::Error for either file.
DesktopPermissionSettings desktop_permission_settings();

/// The same with an explicit file in use and fallback.
DesktopPermissionSettings desktop_permission_settings_with_fallback(
    const std::filesystem::path& config_file, const std::optional<std::filesystem::path>& fallback);

/// Checks and writes both values into [desktop.permissions] and returns the settings read back
/// from the file in use. Throws orvex::Error "unsupported approval policy", "unsupported sandbox
/// mode" (before anything is read), "[desktop] must be a TOML table", "[desktop.permissions]
/// must be a TOML table", or the reader's or writer's error.
DesktopPermissionSettings update_desktop_permissions(const DesktopPermissionUpdate& request);

/// The stored allowed roots: the string elements of [workspace].allowed_roots, unchanged.
WorkspaceAccessSettings workspace_access_settings();

/// Normalizes every entry (trimmed, "~" expanded, canonical, existing folder, duplicates dropped),
/// writes the list and returns it. Any refused entry refuses the whole update, before anything is
/// written: "cannot resolve home directory", "workspace root must be an absolute path: {entry}",
/// "workspace root does not exist: {path}" (with the system's error as cause), "workspace root
/// must be a directory: {path}", "[workspace] must be a TOML table".
WorkspaceAccessSettings update_workspace_access(const WorkspaceAccessUpdate& request);

/// The agent's default workspace folder: the first allowed root; else, under
/// "danger-full-access", the home folder, the override or the managed default in that order;
/// otherwise the override or the managed default.
std::filesystem::path select_default_workspace_path(const std::vector<std::string>& allowed_roots,
                                                    std::string_view sandbox_mode,
                                                    const std::optional<std::filesystem::path>& override_path,
                                                    const std::optional<std::filesystem::path>& home,
                                                    const std::filesystem::path& managed_default);

/// The capabilities declared for the container at `base_url` (blanks and trailing "/" ignored on
/// both sides, otherwise compared exactly): the first matching capability_declaration table as a
/// JSON object without its base_url; nothing when none matches. Throws the reader's error.
std::optional<nlohmann::json> container_capability_declaration(std::string_view base_url);

}  // namespace orvex::config

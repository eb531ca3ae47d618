#include "context/updates.h"

#include <system_error>

#include "context/io_failure.h"
#include "context/skills.h"
#include "core/error.h"
#include "core/files.h"

namespace orvex::context {

ContextSnapshot context_skill_update(std::string_view workspace, std::string_view skill_id, bool enabled,
                                     const std::optional<std::string>& content) {
  require_workspace(workspace);
  if (!skills::bundled_skill_content(skill_id)) throw Error("unknown editable skill");
  const std::string id(skill_id);
  update_settings([&](ContextSettings& settings) {
    settings.skill_enabled[id] = enabled;
    if (!content) return;
    settings.skill_overrides[id] = *content;
    // A text the settings cannot hold is refused before its mirror is written.
    storable_settings_text(settings);
    const std::filesystem::path mirror = skill_mirror_path(id);
    std::error_code ec;
    std::filesystem::create_directories(mirror.parent_path(), ec);
    if (ec) detail::throw_io(ec);
    try {
      write_file_atomic(mirror, *content);
    } catch (const Error& e) {
      detail::throw_io(e.message());
    }
  });
  return snapshot(workspace);
}

ContextSnapshot context_mcp_group_update(std::string_view workspace, std::string_view group_id, bool enabled) {
  require_workspace(workspace);
  if (!is_mcp_group(group_id)) throw Error("unknown MCP group");
  update_settings([&](ContextSettings& settings) { settings.mcp_group_enabled[std::string(group_id)] = enabled; });
  return snapshot(workspace);
}

}  // namespace orvex::context

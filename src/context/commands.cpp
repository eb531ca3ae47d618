/*
 * Connects command names to the functions that carry them out. register_commands() first describes
 * the structures that results are made of, then adds each command with its mode, result type,
 * named parameters and a handler. The handlers keep no state and mostly just forward their
 * arguments, so the rules of each operation live in the functions they call. Commands that change
 * something also return a ContextSnapshot, the same type that context_snapshot gives.
 */
#include "context/commands.h"

#include <optional>
#include <string>

#include "context/cookbooks.h"
#include "context/skills.h"
#include "context/snapshot.h"
#include "context/updates.h"
#include "contract/registry.h"

namespace orvex::context {

using namespace contract;

namespace {

constexpr std::string_view kModule = "orvex::context";

// Types are linked by name in plain strings, which the compiler cannot check: renaming a structure
// means changing each field and .result that mentions it.
void describe_types(CommandRegistry& registry) {
  registry.structure("SkillHit", "orvex::context::skills")
      .field("id", "text")
      .field("name", "text")
      .field("description", "text");
  registry.structure("CookbookContext", kModule)
      .field("enabled", "bool")
      .field("installed", "bool")
      .field("phase", "text")
      .field("pin", "text?")
      .field("digest", "text?")
      .field("path", "text?")
      .field("last_fetch", "text?")
      .field("detail", "text?");
  registry.structure("ContextSkill", kModule)
      .field("id", "text")
      .field("name", "text")
      .field("description", "text")
      .field("source", "text")
      .field("enabled", "bool")
      .field("editable", "bool")
      .field("content", "text")
      .field("path", "text?");
  registry.structure("McpContextGroup", kModule)
      .field("id", "text")
      .field("label", "text")
      .field("enabled", "bool")
      .field("servers", "[text]")
      .field("enabled_tools", "{[text]}");
  registry.structure("ContextFile", kModule)
      .field("path", "text")
      .field("content", "text")
      .field("state", "text")
      .field("editable", "bool")
      .field("version", "text?");
  // Built from the structures above; ContextFile is used twice, once for each agents file.
  registry.structure("ContextSnapshot", kModule)
      .field("forgeway_agents", "ContextFile")
      .field("workspace_agents", "ContextFile")
      .field("cookbooks", "CookbookContext")
      .field("skills", "[ContextSkill]")
      .field("mcp_groups", "[McpContextGroup]");
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_types(registry);

  // The one command here that takes no parameters and declares ErrorKind::none; the others leave
  // .error at its default.
  registry.add({.name = "skills_list", .mode = Mode::sync, .result = "[SkillHit]", .error = ErrorKind::none},
               params(), [] { return skills::list_skills(); });
  registry.add({.name = "context_snapshot", .mode = Mode::sync, .result = "ContextSnapshot"},
               params(arg<std::string>("workspace")), [](const std::string& workspace) {
                 // Runs before snapshot(), so a workspace it rejects by throwing never gets that
                 // far. The other handlers pass the workspace straight on.
                 require_workspace(workspace);
                 return snapshot(workspace);
               });
  // The names in params() pair with the handler's parameters by position. Workspace and content
  // are both strings, so the types would not reveal a swap.
  registry.add({.name = "context_workspace_agents_update", .mode = Mode::sync, .result = "ContextSnapshot"},
               params(arg<std::string>("workspace"), arg<std::string>("content"), arg<std::optional<std::string>>("base")),
               [](const std::string& workspace, const std::string& content, const std::optional<std::string>& base) {
                 // An optional string does not turn into the optional view by itself in the
                 // intended way, so it is rebuilt: no base stays nullopt, and a present one is
                 // viewed in place. The view is valid for this call, as base outlives it.
                 return context_workspace_agents_update(workspace, content,
                                                        base ? std::optional<std::string_view>(*base) : std::nullopt);
               });
  // An absent content reaches context_skill_update as an empty optional, distinct from an empty
  // text.
  registry.add({.name = "context_skill_update", .mode = Mode::sync, .result = "ContextSnapshot"},
               params(arg<std::string>("workspace"), arg<std::string>("skill_id"), arg<bool>("enabled"),
                      arg<std::optional<std::string>>("content")),
               [](const std::string& workspace, const std::string& skill_id, bool enabled,
                  const std::optional<std::string>& content) {
                 return context_skill_update(workspace, skill_id, enabled, content);
               });
  registry.add({.name = "context_mcp_group_update", .mode = Mode::sync, .result = "ContextSnapshot"},
               params(arg<std::string>("workspace"), arg<std::string>("group_id"), arg<bool>("enabled")),
               [](const std::string& workspace, const std::string& group_id, bool enabled) {
                 return context_mcp_group_update(workspace, group_id, enabled);
               });

  // Install is the only command here registered as async; cancelling it is a separate sync
  // command.
  registry.add({.name = "context_cookbooks_install", .mode = Mode::async, .result = "ContextSnapshot"},
               params(arg<std::string>("workspace")),
               [](const std::string& workspace) { return context_cookbooks_install(workspace); });
  registry.add({.name = "context_cookbooks_cancel", .mode = Mode::sync, .result = "ContextSnapshot"},
               params(arg<std::string>("workspace")),
               [](const std::string& workspace) { return context_cookbooks_cancel(workspace); });
  registry.add({.name = "context_cookbooks_set_enabled", .mode = Mode::sync, .result = "ContextSnapshot"},
               params(arg<std::string>("workspace"), arg<bool>("enabled")),
               [](const std::string& workspace, bool enabled) {
                 return context_cookbooks_set_enabled(workspace, enabled);
               });
  registry.add({.name = "context_cookbooks_uninstall", .mode = Mode::sync, .result = "ContextSnapshot"},
               params(arg<std::string>("workspace")),
               [](const std::string& workspace) { return context_cookbooks_uninstall(workspace); });
}

}  // namespace orvex::context

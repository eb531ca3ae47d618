#include "context/tool_groups.h"

namespace orvex::context {

void to_json(nlohmann::ordered_json& j, const McpContextGroup& group) {
  j = nlohmann::ordered_json::object();
  j["id"] = group.id;
  j["label"] = group.label;
  j["enabled"] = group.enabled;
  j["servers"] = group.servers;
  nlohmann::ordered_json tools = nlohmann::ordered_json::object();
  for (const auto& [server, names] : group.enabled_tools) tools[server] = names;
  j["enabledTools"] = std::move(tools);
}

bool is_mcp_group(std::string_view id) { return id == "bundled" || id == "productivity" || id == "development"; }

bool mcp_group_enabled(const ContextSettings& settings, std::string_view id) {
  auto it = settings.mcp_group_enabled.find(std::string(id));
  return it == settings.mcp_group_enabled.end() || it->second;
}

bool mcp_group_enabled(std::string_view id) { return mcp_group_enabled(settings(), id); }

std::vector<McpContextGroup> mcp_groups(const ContextSettings& settings) {
  std::vector<McpContextGroup> groups = {
      {"bundled",
       "Bundled",
       true,
       {"orvex_containers", "orvex_visuals", "orvex_optimizers"},
       {{"orvex_containers", {}},
        {"orvex_optimizers", {"optimizer_manage", "optimizer_stage_eval_candidates", "optimizer_start_recipe"}},
        {"orvex_visuals", {"visual_manage"}}}},
      {"productivity", "Productivity", true, {}, {}},
      {"development", "Development", true, {}, {}},
  };
  for (McpContextGroup& group : groups) group.enabled = mcp_group_enabled(settings, group.id);
  return groups;
}

}  // namespace orvex::context

// The three MCP tool groups and their switches. Only "bundled" changes what an agent gets: with
// it off, the agent home lists no tool server at all. The other two are stored and shown only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/settings.h"

namespace orvex::context {

/// One tool group as the page shows it.
struct McpContextGroup {
  std::string id;
  std::string label;
  bool enabled = true;
  std::vector<std::string> servers;
  std::map<std::string, std::vector<std::string>> enabled_tools;  ///< server -> advertised tools

  bool operator==(const McpContextGroup&) const = default;
};

void to_json(nlohmann::ordered_json& j, const McpContextGroup& group);

/// True for exactly "bundled", "productivity" and "development".
bool is_mcp_group(std::string_view id);

/// The group's switch in `settings`: true when it has no entry.
bool mcp_group_enabled(const ContextSettings& settings, std::string_view id);
/// The same from the settings file as it is now.
bool mcp_group_enabled(std::string_view id);

/// The three groups ("bundled", "productivity", "development") with their switches.
std::vector<McpContextGroup> mcp_groups(const ContextSettings& settings);

}  // namespace orvex::context

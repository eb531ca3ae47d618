// The seven tool servers the coding agent runs, in the order their entries go into an agent
// home's config.toml: the entry key (the agent's name for the server, its TOML table
// "[mcp_servers.{key}]"), the executable that lies beside orvex-desktop, the variable through
// which the entry hands the server the connection file, and the tools the entry enables
// (none listed: no enabled_tools line). Header-only, so the agent home writer needs nothing
// else of this area.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>

namespace orvex::tools {

struct ToolServerEntry {
  std::string_view key;
  std::string_view executable;
  std::string_view connection_variable;
  std::span<const std::string_view> enabled_tools;
};

namespace detail {
inline constexpr std::array<std::string_view, 1> kPluginTools{"plugin_manage"};
inline constexpr std::array<std::string_view, 1> kVisualTools{"visual_manage"};
inline constexpr std::array<std::string_view, 3> kOptimizerTools{"optimizer_manage", "optimizer_stage_eval_candidates",
                                                                 "optimizer_start_recipe"};
inline constexpr std::array<std::string_view, 1> kSessionTools{"session_present"};
inline constexpr std::array<std::string_view, 1> kDiagnosticsTools{"diagnostics_manage"};
}  // namespace detail

inline constexpr std::array<ToolServerEntry, 7> kToolServers{{
    {"orvex_plugins", "orvex-plugins-mcp", "ORVEX_DESKTOP_IPC_FILE", detail::kPluginTools},
    {"orvex_containers", "orvex-containers-mcp", "ORVEX_DESKTOP_IPC_FILE", {}},
    {"orvex_visuals", "orvex-visuals-mcp", "ORVEX_VISUALS_IPC_FILE", detail::kVisualTools},
    {"orvex_optimizers", "orvex-optimizers-mcp", "ORVEX_DESKTOP_IPC_FILE", detail::kOptimizerTools},
    {"orvex_session", "orvex-session-mcp", "ORVEX_DESKTOP_IPC_FILE", detail::kSessionTools},
    {"orvex_traces", "orvex-traces-mcp", "ORVEX_DESKTOP_IPC_FILE", {}},
    {"orvex_diagnostics", "orvex-diagnostics-mcp", "ORVEX_DESKTOP_IPC_FILE", detail::kDiagnosticsTools},
}};

}  // namespace orvex::tools

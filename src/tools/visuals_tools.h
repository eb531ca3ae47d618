// The tool list of the visuals tool server orvex-visuals-mcp: 21 visual tools and 18 report
// tools, the agent-facing contract of the server, with their descriptions, argument schemas and
// behaviour hints. The list is a constant: it reads no environment, file or connection. Every
// call is held to its schema's argument names (the stdio loop refuses the others by name).
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::tools::visuals {

/// One row of the visual operation table: an operation of `visual_manage` and the visual tool
/// that performs it.
struct VisualOperation {
  std::string_view operation;
  std::string_view tool;
};

/// The 20 operations of `visual_manage`, in the order the agent is offered them. `visual_save`
/// and `visual_render` are reachable only through it.
const std::array<VisualOperation, 20>& visual_operations();

/// The selector types a visual annotation may point with, as `visual_annotate` offers them.
const std::array<std::string_view, 5>& annotation_selector_types();

/// The whole list, {"tools": [39 descriptors]}, built afresh on every call: each descriptor with
/// "name", "description", "inputSchema" and "annotations" (readOnlyHint, destructiveHint,
/// idempotentHint, openWorldHint).
nlohmann::json tools();

/// The 21 visual descriptors and the 18 report descriptors, in list order, without the
/// operation list of `visual_manage` and without annotations (tools() adds both).
nlohmann::json visual_descriptors();
nlohmann::json report_descriptors();

}  // namespace orvex::tools::visuals

// The state diagram parser: the supported subset of "stateDiagram" / "stateDiagram-v2" text into
// the flowchart syntax tree, with start, end, choice, fork and join states. Every [*] names one
// shared start ("__start") or end ("__end") state.
#pragma once

#include <string_view>

#include "diagram/flowchart_ast.h"

namespace orvex::diagram {

/// Throws orvex::Error carrying a MermaidError (Parse) for a missing declaration or a line it
/// does not support.
FlowchartGraph parse_state_diagram(std::string_view body);

}  // namespace orvex::diagram

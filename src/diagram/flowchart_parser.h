// The flowchart parser: the body of a "graph" or "flowchart" diagram into a FlowchartGraph. It
// is line-oriented and forgiving: lines it does not understand are skipped; only a missing or
// wrong declaration, a bad direction, an unreadable edge operator and over-deep subgraph nesting
// are errors (thrown as orvex::Error carrying a MermaidError).
#pragma once

#include <string>
#include <string_view>

#include "diagram/flowchart_ast.h"

namespace orvex::diagram {

FlowchartGraph parse_mermaid(std::string_view body);

/// The label as stored: trimmed, one pair of surrounding quotes removed, the entities &lt; &gt;
/// &quot; &#39; &apos; &amp; decoded (in that order), and "\n" and <br> forms turned into line
/// feeds.
std::string normalize_label(std::string_view text);

}  // namespace orvex::diagram

// Timeline: periods as rounded boxes in a row, each with its events stacked below and joined by
// a dashed arrow, optional section boxes over groups of periods, a title and an activity arrow.
// A text wider than its box wraps inside it (a word wider than the box is cut at its width), and
// the box grows by a line at a time, to at least an estimate of the lines its length needs.
// The renderer entry calls it for the keyword "timeline".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::timeline_diagram {

struct TimelineTask {
  std::string period;
  std::vector<std::string> events;
  std::optional<std::size_t> section;  ///< index into the section names
};

struct TimelineDiagram {
  std::optional<std::string> title;
  std::vector<std::string> sections;  ///< distinct names in order of first appearance
  std::vector<TimelineTask> tasks;
};

/// Parses a timeline. Throws a MermaidError parse error at the first bad line.
TimelineDiagram parse_timeline(std::string_view source);

/// Parses and draws a timeline.
std::string render_timeline_diagram_to_svg(std::string_view text);

/// The same for the renderer table: the colours are fixed, so the theme is not used.
inline std::string render_timeline_diagram_to_svg(std::string_view text, const MermaidTheme&) {
  return render_timeline_diagram_to_svg(text);
}

}  // namespace orvex::diagram::timeline_diagram

// User journey: a row of task boxes under section headers, a face per task whose height and
// mouth show its score, the actors of each task as coloured dots, an actor legend, an optional
// title and a long arrow. The layout is a fixed grid whose boxes make room for their labels: a
// section or task name wraps within its box (a word wider than the box cut), every box of its row
// grows as tall as the most lines need and what lies below moves down by as much, and the first
// box stands clear of the legend's widest name. A title wider than the drawing wraps within its
// width, its lines rising above the first row. A score beyond 1 to 5 is drawn at that end of the
// scale.
// The renderer entry calls it for the keyword "journey".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::journey_diagram {

struct JourneyTask {
  std::string name;
  std::int32_t score = 0;
  std::vector<std::string> actors;
};

struct JourneySection {
  std::string name;
};

using JourneyRow = std::variant<JourneySection, JourneyTask>;

struct JourneyDiagram {
  std::optional<std::string> title;
  std::vector<JourneyRow> rows;
};

/// Parses a user journey. Throws a MermaidError parse error at the first bad line, and at line 1
/// when there is no section or task.
JourneyDiagram parse_journey(std::string_view source);

/// Parses and draws a user journey.
std::string render_journey_diagram_to_svg(std::string_view text);

/// The same for the renderer table: the colours are fixed, so the theme is not used.
inline std::string render_journey_diagram_to_svg(std::string_view text, const MermaidTheme&) {
  return render_journey_diagram_to_svg(text);
}

}  // namespace orvex::diagram::journey_diagram

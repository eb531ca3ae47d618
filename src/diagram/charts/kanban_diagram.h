// Kanban board: columns side by side, cards stacked in their column, each card with optional
// metadata (label, assigned person, priority, ticket) written as a YAML flow mapping after "@{".
// The metadata goes through the renderer's YAML reader, which refuses anchors and aliases. A
// priority of Very High, High, Low or Very Low (in that letter case) marks the card with a bar of
// its colour; another priority, and any other key, is shown as written under the label. The ticket and the assigned person stand at the card's foot, side by
// side where they fit, else the ticket above. A card's label, its ticket, its assigned person or a
// column's title wider than its place wraps inside it (a word wider than the fixed width is cut at
// it), and the card, the title band and the drawing grow by a line at a time; an assigned person
// on one line starts no further left than the label.
// The renderer entry calls it for the keyword "kanban".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::kanban_diagram {

struct KanbanTask {
  std::string label;
  std::optional<std::string> assigned;
  std::optional<std::string> priority;
  std::optional<std::string> ticket;
  /// The metadata the card has no place of its own for, "key: value" in the order written: other
  /// keys, and a priority other than the four the bar shows.
  std::vector<std::string> details;
};

struct KanbanColumn {
  std::string title;
  std::vector<KanbanTask> items;
};

/// Parses a kanban board into its columns. Throws a MermaidError parse error at the first bad
/// line.
std::vector<KanbanColumn> parse_kanban(std::string_view source);

/// Parses and draws a kanban board. Reads the theme's text and border colours.
std::string render_kanban_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::kanban_diagram

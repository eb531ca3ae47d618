// The requirement diagram renderer: Mermaid requirement-diagram text into one SVG document. It
// reads requirement blocks of six kinds, element blocks with their properties, and relations
// ("a - type -> b" or "b <- type - a"); measures one box per node, places the boxes with the
// layered layout and writes the SVG in Mermaid's requirement-diagram shape. Pure: nothing
// survives a call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagram/structural/structural_common.h"
#include "diagram/theme.h"

namespace orvex::diagram::requirement_diagram {

using structural::Direction;

struct RequirementNode {
  std::string name;
  std::string kind_label;  ///< "Requirement", "Functional Requirement", ...
  std::string id;          ///< each of these is empty when the block does not give it
  std::string text;
  std::string risk;           ///< "Low", "Medium", "High" or as written
  std::string verify_method;  ///< "Inspection", "Demonstration", "Test", "Analysis" or as written

  friend bool operator==(const RequirementNode&, const RequirementNode&) = default;
};

struct ElementNode {
  std::string name;
  std::string type;
  std::string doc_ref;

  friend bool operator==(const ElementNode&, const ElementNode&) = default;
};

using ReqNode = std::variant<RequirementNode, ElementNode>;

struct Relation {
  std::string source;
  std::string target;
  std::string relation_type;  ///< one word as written; "contains" draws a solid line

  friend bool operator==(const Relation&, const Relation&) = default;
};

struct RequirementDiagram {
  std::map<std::string, ReqNode> nodes;  ///< by name; a later block replaces an earlier one
  std::vector<Relation> relations;       ///< in source order
  Direction direction = Direction::TopToBottom;
};

/// Parses requirement-diagram text. Throws orvex::Error carrying a Parse MermaidError.
RequirementDiagram parse_requirement_diagram(std::string_view text);

/// The relation of one statement line, nothing when the line holds neither "->" nor "<-".
/// Throws orvex::Error carrying a Parse MermaidError at `line_number` for a malformed relation.
std::optional<Relation> try_parse_relation(std::string_view line, std::size_t line_number);

/// Parses, measures, lays out and writes. Throws orvex::Error carrying a MermaidError.
std::string render_requirement_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::requirement_diagram

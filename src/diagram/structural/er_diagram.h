// The entity-relationship diagram renderer: Mermaid ER-diagram text into one SVG document. It
// reads entity blocks with attribute rows and relationships with a cardinality mark at each end,
// measures one box per entity, places the boxes top to bottom with the layered layout and writes
// the SVG in Mermaid's ER-diagram shape. Every table is ordered by name, so equal inputs give
// equal output. Pure: nothing survives a call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::er_diagram {

enum class Cardinality {
  ZeroOrOne,   ///< "|o" or "o|"
  ZeroOrMore,  ///< "o{" or "}o"
  OneOrMore,   ///< "|{" or "}|"
  OnlyOne,     ///< "||"
};

struct Attribute {
  std::string type;  ///< the first word of the line
  std::string name;  ///< the rest of the line, trimmed (keys and comments included)

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Entity {
  std::string name;
  std::vector<Attribute> attributes;

  friend bool operator==(const Entity&, const Entity&) = default;
};

struct Relationship {
  std::string left;
  std::string right;
  std::string label;    ///< text after ":", trimmed; empty when there is none
  bool dashed = false;  ///< ".." (non-identifying) rather than "--"
  Cardinality left_cardinality = Cardinality::OnlyOne;
  Cardinality right_cardinality = Cardinality::OnlyOne;

  friend bool operator==(const Relationship&, const Relationship&) = default;
};

struct ErDiagram {
  std::map<std::string, Entity> entities;  ///< by name, byte-wise order
  std::vector<Relationship> relationships;  ///< in source order
};

/// Parses ER-diagram text. Throws orvex::Error carrying a Parse MermaidError.
ErDiagram parse_er_diagram(std::string_view text);

/// The cardinality of a two-character mark. Throws orvex::Error carrying the Parse MermaidError
/// "Invalid cardinality: {mark}" at `line` for any other text.
Cardinality parse_cardinality(std::string_view mark, std::size_t line);

/// The marker name of a cardinality: "zeroOrOne", "zeroOrMore", "oneOrMore" or "onlyOne".
std::string_view marker_name(Cardinality cardinality);

/// `colour` ("#rrggbb", leading "#" optional) moved `amount` of the way to white, as "#RRGGBB".
/// A text of fewer than six characters after the "#" comes back unchanged (with one "#").
std::string lighten_hex(std::string_view colour, double amount);

/// Parses, measures, lays out and writes. Throws orvex::Error carrying a MermaidError.
std::string render_er_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::er_diagram

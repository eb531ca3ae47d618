// The class diagram renderer: Mermaid class-diagram text into one SVG document. It reads classes
// (with member blocks and annotations), one-line member statements and relations with an
// operator, optional quoted cardinalities and a label; measures one box per class; places the
// boxes with the layered layout; ends the routed lines on the boxes (the ends on one side spread
// along it, each end square to its side, so that a marker sits on the border it points at) and
// writes the SVG in Mermaid's class-diagram shape, each multiplicity at its own end of its line.
// Pure: nothing survives a call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/structural/structural_common.h"
#include "diagram/theme.h"

namespace orvex::diagram::class_diagram {

using structural::Direction;

enum class RelationKind {
  Extension,    ///< <|-- and --|>: hollow triangle, solid
  Composition,  ///< *-- --* *.. ..*: filled diamond, solid
  Aggregation,  ///< o-- --o o.. ..o: hollow diamond, solid
  Association,  ///< --> <--: arrow, solid
  Realization,  ///< <|.. ..|>: hollow triangle, dashed
  Dependency,   ///< ..> <..: arrow, dashed
  Link,         ///< --: solid, no marker
  DashedLink,   ///< ..: dashed, no marker
};

/// The end of the line that carries the operator's symbol: the class written before the operator
/// (From) or after it (To). Irrelevant for the two plain links.
enum class SymbolEnd { From, To };

struct ClassInfo {
  std::string label;                      ///< the class name
  std::vector<std::string> attributes;    ///< members without "("
  std::vector<std::string> methods;       ///< members with "("
  std::optional<std::string> annotation;  ///< as written, "<<" and ">>" included

  friend bool operator==(const ClassInfo&, const ClassInfo&) = default;
};

struct ClassRelation {
  std::string from;  ///< the class written first
  std::string to;    ///< the class written last
  std::optional<std::string> label;  ///< the text after the colon
  RelationKind kind = RelationKind::Link;
  SymbolEnd symbol_end = SymbolEnd::From;
  std::optional<std::string> from_cardinality;  ///< the quoted word before the operator
  std::optional<std::string> to_cardinality;    ///< the quoted word after it

  friend bool operator==(const ClassRelation&, const ClassRelation&) = default;
};

struct ClassDiagram {
  std::map<std::string, ClassInfo> classes;  ///< by name, byte-wise order
  std::vector<ClassRelation> relations;      ///< in source order
  Direction direction = Direction::TopToBottom;
};

/// Box geometry of one class, relative to the box centre (y grows downwards).
struct ClassBox {
  double width = 0;
  double height = 0;
  double title_y = 0;
  double first_divider_y = 0;
  double second_divider_y = 0;
  double attributes_y = 0;  ///< centre of the first attribute row; rows are 27 apart
  double methods_y = 0;     ///< centre of the first method row
  std::optional<double> annotation_y;
};

/// Parses class-diagram text. Throws orvex::Error carrying a MermaidError (Parse or
/// InvalidDirection) for the first line that no rule accepts.
ClassDiagram parse_class_diagram(std::string_view text);

/// Appends each member to `methods` when it contains "(" and to `attributes` otherwise.
void classify_members(std::vector<std::string>& attributes, std::vector<std::string>& methods,
                      const std::vector<std::string>& members);

/// The measured box of a class.
ClassBox measure_class(const ClassInfo& info);

/// The annotation as shown: "«name»" for "<<name>>".
std::string annotation_display(std::string_view annotation);

/// Parses, measures, lays out and writes. Throws orvex::Error carrying a MermaidError.
std::string render_class_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::class_diagram

// The syntax tree of flowcharts and state diagrams: a direction and a tree of statements (nodes,
// edges, subgraphs, style statements). Both parsers produce it; the layout consumes it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "diagram/direction.h"

namespace orvex::diagram {

/// Node shapes; the last three occur only in state diagrams.
enum class NodeShape {
  Rectangle,    ///< id[label], or a bare id
  RoundedRect,  ///< id(label); also every plain state
  Stadium,      ///< id([label])
  Rhombus,      ///< id{label}; also a choice state
  Hexagon,      ///< id{{label}}
  Asymmetric,   ///< id>label]
  Subroutine,   ///< id[[label]]
  Cylinder,     ///< id[(label)]
  Circle,       ///< id((label))
  StateStart,
  StateEnd,
  ForkJoin,
};

/// Edge operators: "-->", "---", "-.->", "-.-", "==>", "===".
enum class EdgeKind { Arrow, Open, DottedArrow, Dotted, ThickArrow, Thick };

struct Node {
  std::string id;  ///< may be empty
  std::optional<std::string> label;  ///< when absent the id is drawn
  NodeShape shape = NodeShape::Rectangle;
};

struct Edge {
  std::string from;
  std::string to;
  std::optional<std::string> label;
  EdgeKind kind = EdgeKind::Arrow;
};

struct StyleStatement {
  std::string node_id;
  std::vector<std::pair<std::string, std::string>> styles;  ///< (property, value), in order
};

struct Statement;

struct Subgraph {
  std::string id;
  std::optional<std::string> title;
  std::vector<Statement> statements;
};

struct Statement {
  std::variant<Node, Edge, Subgraph, StyleStatement> value;
};

struct FlowchartGraph {
  Direction direction = Direction::TopToBottom;
  std::vector<Statement> statements;
};

/// Deepest nesting of subgraphs a parser accepts; deeper input is a parse error.
inline constexpr int kMaxSubgraphDepth = 64;

}  // namespace orvex::diagram

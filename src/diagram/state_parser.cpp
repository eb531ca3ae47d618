/*
 * Turns the text of a state diagram into the same FlowchartGraph that flowcharts use. Each line
 * after the declaration is read as a state declaration or a transition, and one that is neither
 * throws a parse error with its line number. States, transitions and descriptions are gathered
 * separately, and the graph is built only after the last line, because a later line may still
 * change a state's shape or label.
 */
#include "diagram/state_parser.h"

#include <tuple>
#include <unordered_map>

#include "diagram/mermaid_error.h"
#include "diagram/source_text.h"
#include "diagram/unicode.h"

namespace orvex::diagram {
namespace {

// The states met so far. The vector keeps the order of first mention, which the map does not; only
// ensure adds an id, so each stands once in both.
class StateTable {
 public:
  void ensure(const std::string& id) {
    // A known state keeps its shape and place: a transition to `c` after `state c <<choice>>`
    // leaves it a rhombus.
    if (shapes_.count(id)) return;
    NodeShape shape = id == "__start" ? NodeShape::StateStart
                      : id == "__end" ? NodeShape::StateEnd
                                      : NodeShape::RoundedRect;
    shapes_.emplace(id, shape);
    order_.push_back(id);
  }
  void declare(const std::string& id, NodeShape shape) {
    // Puts a new id into the order as well; a shape without a place there would give no node. The
    // shape of the last declaration holds.
    ensure(id);
    shapes_[id] = shape;
  }
  const std::vector<std::string>& order() const { return order_; }
  NodeShape shape(const std::string& id) const { return shapes_.at(id); }

 private:
  std::unordered_map<std::string, NodeShape> shapes_;
  std::vector<std::string> order_;
};

// "[*]" means the start before an arrow and the end after it, so all such sources share one node
// and all such targets another.
std::string normalize_state_id(std::string_view text, bool is_source) {
  std::string_view id = trim(text);
  if (id == "[*]") return is_source ? "__start" : "__end";
  return std::string(id);
}

}  // namespace

FlowchartGraph parse_state_diagram(std::string_view body) {
  std::vector<std::string_view> lines;
  // Blank and comment lines are kept, so that index + 1 is the line number in errors.
  for (std::string_view line : text_lines(body)) lines.push_back(trim(line));

  std::size_t i = 0;
  while (i < lines.size() && (lines[i].empty() || is_comment(lines[i]))) ++i;
  std::string_view keyword = i < lines.size() ? first_word(lines[i]) : std::string_view();
  if (keyword != "stateDiagram" && keyword != "stateDiagram-v2") {
    throw MermaidError::parse(i < lines.size() ? i + 1 : 1,
                              "Expected 'stateDiagram' or 'stateDiagram-v2' declaration")
        .error();
  }

  StateTable states;
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> transitions;
  std::unordered_map<std::string, std::string> labels;
  for (++i; i < lines.size(); ++i) {
    std::string_view line = without_trailing_comment(lines[i]);
    if (line.empty() || is_comment(line)) continue;
    if (line.substr(0, 6) == "state ") {
      std::string_view rest = trim(line.substr(6));
      NodeShape shape = NodeShape::RoundedRect;
      if (rest.find("<<choice>>") != std::string_view::npos) {
        shape = NodeShape::Rhombus;
      } else if (rest.find("<<fork>>") != std::string_view::npos ||
                 rest.find("<<join>>") != std::string_view::npos) {
        shape = NodeShape::ForkJoin;
      }
      // "state \"A description\" as Id" names the state Id and draws the description.
      std::string id(first_word(rest));
      if (rest.starts_with('"')) {
        const std::size_t close = rest.find('"', 1);
        const std::vector<std::string_view> after =
            close == std::string_view::npos ? std::vector<std::string_view>{}
                                            : split_words(rest.substr(close + 1));
        if (after.size() >= 2 && after[0] == "as") {
          id = std::string(after[1]);
          // In `"Wait here" as W` the closing quote is at index 10, so the 9 characters from index
          // 1 become the label of W.
          labels[id] = std::string(rest.substr(1, close - 1));
        }
      }
      states.declare(id, shape);
      continue;
    }
    std::size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) {
      throw MermaidError::parse(i + 1, "Unrecognized stateDiagram line: " + std::string(line))
          .error();
    }
    std::string_view target_part = trim(line.substr(arrow + 3));
    std::optional<std::string> label;
    // Searched only after the arrow, and the first colon ends the target: `A --> B: go: now` gets
    // the label "go: now". Nothing after the colon means no label.
    std::size_t colon = target_part.find(':');
    if (colon != std::string_view::npos) {
      std::string_view text = trim(target_part.substr(colon + 1));
      if (!text.empty()) label = std::string(text);
      target_part = trim(target_part.substr(0, colon));
    }
    std::string source = normalize_state_id(line.substr(0, arrow), true);
    std::string target = normalize_state_id(target_part, false);
    // Source before target fixes the node order, and both must be entered before the strings are
    // moved into the transition.
    states.ensure(source);
    states.ensure(target);
    transitions.emplace_back(std::move(source), std::move(target), std::move(label));
  }

  FlowchartGraph graph;
  graph.direction = Direction::TopToBottom;
  for (const std::string& id : states.order()) {
    NodeShape shape = states.shape(id);
    std::optional<std::string> label;
    // Start, end and fork or join nodes carry no text, even when a description was given; the
    // others fall back to their id.
    if (shape == NodeShape::RoundedRect || shape == NodeShape::Rhombus) {
      const auto named = labels.find(id);
      label = named != labels.end() ? named->second : id;
    }
    graph.statements.push_back(Statement{Node{id, std::move(label), shape}});
  }
  // Edges follow all nodes. Repeated transitions each give an edge of their own, and their strings
  // are moved out, so the list is spent afterwards.
  for (auto& [from, to, label] : transitions) {
    graph.statements.push_back(
        Statement{Edge{std::move(from), std::move(to), std::move(label), EdgeKind::Arrow}});
  }
  return graph;
}

}  // namespace orvex::diagram

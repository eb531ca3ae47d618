/*
 * Turns flowchart text into a FlowchartGraph by walking a prepared list of lines with one cursor,
 * position_. The Parser constructor trims the lines, joins multi-line markdown strings and strips
 * comments, so it must finish before parse() checks the declaration and hands the rest to
 * parse_statements. That method and parse_subgraph call each other for nested blocks and both
 * advance the cursor. A line holding an edge operator is split into operators and node texts by
 * parse_edge_chain, while other lines are tried as a single node. Labels and titles all pass
 * through normalize_label. Bad input is reported by throwing, so a caller gets a whole graph or
 * none.
 */
#include "diagram/flowchart_parser.h"

#include <array>
#include <deque>
#include <fmt/format.h>

#include "diagram/mermaid_error.h"
#include "diagram/source_text.h"
#include "diagram/unicode.h"

namespace orvex::diagram {
namespace {

// Compared with the whole first word, so a name and its "-v2" form each need an entry. A match
// gives an "unsupported diagram" error instead of a complaint about a missing declaration.
constexpr std::array<std::string_view, 27> kOtherDiagrams = {
    "pie",          "info",           "gantt",         "kanban",        "journey",
    "mindmap",      "timeline",       "gitGraph",      "erDiagram",     "C4Context",
    "C4Dynamic",    "C4Container",    "C4Component",   "C4Deployment",  "radar-beta",
    "block-beta",   "sankey-beta",    "packet-beta",   "classDiagram",  "classDiagram-v2",
    "stateDiagram", "stateDiagram-v2", "xychart-beta", "flowchart-elk", "quadrantChart",
    "sequenceDiagram", "requirementDiagram"};

// Replaces in place, left to right, and resumes after the inserted text, so a replacement is not
// scanned again. `from` must not be empty, since an empty pattern matches at every position and
// the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The first offset where "--", "==" or "-." begins outside brackets and double quotes.
std::optional<std::size_t> find_edge_start(std::string_view line) {
  int depth = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') {
      // Quoted text is skipped whole, so brackets and dashes in it count for nothing. With no
      // closing quote the line is reported as having no operator.
      std::size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // A closing bracket with no opener is ignored, which keeps depth from going negative and
      // hiding later operators. The kinds of bracket are not matched against each other.
      if (depth > 0) --depth;
    } else if (depth == 0 && i + 1 < line.size()) {
      std::string_view pair = line.substr(i, 2);
      if (pair == "--" || pair == "==" || pair == "-.") return i;
    }
    ++i;
  }
  return std::nullopt;
}

// Builds an id from a label by keeping only its letters and digits: "Hello, World" gives
// "HelloWorld". A label with none of them gives an empty id.
std::string alphanumerics(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Unit cp = decode_utf8(text, pos);
    if (is_alphanumeric(cp.scalar)) out.append(text.substr(pos, cp.length));
    pos += cp.length;
  }
  return out;
}

// True for empty text as well; try_parse_node rejects that before calling. A hyphen is not
// accepted, so "my-node" is not a bare id.
bool is_bare_id(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Unit cp = decode_utf8(text, pos);
    if (cp.scalar != '_' && !is_alphanumeric(cp.scalar)) return false;
    pos += cp.length;
  }
  return true;
}

// One bracket form of a node. When id_from_label is set and nothing stands before the opener, the
// id is made from the label; otherwise it stays empty.
struct ShapeRule {
  std::string_view open;
  std::string_view close;
  std::string_view not_close;  // the text must not end with this
  NodeShape shape;
  bool id_from_label;
};

// The first matching rule wins, so two-character openers must precede their one-character
// prefixes. "a[(x)]" matches "[(" and becomes a Cylinder; were "[" tried earlier, it would be a
// Rectangle labelled "(x)".
constexpr std::array<ShapeRule, 9> kShapeRules = {{
    {"((", "))", "", NodeShape::Circle, true},
    {"([", "])", "", NodeShape::Stadium, true},
    {"[(", ")]", "", NodeShape::Cylinder, true},
    {"[[", "]]", "", NodeShape::Subroutine, true},
    {"{{", "}}", "", NodeShape::Hexagon, true},
    {"[", "]", "", NodeShape::Rectangle, true},
    {"(", ")", "))", NodeShape::RoundedRect, true},
    {"{", "}", "}}", NodeShape::Rhombus, true},
    {">", "]", "", NodeShape::Asymmetric, false},
}};

// Expects trimmed text holding one node and no edge. The opener is searched for anywhere in the
// text, but the closer must be its very end; what precedes the opener is the id.
std::optional<Node> try_parse_node(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const ShapeRule& rule : kShapeRules) {
    std::size_t open = text.find(rule.open);
    if (open == std::string_view::npos || !text.ends_with(rule.close)) continue;
    if (!rule.not_close.empty() && text.ends_with(rule.not_close)) continue;
    std::size_t label_start = open + rule.open.size();
    std::size_t label_end = text.size() - rule.close.size();
    std::string_view inner =
        label_start <= label_end ? text.substr(label_start, label_end - label_start) : "";
    Node node;
    node.label = normalize_label(inner);
    node.shape = rule.shape;
    node.id = std::string(trim(text.substr(0, open)));
    if (node.id.empty() && rule.id_from_label) node.id = alphanumerics(*node.label);
    return node;
  }
  if (is_bare_id(text)) return Node{std::string(text), std::nullopt, NodeShape::Rectangle};
  return std::nullopt;
}

// Fallback for text in an edge chain that try_parse_node rejects: it yields an id but no label or
// shape. "my-node" comes back unchanged, so an edge can name it.
std::string extract_node_id(std::string_view text) {
  text = trim(text);
  for (char delimiter : {'[', '(', '{', '<'}) {
    std::size_t pos = text.find(delimiter);
    if (pos != std::string_view::npos) return std::string(trim(text.substr(0, pos)));
  }
  return std::string(text);
}

struct Operator {
  EdgeKind kind;
  std::optional<std::string> label;
  std::size_t length;  // bytes consumed
};

// Reads the operator at the very start of `rest`, trying three forms in turn: piped label, bare
// operator, then text between an opener and a closer. Returns nullopt if none fits.
std::optional<Operator> read_operator(std::string_view rest) {
  static constexpr std::array<std::pair<std::string_view, EdgeKind>, 6> kPiped = {{
      {"-->|", EdgeKind::Arrow},
      {"---|", EdgeKind::Open},
      {"-.->|", EdgeKind::DottedArrow},
      {"-.-|", EdgeKind::Dotted},
      {"==>|", EdgeKind::ThickArrow},
      {"===|", EdgeKind::Thick},
  }};
  // Must run before the bare forms, which are prefixes of these. For "-->|yes| B" the closing pipe
  // is at 7, so the label is "yes" and length is 8. Without a closing pipe the bare operator is
  // taken instead.
  for (const auto& [opener, kind] : kPiped) {
    if (!rest.starts_with(opener)) continue;
    std::size_t close = rest.find('|', opener.size());
    if (close == std::string_view::npos) continue;
    return Operator{kind, normalize_label(rest.substr(opener.size(), close - opener.size())),
                    close + 1};
  }
  static constexpr std::array<std::pair<std::string_view, EdgeKind>, 6> kBare = {{
      {"-->", EdgeKind::Arrow},
      {"---", EdgeKind::Open},
      {"-.->", EdgeKind::DottedArrow},
      {"-.-", EdgeKind::Dotted},
      {"==>", EdgeKind::ThickArrow},
      {"===", EdgeKind::Thick},
  }};
  for (const auto& [op, kind] : kBare) {
    if (rest.starts_with(op)) return Operator{kind, std::nullopt, op.size()};
  }
  struct Closer {
    std::string_view text;
    EdgeKind kind;
  };
  // The opener decides the family of closers, so a label opened with "--" cannot be ended by
  // "==>".
  std::array<Closer, 2> closers;
  if (rest.starts_with("--")) {
    closers = {{{"-->", EdgeKind::Arrow}, {"---", EdgeKind::Open}}};
  } else if (rest.starts_with("==")) {
    closers = {{{"==>", EdgeKind::ThickArrow}, {"===", EdgeKind::Thick}}};
  } else if (rest.starts_with("-.")) {
    closers = {{{".->", EdgeKind::DottedArrow}, {".-", EdgeKind::Dotted}}};
  } else {
    return std::nullopt;
  }
  std::optional<std::size_t> best_at;
  const Closer* best = nullptr;
  // The earliest closer wins, searching from offset 2 so that the opener is not part of it. In "-.
  // no .-> B" both ".->" and ".-" match at 6; the longer is kept, giving DottedArrow, label "no"
  // and length 9.
  for (const Closer& closer : closers) {
    std::size_t at = rest.find(closer.text, 2);
    if (at == std::string_view::npos) continue;
    if (!best_at || at < *best_at || (at == *best_at && closer.text.size() > best->text.size())) {
      best_at = at;
      best = &closer;
    }
  }
  if (!best) return std::nullopt;
  return Operator{best->kind, normalize_label(rest.substr(2, *best_at - 2)),
                  *best_at + best->text.size()};
}

// Whether the line leaves a markdown string ("` ... `") open at its end.
bool opens_markdown_string(std::string_view line) {
  // Each quote toggles the state and `markdown` is worked out anew, so only the last opened string
  // matters. A markdown string closed on the same line therefore gives false.
  bool in_quotes = false;
  bool markdown = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    in_quotes = !in_quotes;
    markdown = in_quotes && i + 1 < line.size() && line[i + 1] == '`';
  }
  return in_quotes && markdown;
}

// Whether the text right before an operator ends in an end marker that no operator of the
// grammar has: "<" (a two-way or backward arrow), or a lone "o" or "x" (a circle or cross end).
bool ends_in_operator_marker(std::string_view before) {
  if (before.ends_with('<')) return true;
  // A lone "o" or "x" needs a separator before it: "A x--> B" has a marker, while "box--> B" ends
  // in an ordinary id. Text of one byte is taken as a node called "x" or "o".
  if (before.size() < 2 || (before.back() != 'o' && before.back() != 'x')) return false;
  const char previous = before[before.size() - 2];
  return previous == ' ' || previous == '\t' || previous == ']' || previous == ')' ||
         previous == '}';
}

class Parser {
 public:
  // A markdown string may run over several lines: its lines become one statement, on the line
  // where it begins, its line breaks kept, and the lines it took stay empty so that later line
  // numbers still count every line. A trailing "%%" comment is dropped from every statement.
  explicit Parser(std::string_view body) {
    std::vector<std::string_view> raw;
    for (std::string_view line : text_lines(body)) raw.push_back(trim(line));
    for (std::size_t i = 0; i < raw.size(); ++i) {
      std::size_t last = i;
      // Looks ahead for the line holding the closing backtick and quote, and makes `last` that
      // line. If there is none, `last` falls back to i and the line is handled alone, so an
      // unclosed string does not swallow the rest of the input.
      if (opens_markdown_string(raw[i])) {
        while (last + 1 < raw.size() && raw[last + 1].find("`\"") == std::string_view::npos) ++last;
        last = last + 1 < raw.size() ? last + 1 : i;
      }
      if (last == i) {
        lines_.push_back(without_trailing_comment(raw[i]));
        continue;
      }
      // A deque keeps references to its elements valid as it grows, which the views in lines_
      // depend on. The string must be complete before it is viewed, since a later append could
      // reallocate it.
      std::string& joined = joined_.emplace_back(raw[i]);
      for (std::size_t k = i + 1; k <= last; ++k) {
        joined += '\n';
        joined += raw[k];
      }
      lines_.push_back(without_trailing_comment(joined));
      lines_.insert(lines_.end(), last - i, std::string_view());
      i = last;
    }
  }

  FlowchartGraph parse() {
    std::size_t first = 0;
    while (first < lines_.size() && (lines_[first].empty() || is_comment(lines_[first]))) ++first;
    // Checked before the declaration test below, which would otherwise report these diagrams as
    // plain syntax errors.
    if (first < lines_.size()) {
      std::string_view word = first_word(lines_[first]);
      for (std::string_view other : kOtherDiagrams) {
        if (word == other) throw MermaidError::unsupported_diagram(std::string(word)).error();
      }
    }
    if (first == lines_.size()) {
      throw MermaidError::parse(lines_.size() + 1, "Expected graph declaration").error();
    }
    std::string_view declaration = lines_[first];
    // The trailing space makes the keyword a whole word. As lines are trimmed, "graph" alone also
    // fails here.
    if (!declaration.starts_with("graph ") && !declaration.starts_with("flowchart ")) {
      throw MermaidError::parse(first + 1, "Expected 'graph' or 'flowchart' declaration").error();
    }
    std::vector<std::string_view> words = split_words(declaration);
    if (words.size() < 2) {
      throw MermaidError::parse(first + 1, "Expected direction after 'graph' or 'flowchart'")
          .error();
    }
    FlowchartGraph graph;
    // Only the second word is read; further words on the declaration line are ignored.
    graph.direction = direction_of(words[1]);
    position_ = first + 1;
    graph.statements = parse_statements(0);
    return graph;
  }

 private:
  static Direction direction_of(std::string_view word) {
    std::optional<Direction> direction = parse_direction(word);
    if (!direction) throw MermaidError::invalid_direction(std::string(word)).error();
    return *direction;
  }

  // Collects statements until the input ends or a line is exactly "end". That line is left
  // unconsumed for parse_subgraph to step over. A line that fits no form is skipped without an
  // error.
  std::vector<Statement> parse_statements(int depth) {
    std::vector<Statement> statements;
    while (true) {
      while (position_ < lines_.size() &&
             (lines_[position_].empty() || is_comment(lines_[position_]))) {
        ++position_;
      }
      if (position_ >= lines_.size() || lines_[position_] == "end") return statements;
      std::string_view line = lines_[position_];
      if (line.starts_with("subgraph ")) {
        statements.push_back(Statement{parse_subgraph(line, depth)});
        // parse_subgraph has already moved position_ past its block, so the increment at the
        // bottom of the loop must not run.
        continue;
      }
      // Tested before edges, so that dashes among the style properties are not read as an
      // operator.
      if (line.starts_with("style ") && line.size() > 6) {
        statements.push_back(Statement{parse_style(line)});
      } else if (auto op = find_edge_start(line)) {
        // Must come before the node test: "a[x] --> b[y]" has "[" and ends in "]", so it would
        // pass as one node labelled "x] --> b[y".
        parse_edge_chain(line, *op, statements);
      } else if (auto node = try_parse_node(line)) {
        statements.push_back(Statement{std::move(*node)});
      }
      ++position_;
    }
  }

  Subgraph parse_subgraph(std::string_view line, int depth) {
    // Also bounds the recursion. Top-level blocks arrive with depth 0, so the 64th level (depth
    // 63) passes and the 65th throws.
    if (depth + 1 > kMaxSubgraphDepth) {
      throw MermaidError::parse(position_ + 1, fmt::format("Subgraphs are nested deeper than {} "
                                                           "levels",
                                                           kMaxSubgraphDepth))
          .error();
    }
    std::string_view rest = trim(line.substr(9));
    Subgraph subgraph;
    std::size_t bracket = rest.find('[');
    // Handles "one[First part]", giving id "one" and title "First part". If a bracket is present
    // but the text does not end in "]", the whole text becomes the id, without a title.
    if (bracket != std::string_view::npos && rest.ends_with("]")) {
      subgraph.id = std::string(trim(rest.substr(0, bracket)));
      std::size_t inner_end = rest.size() - 1;
      subgraph.title = normalize_label(
          bracket + 1 <= inner_end ? rest.substr(bracket + 1, inner_end - bracket - 1) : "");
    } else if (bracket != std::string_view::npos) {
      subgraph.id = std::string(rest);
    } else if (split_words(rest).size() >= 2) {
      // Several words without brackets are a title, and the id is generated: "My Group" becomes
      // "subGraph0". The counter rises before the body is parsed, so an outer block is numbered
      // before those inside it.
      subgraph.id = "subGraph" + std::to_string(subgraph_counter_++);
      subgraph.title = normalize_label(rest);
    } else {
      subgraph.id = std::string(rest);
    }
    // Steps past the header first, or the recursive call would meet the same "subgraph" line
    // again.
    ++position_;
    subgraph.statements = parse_statements(depth + 1);
    // The end of the input closes open subgraphs too, so a missing "end" is accepted.
    if (position_ < lines_.size() && lines_[position_] == "end") ++position_;
    return subgraph;
  }

  // For "style a fill:#f9f,stroke:#333" the node id is "a" and the pairs are (fill, #f9f) and
  // (stroke, #333). An id with nothing after it gives an empty list.
  static StyleStatement parse_style(std::string_view line) {
    std::string_view rest = trim(line.substr(6));
    StyleStatement style;
    std::size_t space = rest.find(' ');
    style.node_id = std::string(rest.substr(0, space));
    if (space == std::string_view::npos) return style;
    std::string_view props = rest.substr(space + 1);
    std::size_t start = 0;
    while (true) {
      std::size_t comma = props.find(',', start);
      std::string_view piece =
          props.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                              : comma - start);
      // Splits at the first colon, so a value may contain others. A piece without a colon is
      // dropped.
      std::size_t colon = piece.find(':');
      if (colon != std::string_view::npos) {
        style.styles.emplace_back(std::string(trim(piece.substr(0, colon))),
                                  std::string(trim(piece.substr(colon + 1))));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return style;
  }

  // Appends the nodes of the line and then its edges: "A --> B --> C" gives nodes A, B, C and
  // edges A to B, B to C. `first_op` must be the offset found by find_edge_start in this same
  // line.
  void parse_edge_chain(std::string_view line, std::size_t first_op,
                        std::vector<Statement>& out) {
    struct Entry {
      std::string id;
      std::optional<Node> node;
    };
    auto read_entry = [](std::string_view text) {
      std::optional<Node> node = try_parse_node(text);
      std::string id = node ? node->id : extract_node_id(text);
      return Entry{std::move(id), std::move(node)};
    };
    // Text before an operator that ends in an end marker the grammar has no operator for would
    // read as the operator without it, and drop the marked end's label: it is refused, naming
    // the operator as written.
    auto refuse_marked_operator = [&](std::string_view before) {
      if (!ends_in_operator_marker(before)) return;
      // `before` must be a view into `line`, as the pointer difference gives its offset. For "A
      // <--> B" it is "A <", so marker is 2 and the message quotes "<--> B".
      const std::size_t marker =
          static_cast<std::size_t>(before.data() - line.data()) + before.size() - 1;
      throw MermaidError::parse(position_ + 1,
                                "Invalid edge syntax: " + std::string(line.substr(marker)))
          .error();
    };
    std::vector<Entry> chain;
    std::vector<Edge> edges;
    // Given the untrimmed text, because a marker counts only when it touches the operator.
    refuse_marked_operator(line.substr(0, first_op));
    chain.push_back(read_entry(trim(line.substr(0, first_op))));
    std::string_view rest = line.substr(first_op);
    while (true) {
      rest = trim_start(rest);
      if (rest.empty()) break;
      std::optional<Operator> op = read_operator(rest);
      if (!op) {
        throw MermaidError::parse(position_ + 1, "Invalid edge syntax: " + std::string(rest))
            .error();
      }
      rest = trim_start(rest.substr(op->length));
      std::optional<std::size_t> next = find_edge_start(rest);
      if (next) refuse_marked_operator(rest.substr(0, *next));
      std::string_view text = trim(rest.substr(0, next.value_or(rest.size())));
      // An operator with no text after it ends the chain and makes no edge, so "A -->" yields just
      // the node A.
      if (text.empty()) break;
      Entry entry = read_entry(text);
      // Uses the previous entry as source and copies entry.id, so it must come before the push
      // that moves `entry` into the chain.
      edges.push_back(Edge{chain.back().id, entry.id, std::move(op->label), op->kind});
      chain.push_back(std::move(entry));
      rest = next ? rest.substr(*next) : std::string_view();
    }
    for (Entry& entry : chain) {
      // An entry without a node is known only by its id in the edges; no Node statement is made
      // for it.
      if (entry.node) out.push_back(Statement{std::move(*entry.node)});
    }
    for (Edge& edge : edges) out.push_back(Statement{std::move(edge)});
  }

  std::deque<std::string> joined_;  // the statements made of several lines, which lines_ views
  // One trimmed entry per source line, so index + 1 is the line number shown in errors.
  std::vector<std::string_view> lines_;
  // Index of the next line to handle, shared by all levels of nesting.
  std::size_t position_ = 0;
  unsigned subgraph_counter_ = 0;
};

}  // namespace

// Strips at most one pair of matching outer quotes, and backticks only inside double quotes. The
// length checks keep a lone quote or backtick from counting as both ends of a pair.
std::string normalize_label(std::string_view text) {
  text = trim(text);
  if (text.size() >= 2 && ((text.front() == '\'' && text.back() == '\'') ||
                           (text.front() == '"' && text.back() == '"'))) {
    const bool quoted = text.front() == '"';
    text = text.substr(1, text.size() - 2);
    // A markdown string: its text between the backticks.
    if (quoted && text.size() >= 2 && text.front() == '`' && text.back() == '`') {
      text = text.substr(1, text.size() - 2);
    }
  }
  std::string label(text);
  replace_all(label, "&lt;", "<");
  replace_all(label, "&gt;", ">");
  replace_all(label, "&quot;", "\"");
  replace_all(label, "&#39;", "'");
  replace_all(label, "&apos;", "'");
  // Must be the last entity decoded: "&amp;lt;" then becomes the literal "&lt;", whereas decoding
  // it first would turn it into "<".
  replace_all(label, "&amp;", "&");
  // Runs after the entities, so an escaped "&lt;br&gt;" also becomes a line break. The first
  // pattern is a backslash followed by "n", not a real newline.
  for (std::string_view br : {"\\n", "<br/>", "<br />", "<br>", "<BR/>", "<BR />", "<BR>"}) {
    replace_all(label, br, "\n");
  }
  return label;
}

// The parser keeps views of `body`, which must stay valid during the call; the returned graph owns
// its strings.
FlowchartGraph parse_mermaid(std::string_view body) { return Parser(body).parse(); }

}  // namespace orvex::diagram

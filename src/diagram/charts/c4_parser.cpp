// Reading C4 diagram text: a header keyword, then one statement per line written as a name and
// a parenthesised list of positional arguments, with "{" ... "}" (or "end") around boundaries.
#include <array>
#include <optional>

#include "diagram/charts/c4_diagram.h"
#include "diagram/source_text.h"
#include "diagram/unicode.h"

namespace orvex::diagram::c4_diagram {
namespace {

// Turns C4 text into a flat C4Diagram in one pass over its lines. Once the header has matched,
// each line is tried in turn as a boundary close, a title and a statement. A statement is cut into
// a name and arguments, and the name is then looked up in the tables here to pick a shape, a
// relation or a boundary. Nesting is recorded by alias rather than as a tree: a stack of open
// boundaries supplies the parent of each new shape or boundary, so the order of lines matters.
constexpr std::array<std::string_view, 5> kHeaders = {"C4Context", "C4Container", "C4Component",
                                                      "C4Dynamic", "C4Deployment"};

struct ParsedStatement {
  std::string name;
  std::vector<std::string> args;
};

// Splits the text between the parentheses at commas outside quotes and nested parentheses;
// quotes are dropped, and an empty last argument is left out.
std::vector<std::string> split_arguments(std::string_view inner) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  int depth = 0;
  for (char c : inner) {
    if (c == '"') {
      // Commas and parentheses count as plain text until the next quote, so "Web, mobile" stays
      // one argument.
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
      current += c;
    } else if (!quoted && c == ')') {
      --depth;
      current += c;
    } else if (!quoted && c == ',' && depth == 0) {
      // An empty argument in the middle is kept so that later ones hold their positions: a,,b
      // gives three arguments, the second empty.
      args.emplace_back(trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  std::string_view last = trim(current);
  if (!last.empty()) args.emplace_back(last);
  return args;
}

// Yields nothing when the line has no "(" or its matching ")" is not found; the caller then skips
// the line.
std::optional<ParsedStatement> parse_statement(std::string_view line) {
  std::size_t open = line.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  bool quoted = false;
  int depth = 0;
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')') {
      // Depth 0 means this closes the first "(": in Person(a, f(x)) the ")" after x only brings
      // depth from 1 back to 0. Whatever follows the match, such as " {", is ignored.
      if (depth == 0) {
        return ParsedStatement{std::string(trim(line.substr(0, open))),
                               split_arguments(line.substr(open + 1, i - open - 1))};
      }
      --depth;
    }
  }
  return std::nullopt;
}

struct ShapeStatement {
  std::string_view name;
  std::string_view shape_type;
  // Whether the third argument is the techn, which moves the description from third place to
  // fourth.
  bool has_techn;
};

constexpr std::array<ShapeStatement, 20> kShapes = {{
    {"Person", "person", false},
    {"Person_Ext", "external_person", false},
    {"System", "system", false},
    {"System_Ext", "external_system", false},
    {"SystemDb", "system_db", false},
    {"SystemDb_Ext", "external_system_db", false},
    {"SystemQueue", "system_queue", false},
    {"SystemQueue_Ext", "external_system_queue", false},
    {"Container", "container", true},
    {"Container_Ext", "external_container", true},
    {"ContainerDb", "container_db", true},
    {"ContainerDb_Ext", "external_container_db", true},
    {"ContainerQueue", "container_queue", true},
    {"ContainerQueue_Ext", "external_container_queue", true},
    {"Component", "component", true},
    {"Component_Ext", "external_component", true},
    {"ComponentDb", "component_db", true},
    {"ComponentDb_Ext", "external_component_db", true},
    {"ComponentQueue", "component_queue", true},
    {"ComponentQueue_Ext", "external_component_queue", true},
}};

constexpr std::array<std::string_view, 7> kRels = {"Rel",   "Rel_U",    "Rel_D",       "Rel_L",
                                                   "Rel_R", "Rel_Back", "Rel_Neighbor"};
constexpr std::array<std::string_view, 6> kBiRels = {"BiRel",   "BiRel_U", "BiRel_D",
                                                     "BiRel_L", "BiRel_R", "BiRel_Neighbor"};
constexpr std::array<std::string_view, 7> kBoundaries = {
    "Boundary",        "Enterprise_Boundary", "System_Boundary",  "Container_Boundary",
    "Deployment_Node", "Deployment_Node_L",   "Deployment_Node_R"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

class C4Parser {
 public:
  C4Diagram parse(std::string_view text) {
    diagram_.boundaries.push_back({"global", "global", "global", "", 0, 0, 0, 0});
    bool header_seen = false;
    for (const SourceLine& line : source_lines(text)) {
      if (line.text.empty() || is_comment(line.text)) continue;
      if (!header_seen) {
        std::string_view word = first_word(line.text);
        if (!is_one_of(kHeaders, word)) {
          fail_parse(line.number, "Expected C4 diagram type, got '" + std::string(word) + "'");
        }
        diagram_.diagram_type = std::string(word);
        header_seen = true;
        continue;
      }
      if (line.text == "}" || line.text == "end") {
        // The bottom entry stays even after a surplus close, because apply() reads stack_.back()
        // without checking for an empty stack.
        if (stack_.size() >= 2) stack_.pop_back();
        continue;
      }
      // Tested before statements, so a title with parentheses in it is still taken as a title.
      if (line.text.size() > 5 && line.text.substr(0, 6) == "title ") {
        diagram_.title = std::string(trim(line.text.substr(6)));
        continue;
      }
      if (std::optional<ParsedStatement> statement = parse_statement(line.text)) apply(*statement);
    }
    if (!header_seen) fail_parse(1, "Expected C4 diagram type declaration");
    // A member is not moved implicitly on return; the move leaves this parser spent, so it serves
    // one parse.
    return std::move(diagram_);
  }

 private:
  void apply(ParsedStatement& s) {
    // Missing trailing arguments read as empty strings, so short statements are accepted.
    auto arg = [&](std::size_t i) { return i < s.args.size() ? s.args[i] : std::string(); };
    for (const ShapeStatement& shape : kShapes) {
      if (shape.name != s.name) continue;
      C4Shape out;
      out.alias = arg(0);
      out.shape_type = std::string(shape.shape_type);
      out.label = arg(1);
      out.techn = shape.has_techn ? arg(2) : std::string();
      // Container(a, "Web", "Go", "Serves") takes "Serves" from index 3, while System(a, "Bank",
      // "Core") takes "Core" from index 2.
      out.descr = arg(shape.has_techn ? 3 : 2);
      out.parent_boundary = stack_.back();
      diagram_.shapes.push_back(std::move(out));
      return;
    }
    if (is_one_of(kRels, s.name) || is_one_of(kBiRels, s.name)) {
      // Direction suffixes are not kept: Rel_U and Rel_Back are both stored as "rel".
      diagram_.rels.push_back(
          {is_one_of(kRels, s.name) ? "rel" : "birel", arg(0), arg(1), arg(2), arg(3)});
      return;
    }
    if (is_one_of(kBoundaries, s.name)) {
      // The parent is read before this boundary's own alias is pushed, otherwise it would become
      // its own parent. The statement itself opens the boundary; a line holding just "{" has no
      // parenthesis and is skipped.
      diagram_.boundaries.push_back({arg(0), arg(1), arg(2), stack_.back(), 0, 0, 0, 0});
      stack_.push_back(arg(0));
    }
  }

  C4Diagram diagram_;
  // Aliases of the open boundaries, innermost last, starting from the "global" one that parse()
  // adds.
  std::vector<std::string> stack_{"global"};
};

}  // namespace

C4Diagram parse_c4_diagram(std::string_view text) { return C4Parser().parse(text); }

}  // namespace orvex::diagram::c4_diagram

/*
 * Turns Mermaid source into a DiagramKind or a refusal, with two constant tables and no other
 * state. validate_source runs the checks on the whole text, then hands over to detect_kind, which
 * looks up the first word of the line that first_significant_line finds.
 */
#include "visuals/diagram_kind.h"

#include <array>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/text.h"
#include "diagram/front_matter.h"
#include "diagram/source_text.h"

namespace orvex::visuals::mermaid {
namespace {

// Indexed by the enum's numeric value, so the order must follow DiagramKind's declaration: Er is 4
// and picks "er".
constexpr std::array<std::string_view, 21> kKindTexts = {
    "flowchart", "sequence", "class",  "state",       "er",      "c4",       "sankey",
    "gantt",     "git",      "mindmap", "pie",        "timeline", "journey", "kanban",
    "requirement", "xychart", "quadrant", "block",    "packet",  "radar",    "info"};

using K = DiagramKind;
// Matched as whole words, not prefixes, which is why "stateDiagram-v2" needs a row beside
// "stateDiagram".
constexpr std::array<std::pair<std::string_view, DiagramKind>, 27> kKeywords = {{
    {"graph", K::Flowchart},
    {"flowchart", K::Flowchart},
    {"sequenceDiagram", K::Sequence},
    {"classDiagram", K::Class},
    {"stateDiagram", K::State},
    {"stateDiagram-v2", K::State},
    {"erDiagram", K::Er},
    {"C4Context", K::C4},
    {"C4Container", K::C4},
    {"C4Component", K::C4},
    {"C4Dynamic", K::C4},
    {"C4Deployment", K::C4},
    {"sankey-beta", K::Sankey},
    {"gantt", K::Gantt},
    {"gitGraph", K::Git},
    {"mindmap", K::Mindmap},
    {"pie", K::Pie},
    {"timeline", K::Timeline},
    {"journey", K::Journey},
    {"kanban", K::Kanban},
    {"requirementDiagram", K::Requirement},
    {"xychart-beta", K::Xychart},
    {"quadrantChart", K::Quadrant},
    {"block-beta", K::Block},
    {"packet-beta", K::Packet},
    {"radar-beta", K::Radar},
    {"info", K::Info},
}};

}  // namespace

// at() throws std::out_of_range for a value outside the table instead of reading past its end.
std::string_view diagram_kind_text(DiagramKind kind) { return kKindTexts.at(static_cast<size_t>(kind)); }

std::optional<std::string_view> first_significant_line(std::string_view source) {
  // The renderer's own reading: the keyword is looked for after the front matter block.
  return diagram::first_content_line(diagram::front_matter_body(source));
}

DiagramKind detect_kind(std::string_view source) {
  std::optional<std::string_view> line = first_significant_line(source);
  if (!line) throw Error("mermaid source is empty");
  // front() relies on the line holding at least one word, as a significant line does. "graph TD"
  // gives "graph", and "pie:" becomes "pie" below.
  std::string_view word = split_white_space(*line).front();
  while (!word.empty() && (word.back() == ':' || word.back() == ';')) word.remove_suffix(1);
  for (const auto& [keyword, kind] : kKeywords) {
    if (equals_ignore_ascii_case(word, keyword)) return kind;
  }
  throw Error("unrecognized or unsupported Mermaid diagram prefix '" + std::string(word) + "'");
}

DiagramKind validate_source(std::string_view source) {
  // Tested first so that the scans below run over a bounded text; exactly 65536 bytes still pass.
  if (source.size() > kMaxSourceBytes) {
    throw Error("mermaid source exceeds 65536 bytes (got " + std::to_string(source.size()) + ")");
  }
  if (source.find('\0') != std::string_view::npos || !is_valid_utf8(source)) {
    throw Error("mermaid source must be UTF-8 without NUL");
  }
  // Source holding just comments gets past this test and is refused by detect_kind with the same
  // message.
  if (is_blank(source)) throw Error("mermaid source is empty");
  return detect_kind(source);
}

}  // namespace orvex::visuals::mermaid

// Mermaid source as the visual registry accepts it: the kind of diagram a source draws, read
// from its first significant line, and the check that refuses bad source before anything is
// stored or drawn (too large, NUL bytes or broken UTF-8, empty, an unknown diagram keyword).
// Pure and thread-safe; failures throw orvex::Error with a plain message.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvex::visuals::mermaid {

/// Largest accepted source, in bytes.
inline constexpr std::size_t kMaxSourceBytes = 65536;

/// The kind of a Mermaid source, kept as "diagramKind" in visual metadata and render events.
enum class DiagramKind {
  Flowchart,
  Sequence,
  Class,
  State,
  Er,
  C4,
  Sankey,
  Gantt,
  Git,
  Mindmap,
  Pie,
  Timeline,
  Journey,
  Kanban,
  Requirement,
  Xychart,
  Quadrant,
  Block,
  Packet,
  Radar,
  Info,
};

/// "flowchart", "sequence", "class", "state", "er", "c4", "sankey", "gantt", "git", "mindmap",
/// "pie", "timeline", "journey", "kanban", "requirement", "xychart", "quadrant", "block",
/// "packet", "radar" or "info".
std::string_view diagram_kind_text(DiagramKind kind);

/// The line the diagram renderer reads the keyword from: after the front matter block (when the
/// source begins with one), the first line that, trimmed of white space, is neither empty nor a
/// "%%" comment or directive; nullopt when none.
std::optional<std::string_view> first_significant_line(std::string_view source);

/// The kind named by the first word of the first significant line, trailing ":" and ";"
/// removed, compared with the keywords ignoring ASCII case. Throws "mermaid source is empty" or
/// "unrecognized or unsupported Mermaid diagram prefix '{word}'".
DiagramKind detect_kind(std::string_view source);

/// Checks, in order: at most kMaxSourceBytes ("mermaid source exceeds 65536 bytes (got {n})"),
/// well-formed UTF-8 without NUL ("mermaid source must be UTF-8 without NUL"), not blank
/// ("mermaid source is empty"), then detect_kind. Returns the kind.
DiagramKind validate_source(std::string_view source);

}  // namespace orvex::visuals::mermaid

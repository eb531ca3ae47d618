// The one error of the diagram renderer. Every parser and renderer reports failure as an
// orvex::Error whose link carries a MermaidError, so callers can show the fixed display text or
// inspect the kind and line with error.find<MermaidError>().
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace orvex::diagram {

struct MermaidError {
  enum class Kind {
    Parse,               ///< "Parse error at line {line}: {text}"
    InvalidDirection,    ///< "Invalid graph direction: {text}"
    InvalidNodeShape,    ///< "Invalid node shape: {text}"
    DotGeneration,       ///< "DOT generation error: {text}"
    SvgRendering,        ///< "SVG rendering error: {text}"
    UnsupportedDiagram,  ///< "Unsupported diagram type: {text}"
    Configuration,       ///< "Configuration error: {text}": a front matter setting no drawing can use
  };

  Kind kind = Kind::Parse;
  std::size_t line = 0;  ///< 1-based line within the diagram body; only for Parse
  std::string text;      ///< the message, or the offending token / keyword

  static MermaidError parse(std::size_t line, std::string message);
  static MermaidError invalid_direction(std::string token);
  static MermaidError invalid_node_shape(std::string text);
  static MermaidError dot_generation(std::string text);
  static MermaidError svg_rendering(std::string text);
  static MermaidError unsupported_diagram(std::string keyword);
  static MermaidError configuration(std::string text);

  /// The fixed display text of the kind with the payload filled in.
  std::string display() const;

  /// An orvex::Error whose only link is this value, with display() as its message. Throw it.
  Error error() const;

  friend bool operator==(const MermaidError&, const MermaidError&) = default;
};

}  // namespace orvex::diagram

/*
 * Each factory pairs a kind with its payload, display() turns that pair into one line of text, and
 * error() hands both value and text to Error::typed.
 */
#include "diagram/mermaid_error.h"

#include <fmt/format.h>

namespace orvex::diagram {

// The braces fill the aggregate by position, so they must follow the field order kind, line, text
// in the header.
MermaidError MermaidError::parse(std::size_t line, std::string message) {
  return {Kind::Parse, line, std::move(message)};
}
MermaidError MermaidError::invalid_direction(std::string token) {
  return {Kind::InvalidDirection, 0, std::move(token)};
}
MermaidError MermaidError::invalid_node_shape(std::string text) {
  return {Kind::InvalidNodeShape, 0, std::move(text)};
}
MermaidError MermaidError::dot_generation(std::string text) {
  return {Kind::DotGeneration, 0, std::move(text)};
}
MermaidError MermaidError::svg_rendering(std::string text) {
  return {Kind::SvgRendering, 0, std::move(text)};
}
MermaidError MermaidError::unsupported_diagram(std::string keyword) {
  return {Kind::UnsupportedDiagram, 0, std::move(keyword)};
}
MermaidError MermaidError::configuration(std::string text) {
  return {Kind::Configuration, 0, std::move(text)};
}

std::string MermaidError::display() const {
  switch (kind) {
    case Kind::Parse: return fmt::format("Parse error at line {}: {}", line, text);
    case Kind::InvalidDirection: return "Invalid graph direction: " + text;
    case Kind::InvalidNodeShape: return "Invalid node shape: " + text;
    case Kind::DotGeneration: return "DOT generation error: " + text;
    case Kind::SvgRendering: return "SVG rendering error: " + text;
    case Kind::UnsupportedDiagram: return "Unsupported diagram type: " + text;
    case Kind::Configuration: return "Configuration error: " + text;
  }
  // Reached only when kind holds a value that no case names; the bare text is then the message.
  return text;
}

Error MermaidError::error() const { return Error::typed(*this, display()); }

}  // namespace orvex::diagram

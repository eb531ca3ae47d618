// Draws a systems scene as one self-contained SVG document: exactly what the scene places, with
// no layout, no text measuring and no fonts loaded. A dynamic scene is drawn as its poster
// frame, the state at posterTimeMs after the timeline's changes up to that moment. Groups come
// first, then the edges' lines, the nodes, the edges' labels above them and the notes on top. The
// same text and flag always give the same bytes. The visual registry calls render_svg on a blocking worker
// and files the result as renditions under kSystemsRendererVersion.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::artifacts::systems {

/// The largest SVG document a render may produce.
inline constexpr std::size_t kMaxSvgBytes = 2097152;

struct RenderedSystems {
  /// One line of UTF-8.
  std::string svg;
  /// The canvas size rounded up to whole pixels.
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
};

/// Validates (scene_validation.h) and draws the scene. Throws the gate's error unchanged, or
/// "systems SVG exceeds 2097152 bytes".
RenderedSystems render_svg(std::string_view text, bool dynamic);

/// A coordinate or size: an integer when within 0.000001 of its integer part, else three
/// decimals without trailing zeros ("12", "12.5", "0.123", "-0").
std::string n(double value);
/// Escapes &, <, >, " and ' as XML entities.
std::string escape(std::string_view text);
/// <text x=".." y=".." text-anchor="{anchor}" fill="{fill}">{escaped text}</text>
std::string text_at(double x, double y, std::string_view text, std::string_view anchor, std::string_view fill);
/// The stroke colour of a style: line for none, "solid" and "dashed"; accent for "accent";
/// fixed status colours for the rest; line for anything unknown.
std::string style_color(const std::optional<std::string>& style, std::string_view line, std::string_view accent);

}  // namespace orvex::artifacts::systems

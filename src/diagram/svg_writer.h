// The flowchart and state SVG writer: a laid-out diagram into one self-contained SVG document.
// It draws the page, shared definitions, subgraph frames, edges (smoothed or straight, with
// arrowheads), nodes by shape, subgraph titles and edge labels (pushed apart where they overlap),
// with the theme's colours and the configuration's font settings. It never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "diagram/front_matter.h"
#include "diagram/layout_model.h"
#include "diagram/svg_text.h"
#include "diagram/theme.h"

namespace orvex::diagram {

std::string render_with_config(const LayoutResult& layout, const MermaidTheme& theme,
                               const RenderConfig& config);

/// render_with_config with an empty configuration.
std::string render(const LayoutResult& layout, const MermaidTheme& theme);

/// The escape of flowchart and state text: escape_xml with the apostrophe as "&#39;".
std::string escape_xml(std::string_view text);

/// Softens right-angle corners of a polyline before smoothing: each corner with legs longer than
/// 5 becomes three points around it.
std::vector<Point> fix_corners(const std::vector<Point>& points);

/// Path data of the polyline as a uniform cubic B-spline ("M", "L" and "C" commands, one
/// decimal). With `straight_end`, the last that many units of the last segment (at most four
/// fifths of it) are drawn straight, the curve meeting them along their line: an arrowhead at the
/// end then lies along its line.
std::string basis_path(const std::vector<Point>& points, double straight_end = 0);

}  // namespace orvex::diagram

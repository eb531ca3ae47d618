// The "info" diagram: a fixed small document that shows the renderer's version text in the
// colours of the chosen theme. The renderer entry calls it for the keyword "info".
#pragma once

#include <string>
#include <string_view>

#include "diagram/theme.h"

namespace orvex::diagram::info_diagram {

/// The info document for `text`, whose diagram keyword must be exactly "info" (anything after it
/// is ignored). Throws a MermaidError parse error at line 1 otherwise.
std::string render_info_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::info_diagram

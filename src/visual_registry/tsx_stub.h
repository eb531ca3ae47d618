// The TSX module that saving a visual stores when the caller gives none: a small page module that
// exports the visual's id, template, title and bindings and renders the template's shell with
// them. Pure; thread-safe.
#pragma once

#include <string>

#include "visuals/visual_record.h"

namespace orvex::visual_registry {

/// The default module of `visual`: a header comment naming it, the four exports and a lazily
/// loaded shell. Values in the header comment are written so that they cannot end the comment
/// or break its lines ("*/" as "*\/", line breaks as \n and \r); the exports are JSON literals.
std::string default_tsx_stub(const visuals::VisualRecord& visual);

}  // namespace orvex::visual_registry

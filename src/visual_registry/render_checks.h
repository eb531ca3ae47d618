// The registry's own checks around a diagram render: the last look at an SVG before it is stored
// and shown, and the refusal of a live stream bound to a diagram (a diagram is drawn once, so a
// stream slot would never be seen). Pure functions; thread-safe; failures throw orvex::Error.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::visual_registry {

/// Accepts UTF-8 text that, after leading white space, begins with "<svg" (or with "<?xml" and
/// holds "<svg"), and that carries no "<script", no href="http and no "file:" reference,
/// compared ignoring ASCII case. A reference is looked for in the markup: inside tags (attribute
/// values included), comments, CDATA sections and style elements, not in the text a diagram
/// shows, so a label that reads "profile: admin" is drawn. Throws "rendition is not UTF-8" (as
/// context), "rendition is not svg" or "rendition svg failed safety checks".
void validate_svg_bytes(std::string_view bytes);

/// Throws "diagram.mermaid.v1 must not bind slot stream" when `bindings` has an array "slots"
/// holding an object whose "slot" is the text "stream". Any other shape passes.
void refuse_mermaid_stream_slot(const nlohmann::json& bindings);

}  // namespace orvex::visual_registry

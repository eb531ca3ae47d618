// The life state of a visual and the renderer that draws it: two closed enumerations that every
// visual record and revision carries. Each value has one spelling, used alike in the JSON of
// the page and the loopback server, in the exported type description and in the registry's
// text columns. Reading a stored column is lenient (unknown text reads as the first value);
// decoding JSON from outside is strict (unknown text is refused). Plain values; thread-safe.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::visuals {

enum class VisualStatus { Draft, Live, Saved, Failed, Archived };

enum class RendererKind { Template, Tsx, Html, Mermaid, Systems, SystemsDynamic };

/// "draft", "live", "saved", "failed" or "archived".
std::string_view visual_status_text(VisualStatus status);
/// "template", "tsx", "html", "mermaid", "systems" or "systems-dynamic".
std::string_view renderer_kind_text(RendererKind kind);

/// The status spelled exactly `text` (case-sensitive, untrimmed); anything else, "draft" and
/// the empty text included, is Draft. For stored columns; never fails.
VisualStatus parse_visual_status(std::string_view text);
/// The same for renderer kinds; anything unknown is Template.
RendererKind parse_renderer_kind(std::string_view text);

/// Strict JSON readers: the exact spelling, or {"spelling": null}.
const json::EnumSpec<VisualStatus>& visual_status_spec();
const json::EnumSpec<RendererKind>& renderer_kind_spec();

void to_json(nlohmann::json& j, VisualStatus status);
void to_json(nlohmann::ordered_json& j, VisualStatus status);
void from_json(const nlohmann::json& j, VisualStatus& status);
void to_json(nlohmann::json& j, RendererKind kind);
void to_json(nlohmann::ordered_json& j, RendererKind kind);
void from_json(const nlohmann::json& j, RendererKind& kind);

/// Describes `VisualStatus` and `RendererKind` for the page: the unions of their spellings.
void describe_visual_status(contract::CommandRegistry& registry);

}  // namespace orvex::visuals

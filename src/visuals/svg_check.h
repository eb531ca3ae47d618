// Checks of the SVG that the diagram renderer produced, before anyone displays it: it must be an
// SVG document, must carry no script, embedded HTML, event-handler attribute, javascript: URL,
// external reference or number that is not finite, and its pixel size is measured from its root
// element's width and height or its viewBox. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex::visuals::mermaid {

/// The size given to a drawing whose size cannot be read.
inline constexpr std::uint32_t kDefaultSvgWidth = 640;
inline constexpr std::uint32_t kDefaultSvgHeight = 480;

struct SvgSize {
  std::uint32_t width = kDefaultSvgWidth;
  std::uint32_t height = kDefaultSvgHeight;
  bool operator==(const SvgSize&) const = default;
};

/// Refuses what is not safe to show. After leading white space the text must begin with
/// "<svg", or with "<?xml" and hold "<svg" ("renderer produced non-svg output"). Anywhere in the
/// text, ignoring ASCII case, the first of "<script", "foreignobject", "xlink:href", href="http,
/// href='http, href="file:, href='file:, "url(http" and "@import" is refused as "generated svg
/// contains forbidden construct {construct}"; so is, inside a tag, an event-handler attribute
/// (named on...; the construct is the attribute's name) or an attribute value that reads as a
/// javascript: URL once character references, white space and controls are removed. An
/// attribute value that holds an infinity or a not-a-number ("inf", "infinity", "nan" in any
/// case, bare or with a unit) is refused as "generated svg contains a number that is not finite
/// in {attribute}", except in the attributes that hold names, colours or keywords (id, class,
/// fill, stroke, font-family, ...): nothing drawn from an overflow is stored or shown.
void validate_svg(std::string_view svg);

/// The drawing's size, read from the root element alone (the first <svg> tag; nothing inside it
/// counts, a stroke-width no more than a child's width): its width and height when both are
/// lengths in pixels (a number, perhaps with "px"); else, as where the root is "100%" wide, the
/// third and fourth numbers of its viewBox when it holds exactly four (separated by white space
/// or commas); else 640 x 480. Sizes are rounded up. Never fails.
SvgSize svg_dimensions(std::string_view svg);

/// The number after the first occurrence of `attribute` (for example "width="; "stroke-width="
/// also contains it), past any quote characters: the longest run of digits and dots, rounded up
/// and saturated to 32 bits; units are not read ("100%" gives 100). nullopt when the run is
/// empty or not a number.
std::optional<std::uint32_t> attr_number(std::string_view svg, std::string_view attribute);

}  // namespace orvex::visuals::mermaid

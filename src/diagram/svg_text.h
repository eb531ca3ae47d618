// Pieces of generated SVG text that every diagram kind writes the same way: the XML escape, the
// lines of a wrapped text and the namespace names. The kinds agree on the ampersand, the angle brackets and the double quote
// and differ only in how they write the apostrophe, so each one names the form its output uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex::diagram {

/// How the XML escape writes the apostrophe.
enum class Apostrophe { Named, Numeric, Kept };

/// `text` with "&", "<", ">" and the double quote replaced by "&amp;", "&lt;", "&gt;" and
/// "&quot;" (the ampersand first), and the apostrophe written as "&apos;", "&#39;" or left alone.
/// A control character other than tab, line feed and carriage return, which XML cannot hold,
/// becomes U+FFFD.
std::string escape_xml(std::string_view text, Apostrophe apostrophe);

/// The content of a text element drawn on `lines`, each escaped as escape_xml does: the one line
/// as it is, or each line in a tspan at `x`, every one after the first `dy` below the one before.
std::string stacked_lines(const std::vector<std::string>& lines, std::string_view x, std::string_view dy,
                          Apostrophe apostrophe);

/// The SVG and XLink namespace names.
inline constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
inline constexpr std::string_view kXlinkNamespace = "http://www.w3.org/1999/xlink";

}  // namespace orvex::diagram

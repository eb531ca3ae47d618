/*
 * Prepares raw text for use inside XML elements and quoted attributes, either as one escaped run
 * or as a stack of tspans.
 */
#include "diagram/svg_text.h"

namespace orvex::diagram {

std::string escape_xml(std::string_view text, Apostrophe apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input byte is replaced straight into the output in a single pass, so the ampersand of
    // an inserted reference is never escaped a second time.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        if (apostrophe == Apostrophe::Named) {
          out += "&apos;";
        } else if (apostrophe == Apostrophe::Numeric) {
          out += "&#39;";
        } else {
          out += c;
        }
        break;
      case '\t':
      case '\n':
      case '\r': out += c; break;
      default:
        // XML has no way to hold the other control characters, not even as references.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string stacked_lines(const std::vector<std::string>& lines, std::string_view x, std::string_view dy,
                          Apostrophe apostrophe) {
  // A single line gets no tspan, so `x` and `dy` go unused and the enclosing text element must
  // place it. An empty list skips the loop and yields an empty string.
  if (lines.size() == 1) return escape_xml(lines.front(), apostrophe);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += "<tspan x=\"";
    out += x;
    out += '"';
    if (i > 0) {
      out += " dy=\"";
      out += dy;
      out += '"';
    }
    out += '>' + escape_xml(lines[i], apostrophe) + "</tspan>";
  }
  return out;
}

}  // namespace orvex::diagram

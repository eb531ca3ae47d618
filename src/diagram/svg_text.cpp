#include "diagram/svg_text.h"

namespace orvex::diagram {

std::string escape_xml(std::string_view text, Apostrophe apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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

}  // namespace orvex::diagram

#include "visual_registry/render_checks.h"

#include <string>

#include "core/error.h"
#include "core/text.h"

namespace orvex::visual_registry {
namespace {

bool at(std::string_view text, std::size_t pos, std::string_view what) { return text.substr(pos, what.size()) == what; }

// The parts of a lower-cased SVG document that can hold a reference: tags with their attribute
// values, comments, CDATA sections and the contents of style elements, each followed by a line
// feed so that no word is made across two parts. Character data elsewhere (the visible text) is
// left out.
std::string markup_of(std::string_view text) {
  std::string out;
  bool in_style = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (at(text, i, "<!--") || at(text, i, "<![cdata[")) {
      const bool comment = at(text, i, "<!--");
      const std::size_t end = text.find(comment ? "-->" : "]]>", i);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end + 3;
      out.append(text.substr(i, stop - i)).push_back('\n');
      i = stop;
      continue;
    }
    if (text[i] != '<') {
      if (in_style) out.push_back(text[i]);
      ++i;
      continue;
    }
    // A tag: up to the first ">" outside a quoted attribute value.
    const std::size_t start = i;
    char quote = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        ++i;
        break;
      }
    }
    const std::string_view tag = text.substr(start, i - start);
    out.append(tag).push_back('\n');
    if (at(tag, 0, "<style") && !tag.ends_with("/>")) in_style = true;
    if (at(tag, 0, "</style")) in_style = false;
  }
  return out;
}

}  // namespace

void validate_svg_bytes(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) throw Error("bytes are not valid UTF-8").context("rendition is not UTF-8");
  const std::string_view text = trim_start(bytes);
  const bool svg = text.starts_with("<svg") || (text.starts_with("<?xml") && text.find("<svg") != std::string_view::npos);
  if (!svg) throw Error("rendition is not svg");
  const std::string lower = ascii_lower(bytes);
  if (lower.find("<script") != std::string::npos || lower.find("href=\"http") != std::string::npos ||
      markup_of(lower).find("file:") != std::string::npos) {
    throw Error("rendition svg failed safety checks");
  }
}

void refuse_mermaid_stream_slot(const nlohmann::json& bindings) {
  if (!bindings.is_object()) return;
  const auto slots = bindings.find("slots");
  if (slots == bindings.end() || !slots->is_array()) return;
  for (const nlohmann::json& slot : *slots) {
    if (!slot.is_object()) continue;
    const auto name = slot.find("slot");
    if (name != slot.end() && name->is_string() && name->get_ref<const std::string&>() == "stream") {
      throw Error("diagram.mermaid.v1 must not bind slot stream");
    }
  }
}

}  // namespace orvex::visual_registry

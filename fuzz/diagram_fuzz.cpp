// The diagram renderer, every kind with its front matter: it returns one well-formed SVG document
// (so no text of the diagram's own can break out of its place in the markup) or refuses with the
// renderer's own error, and it returns at all (libFuzzer's time and memory limits catch a render
// that never ends).
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "diagram/mermaid_error.h"
#include "diagram/render.h"
#include "fuzz_check.h"

namespace {

// The result is a view into the caller's text, so that text must outlive it. Input that is all
// blanks, or empty, gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// UTF-8 sequences are taken byte by byte: every byte from 0x80 up counts as a name character. The
// cast matters because plain char may be signed, and such a byte would then compare as negative.
bool name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool name_char(char c) {
  return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Why `xml` (one element and what it holds) is not well-formed, or "" when it is: tags nest and
// match, every attribute is quoted and appears once, and text and attribute values hold neither
// "<", nor "&" outside the five predefined references and character references, nor a control
// character that XML does not allow.
std::string malformed(std::string_view xml) {
  // Names of the elements still open, innermost last. They are views into `xml`, as are the
  // attribute names below.
  std::vector<std::string_view> open;
  // Stays true once the first element has started, which tells "before the root" from "after it"
  // when `open` is empty.
  bool root_seen = false;
  std::size_t i = 0;
  // Reads the name at `at`, or gives an empty view when none starts there; callers treat empty as
  // an error. `at` must not exceed xml.size(), or substr throws.
  auto name_at = [&](std::size_t at) {
    std::size_t end = at;
    if (end < xml.size() && name_start(xml[end])) {
      while (end < xml.size() && name_char(xml[end])) ++end;
    }
    return xml.substr(at, end - at);
  };
  // Checks the bytes from `from` up to but not including `to`, for both text runs and attribute
  // values. Returns the reason for refusal, or "" when they pass.
  auto text_ok = [&](std::size_t from, std::size_t to) -> std::string {
    for (std::size_t k = from; k < to; ++k) {
      const auto c = static_cast<unsigned char>(xml[k]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return "control character at " + std::to_string(k);
      // Only an attribute value can get here, since a text run is cut at the first "<".
      if (c == '<') return "raw < at " + std::to_string(k);
      if (c != '&') continue;
      const std::size_t semi = xml.find(';', k);
      // The search runs over the whole document, so a semicolon found past `to` belongs to later
      // markup and does not end this reference.
      if (semi == std::string_view::npos || semi > to) return "unterminated reference at " + std::to_string(k);
      const std::string_view ref = xml.substr(k + 1, semi - k - 1);
      static const std::set<std::string_view> named = {"amp", "lt", "gt", "quot", "apos"};
      bool ok = named.contains(ref);
      // For "&#x1F;" ref is "#x1F" and the digits are "1F", which pass as hex. "&#1F;" fails on
      // the F, and "&#x;" fails because no digits are left.
      if (!ok && ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char d) {
          return (d >= '0' && d <= '9') || (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F')));
        });
      }
      if (!ok) return "bad reference &" + std::string(ref) + "; at " + std::to_string(k);
      k = semi;
    }
    return "";
  };
  while (i < xml.size()) {
    const std::size_t lt = xml.find('<', i);
    const std::size_t text_end = lt == std::string_view::npos ? xml.size() : lt;
    // Blanks may surround the root element, but nothing else that is text may.
    if (open.empty() && trimmed(xml.substr(i, text_end - i)).size() > 0) return "text outside the root";
    if (std::string why = text_ok(i, text_end); !why.empty()) return why;
    if (lt == std::string_view::npos) break;
    i = lt;
    // Moves `i` just past the terminator, or leaves it in place and returns false when there is
    // none.
    auto skip_to = [&](std::string_view end) {
      const std::size_t at = xml.find(end, i);
      if (at == std::string_view::npos) return false;
      i = at + end.size();
      return true;
    };
    // Comments, character data and end tags also begin with "<", so they are tested before the
    // start tag. Markup inside the first two is skipped unread.
    if (xml.substr(i).starts_with("<!--")) {
      if (!skip_to("-->")) return "unterminated comment";
      continue;
    }
    if (xml.substr(i).starts_with("<![CDATA[")) {
      if (open.empty()) return "character data outside the root";
      if (!skip_to("]]>")) return "unterminated character data";
      continue;
    }
    if (xml.substr(i).starts_with("</")) {
      const std::string_view name = name_at(i + 2);
      std::size_t k = i + 2 + name.size();
      while (k < xml.size() && blank(xml[k])) ++k;
      if (name.empty() || k >= xml.size() || xml[k] != '>') return "bad end tag at " + std::to_string(i);
      if (open.empty() || open.back() != name) return "end tag </" + std::string(name) + "> does not match";
      open.pop_back();
      i = k + 1;
      continue;
    }
    const std::string_view name = name_at(i + 1);
    if (name.empty()) return "bad start tag at " + std::to_string(i);
    if (open.empty() && root_seen) return "a second root element";
    root_seen = true;
    std::size_t k = i + 1 + name.size();
    std::set<std::string_view> attributes;
    for (;;) {
      // Remembers where the last name or value ended, to tell whether a blank came before the next
      // attribute. In `<a x="1"y="2">` no blank follows the first value, so k still equals
      // `before` and the tag is refused. The closing ">" and "/>" are tested first because they
      // need no blank.
      const std::size_t before = k;
      while (k < xml.size() && blank(xml[k])) ++k;
      if (k >= xml.size()) return "unterminated tag <" + std::string(name);
      if (xml[k] == '>') {
        open.push_back(name);
        ++k;
        break;
      }
      // An element closed in its own tag is never pushed, so no end tag is expected for it.
      if (xml.substr(k).starts_with("/>")) {
        k += 2;
        break;
      }
      if (k == before) return "attributes not apart in <" + std::string(name);
      const std::string_view attribute = name_at(k);
      if (attribute.empty()) return "bad attribute in <" + std::string(name);
      if (!attributes.insert(attribute).second) return "attribute " + std::string(attribute) + " twice";
      k += attribute.size();
      while (k < xml.size() && blank(xml[k])) ++k;
      if (k >= xml.size() || xml[k] != '=') return "attribute " + std::string(attribute) + " without a value";
      ++k;
      while (k < xml.size() && blank(xml[k])) ++k;
      if (k >= xml.size() || (xml[k] != '"' && xml[k] != '\'')) return "unquoted " + std::string(attribute);
      // Only the quote that opened the value closes it, so the other kind may appear inside.
      const std::size_t close = xml.find(xml[k], k + 1);
      if (close == std::string_view::npos) return "unterminated value of " + std::string(attribute);
      if (std::string why = text_ok(k + 1, close); !why.empty()) return why + " in " + std::string(attribute);
      k = close + 1;
    }
    i = k;
  }
  // Reached when the input runs out; an empty document skips the loop and is refused for having no
  // root.
  if (!open.empty()) return "<" + std::string(open.back()) + "> is never closed";
  if (!root_seen) return "no root element";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  try {
    const std::string svg = orvex::diagram::render_mermaid_to_svg(source);
    // One document: an optional XML declaration, then the svg element and nothing after it.
    std::string_view body = trimmed(svg);
    if (body.starts_with("<?xml")) {
      const std::size_t end = body.find("?>");
      FUZZ_CHECK(end != std::string_view::npos, svg.substr(0, 80));
      // The declaration has to come off first: `malformed` finds no name after "<" in "<?xml" and
      // would call it a bad start tag.
      body = trimmed(body.substr(end + 2));
    }
    FUZZ_CHECK(body.starts_with("<svg"), svg.substr(0, 80));
    // The min keeps the subtraction from wrapping when the output is shorter than 80 bytes: 30
    // bytes give offset 0.
    FUZZ_CHECK(body.ends_with("</svg>"), svg.substr(svg.size() - std::min<std::size_t>(80, svg.size())));
    const std::string why = malformed(body);
    FUZZ_CHECK(why.empty(), why);
  } catch (const orvex::Error& e) {
    // A refusal must carry a MermaidError in its chain. An exception of a type unrelated to
    // orvex::Error is not caught here and leaves the function, which ends the run as a crash.
    FUZZ_CHECK(e.find<orvex::diagram::MermaidError>() != nullptr, e.chain());
  }
  return 0;
}

// The diagram renderer, every kind with its front matter: it returns one SVG document or refuses
// with the renderer's own error, and it returns at all (libFuzzer's time and memory limits catch
// a render that never ends).
#include <algorithm>
#include <string>

#include "core/error.h"
#include "diagram/mermaid_error.h"
#include "diagram/render.h"
#include "fuzz_check.h"

namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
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
      body = trimmed(body.substr(end + 2));
    }
    FUZZ_CHECK(body.starts_with("<svg"), svg.substr(0, 80));
    FUZZ_CHECK(body.ends_with("</svg>"), svg.substr(svg.size() - std::min<std::size_t>(80, svg.size())));
  } catch (const orvex::Error& e) {
    FUZZ_CHECK(e.find<orvex::diagram::MermaidError>() != nullptr, e.chain());
  }
  return 0;
}

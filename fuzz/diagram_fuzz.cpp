// The diagram renderer, every kind with its front matter: it returns one SVG document or refuses
// with the renderer's own error, and it returns at all (libFuzzer's time and memory limits catch
// a render that never ends).
#include <string>

#include "core/error.h"
#include "diagram/mermaid_error.h"
#include "diagram/render.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  try {
    std::string svg = orvex::diagram::render_mermaid_to_svg(source);
    FUZZ_CHECK(svg.rfind("<svg", 0) == 0, svg.substr(0, 80));
    FUZZ_CHECK(svg.size() >= 6 && svg.compare(svg.size() - 6, 6, "</svg>") == 0, svg.substr(svg.size() - std::min<size_t>(80, svg.size())));
  } catch (const orvex::Error& e) {
    FUZZ_CHECK(e.find<orvex::diagram::MermaidError>() != nullptr, e.chain());
  }
  return 0;
}

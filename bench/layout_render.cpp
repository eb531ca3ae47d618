// Draws one Mermaid file to standard output: the diagram renderer as a whole process of its own,
// with nothing but what drawing needs linked in, so that bench/layout_vs_dot.sh times it against
// `dot -Tsvg` on equal terms.
//
//   orvex_layout_render FILE
// A drawing the renderer refuses (a parse error, a size past its limits) is answered as the
// render child answers it: its message on standard error and exit status 1.
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "core/error.h"
#include "diagram/render.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvex_layout_render FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "orvex_layout_render: cannot read " << argv[1] << "\n";
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string svg;
  try {
    svg = orvex::diagram::render_mermaid_to_svg(text);
  } catch (...) {
    std::cerr << "orvex_layout_render: " << orvex::to_error(std::current_exception()).chain() << "\n";
    return 1;
  }
  std::cout << svg;
  return std::cout.good() ? 0 : 1;
}

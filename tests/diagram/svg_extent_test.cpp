// The view of a written drawing grows to hold everything it draws, and a drawing it already holds
// is left as it was, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagram/render.h"
#include "diagram/svg_extent.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

// Checks fit_view_to_drawing by exact string comparison, first on drawings that must come back
// unchanged, then on ones whose view must grow. The last test goes through render_mermaid_to_svg
// instead, so it covers what the renderer returns rather than the fitting function alone. There no
// expected document is written out; the check is that texts_outside_view reports nothing.
TEST(SvgExtent, AViewThatHoldsTheDrawingIsKept) {
  // The first rectangle ends exactly on the view's edges, so touching an edge must not count as
  // reaching past it.
  const std::vector<std::string> held = {
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 50\"><rect x=\"0\" y=\"0\" width=\"100\" "
      "height=\"50\" fill=\"#fff\"/><text x=\"50\" y=\"25\" font-size=\"10\" text-anchor=\"middle\">inside</text></svg>",
      // Nothing in defs or markers counts, nor a width in percent.
      "<svg viewBox=\"0 0 10 10\" width=\"100%\"><defs><marker id=\"m\"><path d=\"M0,0L90,90\"/></marker></defs>"
      "<rect width=\"100%\" height=\"100%\"/></svg>",
  };
  for (const std::string& svg : held) EXPECT_EQ(fit_view_to_drawing(svg), svg);
}

TEST(SvgExtent, TheViewGrowsToHoldWhatReachesPastIt) {
  struct Case {
    const char* name;
    std::string svg, expected;
  };
  // Growing to the left or top moves the view's origin and keeps the opposite edges. In the second
  // case the circle's centre lands at (-20, -10), so it reaches x -25 and y -15; the origin
  // becomes (-34, -24), and -34 + 134 = 100 and -24 + 74 = 50 leave the right and bottom edges in
  // place.
  const std::vector<Case> cases = {
      {"a text past the right edge: the view, the sizes and the background grow by as much",
       "<svg width=\"100\" height=\"60\" viewBox=\"0 0 100 50\" style=\"max-width: 100px;\"><rect x=\"0\" y=\"0\" "
       "width=\"100\" height=\"50\"/><text x=\"90\" y=\"20\" font-size=\"10\">a long text</text></svg>",
       "<svg width=\"159\" height=\"60\" viewBox=\"0 0 159 50\" style=\"max-width: 159px;\"><rect x=\"0\" y=\"0\" "
       "width=\"159\" height=\"50\"/><text x=\"90\" y=\"20\" font-size=\"10\">a long text</text></svg>"},
      {"a shape above and left of the view, through its group's translation",
       "<svg viewBox=\"0 0 100 50\"><g transform=\"translate(-20, 10)\"><circle cx=\"0\" cy=\"-20\" r=\"5\"/></g></svg>",
       "<svg viewBox=\"-34 -24 134 74\"><g transform=\"translate(-20, 10)\"><circle cx=\"0\" cy=\"-20\" r=\"5\"/></g></svg>"},
      {"a text turned upwards, with its font size from the stylesheet",
       "<svg viewBox=\"0 0 100 50\"><style>.t{font-size:10px;}</style><text class=\"t\" transform=\"translate(10, 40) "
       "rotate(-90)\" x=\"0\" y=\"0\" text-anchor=\"start\">turned upwards a long way</text></svg>",
       "<svg viewBox=\"0 -106 100 156\"><style>.t{font-size:10px;}</style><text class=\"t\" transform=\"translate(10, 40) "
       "rotate(-90)\" x=\"0\" y=\"0\" text-anchor=\"start\">turned upwards a long way</text></svg>"},
      {"a document sized by its width and height alone gains a view",
       "<svg width=\"50\" height=\"50\"><path d=\"M 10 10 L 70 10\"/></svg>",
       "<svg viewBox=\"0 0 78 50\" width=\"78\" height=\"50\"><path d=\"M 10 10 L 70 10\"/></svg>"},
  };
  for (const Case& c : cases) {
    const std::string fitted = fit_view_to_drawing(c.svg);
    EXPECT_EQ(fitted, c.expected) << c.name;
    // Measures the texts separately from the expected string, so a wrong expectation that still
    // cuts a text off fails here. Cases without text pass this line trivially.
    EXPECT_EQ(test::joined(test::texts_outside_view(fitted)), "") << c.name;
  }
}

TEST(SvgExtent, EveryKindBesideTheGraphsIsShownWhole) {
  // A legend taller than the pie, and a quadrant chart's title wider than its canvas.
  std::string pie = "pie title Pets\n";
  // Thirty entries, with values 10 to 39, make the legend long.
  for (int i = 0; i < 30; ++i) pie += "\"Pet number " + std::to_string(i) + "\" : " + std::to_string(10 + i) + "\n";
  const std::string quadrant =
      "quadrantChart\ntitle A title far longer than the five hundred units of the chart it names\nA: [0.5, 0.5]\n";
  for (const std::string& source : {pie, quadrant}) {
    EXPECT_EQ(test::joined(test::texts_outside_view(render_mermaid_to_svg(source))), "") << source;
  }
}

}  // namespace
}  // namespace orvex::diagram

// The checks on renderer output: an SVG root, no script, external reference or number that is not
// finite, and its size.
#include "visuals/svg_check.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/errors.h"

namespace orvex::visuals::mermaid {
namespace {

std::string check(const std::string& svg) {
  return test::error_message([&] { validate_svg(svg); });
}

TEST(SvgCheck, RefusesWhatIsNotSafeToShow) {
  const std::string refused = "generated svg contains forbidden construct ";
  struct Case {
    std::string svg;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"  \n<svg><rect/></svg>", test::kNoError},
      {"<?xml version=\"1.0\"?>\n<!-- c --><svg/>", test::kNoError},
      {"<?xml version=\"1.0\"?><html/>", "renderer produced non-svg output"},
      {"<svg", test::kNoError},
      {"<sv", "renderer produced non-svg output"},
      {"<html><svg/></html>", "renderer produced non-svg output"},
      {"<svg><SCRIPT>x</SCRIPT></svg>", refused + "<script"},
      {"<svg><foreignObject/></svg>", refused + "foreignobject"},
      {"<svg><use xlink:href=\"#a\"/></svg>", refused + "xlink:href"},
      {"<svg><a href=\"https://x\"/></svg>", refused + "href=\"http"},
      {"<svg><a href='HTTP://x'/></svg>", refused + "href='http"},
      {"<svg><a href=\"file:///etc\"/></svg>", refused + "href=\"file:"},
      {"<svg><rect style=\"fill:url(http://x)\"/></svg>", refused + "url(http"},
      {"<svg><style>@import 'x';</style></svg>", refused + "@import"},
      // In text a match counts too; the first construct in list order is reported.
      {"<svg><text>@import and <script</text></svg>", refused + "<script"},
      // Event handlers and javascript: URLs, however written, inside tags.
      {"<svg onload=\"alert(1)\"/>", refused + "onload"},
      {"<svg><g\n  ONCLICK = 'x'/></svg>", refused + "onclick"},
      {"<svg><a href=\"javascript:alert(1)\"/></svg>", refused + "javascript:"},
      {"<svg><a href=\" java\tscript&#58;x\"/></svg>", refused + "javascript:"},
      {"<svg><a href=\"&#x6A;avascript&colon;x\"/></svg>", refused + "javascript:"},
      {"<svg><a href=\"javascript&#0000058alert(1)\"/></svg>", refused + "javascript:"},
      {"<svg><a href=javascript:x></a></svg>", refused + "javascript:"},
      // Text that mentions them is not markup.
      {"<svg><text>onload=x javascript: tips</text><!-- <g onclick=x> --></svg>", test::kNoError},
      {"<svg><text font-family=\"one\" offset=\"1\">x</text></svg>", test::kNoError},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.svg), c.result) << c.svg;
}

// A number computed from an overflow is not drawn: an infinity or a not-a-number anywhere a
// number stands is refused, while the same letters in text, names and colours are not numbers.
TEST(SvgCheck, RefusesNumbersThatAreNotFinite) {
  const std::string refused = "generated svg contains a number that is not finite in ";
  struct Case {
    std::string svg;
    std::string result;
  };
  const std::vector<Case> cases = {
      {R"svg(<svg><path d="Minf,-inf Cinf,-inf 0,0 Z"/></svg>)svg", refused + "d"},
      {R"svg(<svg><path d="M1,2 LNaN,3"/></svg>)svg", refused + "d"},
      {R"svg(<svg><g transform="translate(0,NaN)"/></svg>)svg", refused + "transform"},
      {R"svg(<svg><rect x="1" y="-nan" width="3"/></svg>)svg", refused + "y"},
      {R"svg(<svg viewBox="0 0 Infinity 5"/>)svg", refused + "viewbox"},
      {R"svg(<svg><polygon points="1,2 INF,3"/></svg>)svg", refused + "points"},
      {R"svg(<svg><text style="font-size:nanpx">x</text></svg>)svg", refused + "style"},
      {R"svg(<svg><circle r='nan'/></svg>)svg", refused + "r"},
      // Words that merely hold the letters, and names, colours and text, pass.
      {R"svg(<svg><text id="nan" class="node inf" fill="nan" font-family="Infinity Sans">NaN inf</text></svg>)svg",
       test::kNoError},
      {R"svg(<svg><g transform="translate(1,2) rotate(3)" style="animation: spin 1s infinite"><rect x="1e308"/></g></svg>)svg",
       test::kNoError},
      {R"svg(<svg><rect data-state="nan" aria-label="inf" marker-end="url(#inf)"/></svg>)svg", test::kNoError},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.svg), c.result) << c.svg;
}

TEST(SvgCheck, MeasuresTheRootsSizeThenItsViewBox) {
  struct Case {
    std::string svg;
    SvgSize size;
  };
  const std::vector<Case> cases = {
      {R"(<svg width="84" height="166.2">)", {84, 167}},
      {R"(<?xml version="1.0"?><!-- <svg width="1" height="1"> --><svg width="20px" height='30'>)", {20, 30}},
      {R"(<svg viewBox="0 0 99.2 10">)", {100, 10}},
      {R"(<svg width="10" viewBox="0 0 7 8">)", {7, 8}},
      {R"(<svg viewBox="0,0,99,10">)", {99, 10}},
      {R"(<svg viewBox="0 0 10">)", {640, 480}},
      {R"(<svg viewBox="0 0 -5 +1e10">)", {0, 4294967295u}},
      {R"(<svg viewBox="0 x 0 5 6">)", {5, 6}},  // pieces that are not numbers are skipped
      {R"(<svg width="1.2.3" height="4">)", {640, 480}},
      {"<svg>", {640, 480}},
      // A root as wide as its pane is measured by its view box; nothing inside the root counts.
      {R"(<svg id="my-svg" width="100%" xmlns="http://www.w3.org/2000/svg" style="max-width: 3935px;" )"
       R"(viewBox="-8 -8 3935 8303"><rect x="0" y="0" width="100" height="24"/></svg>)",
       {3935, 8303}},
      {R"(<svg width="100%" height="495" viewBox="0 -25 700 470">)", {700, 470}},
      {R"(<svg width='100%' height="50px">)", {640, 480}},
      {R"(<svg><rect stroke-width="2"/> height="3">)", {640, 480}},
      {R"(<svg viewBox="0 0 5 6"><svg width="1000" height="1000" viewBox="0 0 1 1"/></svg>)", {5, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(svg_dimensions(c.svg), c.size) << c.svg;
  EXPECT_EQ(attr_number(R"(x width=".5")", "width="), 1u);
  EXPECT_EQ(attr_number(R"(x width=".")", "width="), std::nullopt);
  EXPECT_EQ(attr_number("x", "width="), std::nullopt);
}

}  // namespace
}  // namespace orvex::visuals::mermaid

#include <gtest/gtest.h>

#include <string>

#include "diagram/charts/sankey_diagram.h"
#include "diagram/render.h"
#include "test_util.h"

namespace orvex::diagram::sankey_diagram {
namespace {

using test::mermaid_error_of;

std::string render(const std::string& text) {
  return render_sankey_diagram_to_svg(text, MermaidTheme::light());
}

TEST(SankeyDiagram, ChainGolden) {
  // Depths 0, 1, 2 at x 0, 295, 590; ky = 400 / 10; every bar 400 high at y 0.
  const std::string expected =
      "<svg aria-roledescription=\"sankey\" role=\"graphics-document document\" viewBox=\"0 0 "
      "600 400\" style=\"max-width: 600px; background-color: #ffffff;\" "
      "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "width=\"100%\" id=\"my-svg\"><g/><rect x=\"0\" y=\"0\" width=\"600\" height=\"400\" "
      "fill=\"#ffffff\"/><defs>"
      "<linearGradient id=\"linearGradient-0\" gradientUnits=\"userSpaceOnUse\" x1=\"10\" "
      "x2=\"295\"><stop offset=\"0%\" stop-color=\"#4e79a7\"/><stop offset=\"100%\" "
      "stop-color=\"#f28e2c\"/></linearGradient>"
      "<linearGradient id=\"linearGradient-1\" gradientUnits=\"userSpaceOnUse\" x1=\"305\" "
      "x2=\"590\"><stop offset=\"0%\" stop-color=\"#f28e2c\"/><stop offset=\"100%\" "
      "stop-color=\"#e15759\"/></linearGradient></defs>"
      "<g class=\"nodes\">"
      "<g class=\"node\" id=\"node-1\" transform=\"translate(0,0)\" x=\"0\" y=\"0\"><rect "
      "height=\"400\" width=\"10\" fill=\"#4e79a7\"/></g>"
      "<g class=\"node\" id=\"node-2\" transform=\"translate(295,0)\" x=\"295\" y=\"0\"><rect "
      "height=\"400\" width=\"10\" fill=\"#f28e2c\"/></g>"
      "<g class=\"node\" id=\"node-3\" transform=\"translate(590,0)\" x=\"590\" y=\"0\"><rect "
      "height=\"400\" width=\"10\" fill=\"#e15759\"/></g></g>"
      "<g class=\"links\" fill=\"none\" stroke-opacity=\"0.5\">"
      "<g class=\"link\" style=\"mix-blend-mode: multiply;\"><path "
      "d=\"M10,200C152.5,200,152.5,200,295,200\" stroke=\"url(#linearGradient-0)\" "
      "stroke-width=\"400\"/></g>"
      "<g class=\"link\" style=\"mix-blend-mode: multiply;\"><path "
      "d=\"M305,200C447.5,200,447.5,200,590,200\" stroke=\"url(#linearGradient-1)\" "
      "stroke-width=\"400\"/></g></g>"
      // After the bands, each label on a box of the background: 8 a column and 2 around the text,
      // from 13 above the baseline to 6 below it (11 and 4 for the letters).
      "<g class=\"node-labels\" font-size=\"14\">"
      "<rect x=\"14\" y=\"187\" width=\"84\" height=\"19\" fill=\"#ffffff\" class=\"labelBkg\"/>"
      "<text x=\"16\" y=\"200\" dy=\"0em\" text-anchor=\"start\">a &amp; &#39;A&#39; 10</text>"
      "<rect x=\"309\" y=\"187\" width=\"36\" height=\"19\" fill=\"#ffffff\" class=\"labelBkg\"/>"
      "<text x=\"311\" y=\"200\" dy=\"0em\" text-anchor=\"start\">b 10</text>"
      "<rect x=\"550\" y=\"187\" width=\"36\" height=\"19\" fill=\"#ffffff\" class=\"labelBkg\"/>"
      "<text x=\"584\" y=\"200\" dy=\"0em\" text-anchor=\"end\">c 10</text></g></svg>";
  EXPECT_EQ(render_mermaid_to_svg("sankey-beta\n\n%% flows\na & 'A', b, 10\n b ,c,10.0\n"),
            expected);
}

TEST(SankeyDiagram, TwoSourcesIntoOne) {
  // ky = min((400 - 25) / 4, 400 / 4) = 93.75; b's band arrives below a's.
  std::string svg = render("sankey-beta\na,c,3\nb,c,1\n");
  EXPECT_NE(svg.find("<g class=\"node\" id=\"node-1\" transform=\"translate(0,0)\" x=\"0\" "
                     "y=\"0\"><rect height=\"281.25\""),
            std::string::npos);
  EXPECT_NE(svg.find("<g class=\"node\" id=\"node-3\" transform=\"translate(0,306.25)\" x=\"0\" "
                     "y=\"306.25\"><rect height=\"93.75\""),
            std::string::npos);
  EXPECT_NE(svg.find("<g class=\"node\" id=\"node-2\" transform=\"translate(590,12.5)\" "
                     "x=\"590\" y=\"12.5\"><rect height=\"375\""),
            std::string::npos);
  EXPECT_NE(svg.find("d=\"M10,140.625C300,140.625,300,153.125,590,153.125\" "
                     "stroke=\"url(#linearGradient-0)\" stroke-width=\"281.25\""),
            std::string::npos);
  EXPECT_NE(svg.find("d=\"M10,353.125C300,353.125,300,340.625,590,340.625\" "
                     "stroke=\"url(#linearGradient-1)\" stroke-width=\"93.75\""),
            std::string::npos);
  // Node order: by depth, then y: a, b (node-3), then c.
  EXPECT_LT(svg.find("id=\"node-1\""), svg.find("id=\"node-3\""));
  EXPECT_LT(svg.find("id=\"node-3\""), svg.find("id=\"node-2\""));
  EXPECT_NE(svg.find(">c 4</text>"), std::string::npos);
}

TEST(SankeyDiagram, DepthsValuesAndColours) {
  // A cycle stops after 2n passes: a at depth 7, b at 8, x = 7 * 590 / 8.
  std::string svg = render("sankey-beta\na,b,1\nb,a,2\n");
  EXPECT_NE(svg.find("transform=\"translate(516.25,"), std::string::npos);
  // A chain written from its end: depths still count from the source, and a skip link does not
  // shorten the longest path (d at depth 3 of 3).
  svg = render("sankey-beta\nc,d,1\nb,c,1\na,b,1\na,d,1\n");
  EXPECT_NE(svg.find("id=\"node-4\" transform=\"translate(0,"), std::string::npos);         // a
  EXPECT_NE(svg.find("id=\"node-3\" transform=\"translate(196.66666666666666,"),
            std::string::npos);                                                          // b
  EXPECT_NE(svg.find("id=\"node-1\" transform=\"translate(393.3333333333333,"),
            std::string::npos);                                                          // c
  EXPECT_NE(svg.find("id=\"node-2\" transform=\"translate(590,"), std::string::npos);       // d

  svg = render("sankey-beta\na,b,1\nb,a,2\n");
  // A node both source and target takes the larger flow.
  EXPECT_NE(svg.find(">a 2</text>"), std::string::npos);
  EXPECT_NE(svg.find(">b 2</text>"), std::string::npos);

  svg = render("sankey-beta\nx,y,2.5\nx,z,-3\n");
  EXPECT_NE(svg.find(">y 2.5</text>"), std::string::npos);
  EXPECT_NE(svg.find(">z 0</text>"), std::string::npos);  // in -3, out 0
  EXPECT_NE(svg.find(">x 0</text>"), std::string::npos);  // out -0.5, in 0

  // The eleventh node: first colour again (no wrap-around beyond), id node-11.
  std::string text = "sankey-beta\n";
  for (int i = 0; i < 10; ++i) text += "s,n" + std::to_string(i) + ",1\n";
  svg = render(text);
  EXPECT_NE(svg.find("<g class=\"node\" id=\"node-11\""), std::string::npos);
  std::size_t eleventh = svg.find("id=\"node-11\"");
  EXPECT_EQ(svg.find("fill=\"#4e79a7\"", eleventh), svg.find("fill=", eleventh));
  std::size_t tenth = svg.find("id=\"node-10\"");
  EXPECT_EQ(svg.find("fill=\"#ff9da7\"", tenth), svg.find("fill=", tenth));

  // Eighteen nodes in one column: the scale turns negative and the bars with it.
  text = "sankey-beta\n";
  for (int i = 0; i < 18; ++i) text += "s" + std::to_string(i) + ",t,1\n";
  svg = render(text);
  EXPECT_NE(svg.find("<rect height=\"-1.3888888888888888\""), std::string::npos);  // -25 / 18
}

TEST(SankeyDiagram, ParseErrors) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* message;
  } cases[] = {
      {"", 1, "Expected 'sankey-beta' declaration"},
      {"%%\n", 1, "Expected 'sankey-beta' declaration"},
      {"\nsankey\na,b,1", 2, "Expected 'sankey-beta' declaration"},
      {"sankey-beta\n", 1, "sankey diagram requires at least one link"},
      {"sankey-beta\n\"a,b\",c,1", 2, "Invalid sankey link: \"a,b\",c,1"},
      {"sankey-beta\na,b", 2, "Invalid sankey link: a,b"},
      {"sankey-beta\na,b, ten ", 2, "Invalid sankey value: ten"},
      {"sankey-beta\na,b,0x10", 2, "Invalid sankey value: 0x10"},
      {"sankey-beta\na,b,", 2, "Invalid sankey value: "},
      // Flows are finite numbers.
      {"sankey-beta\na,b,1\na,c,nan", 3, "Invalid sankey value: nan"},
      {"sankey-beta\na,b,-inf", 2, "Invalid sankey value: -inf"},
      {"sankey-beta\na,b,1e999", 2, "Invalid sankey value: 1e999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { render(c.text); }), MermaidError::parse(c.line, c.message))
        << c.text;
  }
}

}  // namespace
}  // namespace orvex::diagram::sankey_diagram

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "diagram/charts/sankey_diagram.h"
#include "diagram/number_format.h"
#include "diagram/render.h"
#include "drawing_check.h"
#include "svg_paint.h"
#include "svg_text_boxes.h"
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
}

// A column of more nodes than the canvas holds with their gaps: the drawing grows taller rather
// than thinning the bars to nothing (17 nodes gave bars 0 high, more a negative height), so every
// bar and band shows, inside the view and clear of the next bar in its column.
TEST(SankeyDiagram, EveryBarOfALongColumnShows) {
  const std::regex bar(R"re(<g class="node" id="[^"]*" transform="translate\(([-0-9.e]+),([-0-9.e]+)\)" x="[^"]*" y="[^"]*"><rect height="([-0-9.e]+)")re");
  const std::regex band(R"re(stroke-width="([-0-9.e]+)")re");
  const std::regex view(R"re(viewBox="0 0 [0-9.]+ ([0-9.]+)")re");
  for (int count : {16, 17, 18, 30}) {
    std::string text = "sankey-beta\n";
    for (int i = 0; i < count; ++i) text += "Source " + std::to_string(i) + ",Sink," + std::to_string(1 + i % 3) + "\n";
    const std::string svg = render(text);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, view)) << count;
    const double height = std::stod(m[1]);
    std::vector<std::pair<double, double>> column;  // the first column's bars: top, bottom
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar); it != std::sregex_iterator(); ++it) {
      const double x = std::stod((*it)[1]), y = std::stod((*it)[2]), h = std::stod((*it)[3]);
      EXPECT_GE(h, 4) << count;
      EXPECT_GE(y, 0) << count;
      EXPECT_LE(y + h, height) << count;
      if (x == 0) column.emplace_back(y, y + h);
    }
    ASSERT_EQ(column.size(), static_cast<std::size_t>(count));
    std::sort(column.begin(), column.end());
    for (std::size_t i = 1; i < column.size(); ++i) EXPECT_LT(column[i - 1].second, column[i].first) << count;
    int bands = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), band); it != std::sregex_iterator(); ++it, ++bands) {
      EXPECT_GE(std::stod((*it)[1]), 2) << count;  // a flow a third of the largest, no hairline
    }
    EXPECT_EQ(bands, count);
    EXPECT_TRUE(test::missing_texts(svg, {"Source 0 1", "Source " + std::to_string(count - 1) + " " + std::to_string(1 + (count - 1) % 3)}).empty()) << count;
  }
  // A column the canvas holds keeps the canvas's height.
  EXPECT_NE(render("sankey-beta\na,b,1\na,c,1\n").find("viewBox=\"0 0 600 400\""), std::string::npos);
}

// Flows as users write them: five columns whose last stands beside the labels of the one
// before, long names, a column of many small nodes, two columns only, and thin bars at the edges.
const std::vector<std::string>& crowded_sankeys() {
  static const std::vector<std::string> kDiagrams = {
      "sankey-beta\nPushes,Queue,100\nQueue,Runs,100\nRuns,Passed,72\nRuns,Failed,28\nPassed,Report,72\n"
      "Failed,Retry queue,20\nFailed,Report,8",
      "sankey-beta\nCommits,Build,100\nBuild,Tests,90\nBuild,Build errors,10\nTests,Passed,72\nTests,Failed,28\n"
      "Passed,Deployed,64\nPassed,Report,8\nFailed,Retry queue,20\nFailed,Report,8\nBuild errors,Report,10",
      "sankey-beta\nElectricity grid of the whole region,Residential consumers,300\n"
      "Electricity grid of the whole region,Industrial consumers of every kind,500\n"
      "Residential consumers,Heating and hot water,200\nResidential consumers,Lighting,100",
      "sankey-beta\nSource,A,1\nSource,B,1\nSource,C,1\nSource,D,1\nSource,E,1\nSource,F,1\nA,Sink,1\n"
      "B,Sink,1\nC,Sink,1\nD,Sink,1\nE,Sink,1\nF,Sink,1",
      "sankey-beta\nA node with a very long name indeed,Another node with a long name,10",
      // Nodes of one unit at the top and the bottom edge, in the last column and in one before it.
      "sankey-beta\nSupply,Reserve,1\nSupply,Homes,120\nSupply,Industry,180\nSupply,Export,1",
      "sankey-beta\nGrid,Spare,1\nGrid,Homes,200\nGrid,Tail,1\nSpare,Out,1\nHomes,Out,200\nTail,Out,1",
      // The first label passes the next column where it has no bar, and reaches the one after.
      "sankey-beta\nReview review approval session metric 0,Old profile billing new 1,46.01\n"
      "Old profile billing new 1,Release worker session 2,9.96\nOld profile billing new 1,And batch ledger 3,64.30\n"
      "Review review approval session metric 0,Ledger shipment reply 4,80.65\n"
      "Release worker session 2,Ledger shipment reply 4,8.40\n"
      "Ledger shipment reply 4,Session sensor release queue search worker 8,81.87\n"
      "Session sensor release queue search worker 8,Report über old release 10,15.59\n"
      "Report über old release 10,Draft review backup cache order schedule backup 13,73.22",
  };
  return kDiagrams;
}

TEST(SankeyDiagram, NoLabelLiesOnAnotherOrOnABar) {
  for (const std::string& text : crowded_sankeys()) {
    const std::string svg = render(text);
    // The renderer's measure: 8 a column at 14 px.
    const std::vector<test::TextBox> labels = test::text_boxes(svg, 8.0 / 14);
    std::string faults;
    for (const std::string& o : test::overlapping_texts(labels)) faults += "\n  " + o;
    const auto tags = test::svg_text_detail::tags(svg);
    for (const test::ShapeBox& bar : test::shape_boxes(svg)) {
      if (tags[bar.tag].attributes.count("x")) continue;  // the canvas and the labels' boxes
      for (const test::TextBox& label : labels) {
        if (test::boxes_overlap(label, bar)) faults += "\n  \"" + label.text + "\" on a bar";
      }
    }
    for (const std::string& o : test::texts_outside_view(svg, 0.5, 8.0 / 14)) faults += "\n  " + o;
    EXPECT_EQ(faults, "") << text;
  }
}

TEST(SankeyDiagram, ColumnsWidenOnlyWhereLabelsNeedTheRoom) {
  // The last column's labels stand beside the labels of the column before: that gap widens, the
  // others keep their even share, and the drawing grows by as much.
  const std::string svg = render(crowded_sankeys()[0]);
  for (const char* x : {"translate(0,", "translate(147.5,", "translate(295,", "translate(442.5,"}) {
    EXPECT_NE(svg.find(x), std::string::npos) << x;
  }
  const double last = test::view_box_of(svg).width - 10;
  EXPECT_GT(last, 590);
  EXPECT_NE(svg.find("translate(" + format_shortest(last) + ","), std::string::npos);
  EXPECT_NE(svg.find("<rect x=\"0\" y=\"0\" width=\"" + format_shortest(last + 10) + "\" height=\"400\""),
            std::string::npos);
}

// The colour a band's stroke leaves on the canvas: its colour blended into the background as its
// group's mix-blend-mode says, laid over it at the links' opacity of 0.5.
test::Rgba band_on(const test::Rgba& band, const test::Rgba& ground, const std::string& mode) {
  auto blend = [&](double c, double b) {
    if (mode == "multiply") return c * b;
    if (mode == "screen") return 1 - (1 - c) * (1 - b);
    return c;
  };
  return test::over({blend(band.r, ground.r), blend(band.g, ground.g), blend(band.b, ground.b), 1}, ground, 0.5);
}

// The least contrast with the background that any band's colour keeps.
double faintest_band(const std::string& svg, const std::string& background) {
  const test::Rgba ground = *test::svg_paint_detail::colour_value(background);
  const std::string key = "<g class=\"link\" style=\"mix-blend-mode: ";
  const std::size_t link = svg.find(key);
  EXPECT_NE(link, std::string::npos);
  const std::size_t from = link + key.size();
  const std::string mode = svg.substr(from, svg.find(';', from) - from);
  EXPECT_TRUE(mode == "multiply" || mode == "screen" || mode == "normal") << mode;
  double least = 21;
  for (std::size_t at = svg.find("stop-color=\""); at != std::string::npos; at = svg.find("stop-color=\"", at + 1)) {
    const std::string colour = svg.substr(at + 12, 7);
    least = std::min(least, test::contrast_ratio(band_on(*test::svg_paint_detail::colour_value(colour), ground, mode), ground));
  }
  return least;
}

TEST(SankeyDiagram, BandsShowOnADarkPageAsOnALightOne) {
  // Every colour of the palette, on the application's pages and the preset themes' pages.
  std::string text = "sankey-beta\n";
  for (int i = 1; i < 10; ++i) text += "n0,n" + std::to_string(i) + ",1\n";
  const MermaidTheme light{"#ffffff", "#f8f9fc", "#6172f3", "#182230", "#667085", "#f9fafb", "#d0d5dd"};
  const MermaidTheme dark{"#101828", "#1d2939", "#8098f9", "#f9fafb", "#98a2b3", "#1d2939", "#475467"};
  const std::string on_light = render_sankey_diagram_to_svg(text, light);
  EXPECT_NE(on_light.find("mix-blend-mode: multiply;"), std::string::npos);
  const double light_least = faintest_band(on_light, light.background);
  EXPECT_GT(light_least, 1.2);
  for (const MermaidTheme& theme : {dark, MermaidTheme::dark()}) {
    const std::string svg = render_sankey_diagram_to_svg(text, theme);
    EXPECT_GE(faintest_band(svg, theme.background), light_least) << theme.background;
  }
}

// Bars whose column adds up past the largest number are still drawn, to their proportions.
TEST(SankeyDiagram, HugeFlowsInOneColumnAreDrawnWithFiniteNumbers) {
  const std::string svg = render("sankey-beta\na,b,1.5e308\nc,d,1e308");
  for (const char* word : {"inf", "nan", "NaN"}) EXPECT_EQ(svg.find(word), std::string::npos) << word;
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
      // So are the totals a bar is drawn from.
      {"sankey-beta\na,b,1e308\na,c,1e308", 3,
       "Invalid sankey value: 1e308 (the flows of a add up past the largest number)"},
      {"sankey-beta\na,c,1e308\nb,c,1e308", 3,
       "Invalid sankey value: 1e308 (the flows of c add up past the largest number)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { render(c.text); }), MermaidError::parse(c.line, c.message))
        << c.text;
  }
}

TEST(SankeyDiagram, ABandThatSkipsAColumnRunsBetweenItsBars) {
  // a to d skips the columns of b and c; the build's errors skip the column of the tests' results.
  const std::vector<std::string> sources = {
      "sankey-beta\na,b,1\nb,c,1\nc,d,1\na,d,1\n",
      "sankey-beta\nCommits,Build,100\nBuild,Tests,90\nBuild,Build errors,10\nTests,Passed,72\nTests,Failed,28\n"
      "Passed,Deployed,64\nPassed,Report,8\nFailed,Retry queue,20\nFailed,Report,8\nBuild errors,Report,10\n",
  };
  // The bands join the bars; the labels' boxes stand over the bands beside their bars.
  test::DrawingReading reading;
  reading.role = [](const test::DrawnShape& s) -> std::optional<test::Role> {
    if (s.name == "path" && !s.filled) return test::Role::Line;
    if (s.name == "rect" && s.has_class("label")) return test::Role::Ground;
    return std::nullopt;
  };
  for (const std::string& source : sources) {
    std::vector<std::string> faults;
    for (const test::DrawingFault& f : test::drawing_faults(render_mermaid_to_svg(source), reading)) faults.push_back(f.what);
    EXPECT_EQ(test::joined(faults), "") << source;
  }
  // The band from a crosses the columns of b and c level, through the room kept below their bars.
  const std::string svg = render_mermaid_to_svg(sources[0]);
  EXPECT_NE(svg.find("<path d=\"M10,"), std::string::npos) << svg;
  EXPECT_EQ(std::count(svg.begin(), svg.end(), 'L'), 2) << svg;
}

TEST(SankeyDiagram, ASumOfDecimalsIsLabelledAsWritten) {
  // 10.1 + 20.2 is 30.299999999999997 in binary arithmetic.
  const std::string svg = render_mermaid_to_svg("sankey-beta\na,c,10.1\nb,c,20.2\nc,d,0.1\n");
  EXPECT_NE(svg.find(">c 30.3</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">a 10.1</text>"), std::string::npos) << svg;
}

}  // namespace
}  // namespace orvex::diagram::sankey_diagram

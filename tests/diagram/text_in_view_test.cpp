// Every line of text of a drawing lies inside its view box, for every kind of diagram
// (every_kind.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagram/render.h"
#include "every_kind.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

// The boxes drawn behind the edge labels of flowcharts and state diagrams (white, grey outline).
std::vector<std::string> label_boxes_outside_view(const std::string& svg) {
  const test::ViewBox view = test::view_box_of(svg);
  std::vector<std::string> out;
  for (const auto& tag : test::svg_text_detail::tags(svg)) {
    if (tag.name != "rect" || !tag.attributes.count("stroke") || tag.attributes.at("stroke") != "#d0d5dd") continue;
    const double x = std::stod(tag.attributes.at("x")), y = std::stod(tag.attributes.at("y"));
    const double w = std::stod(tag.attributes.at("width")), h = std::stod(tag.attributes.at("height"));
    if (x < view.x || y < view.y || x + w > view.x + view.width || y + h > view.y + view.height) {
      out.push_back("label box at " + tag.attributes.at("x") + ", " + tag.attributes.at("y"));
    }
  }
  return out;
}

TEST(TextInView, EveryTextOfEveryKindLiesInsideTheViewBox) {
  for (const std::string& text : test::diagrams_of_every_kind()) {
    const std::string svg = render_mermaid_to_svg(text);
    ASSERT_FALSE(test::text_boxes(svg).empty()) << text;
    EXPECT_EQ(test::joined(test::texts_outside_view(svg)), "") << text;
    EXPECT_EQ(test::joined(label_boxes_outside_view(svg)), "") << text;
  }
}

TEST(TextInView, TheCheckFindsTextPastAnEdge) {
  // A group's translation, a class's anchor and a rotation all count.
  const std::string svg =
      "<svg viewBox=\"0 0 100 100\"><style>#my-svg .end{text-anchor:end;font-size:10px;}</style>"
      "<g transform=\"translate(50, 50)\"><text class=\"end\" x=\"-45\" y=\"0\">far left</text>"
      "<text x=\"0\" y=\"0\" font-size=\"10\">ok</text>"
      "<text transform=\"rotate(-90)\" x=\"0\" y=\"0\" font-size=\"10\">a long way upwards</text></g></svg>";
  const std::vector<std::string> outside = test::texts_outside_view(svg);
  ASSERT_EQ(outside.size(), 2u) << test::joined(outside);
  EXPECT_EQ(outside[0].substr(0, 10), "\"far left\"");
  EXPECT_EQ(outside[1].substr(0, 20), "\"a long way upwards\"");
}

}  // namespace
}  // namespace orvex::diagram

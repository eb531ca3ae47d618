/*
 * Pins the exact wording that six MermaidError factories give through display(), and checks that a
 * value turned into an Error by error() can be found in it again.
 */
#include "diagram/mermaid_error.h"

#include <gtest/gtest.h>

namespace orvex::diagram {
namespace {

TEST(MermaidError, DisplayTextsOfEveryKind) {
  EXPECT_EQ(MermaidError::parse(3, "Expected graph declaration").display(),
            "Parse error at line 3: Expected graph declaration");
  EXPECT_EQ(MermaidError::unsupported_diagram("flowchart-elk").display(),
            "Unsupported diagram type: flowchart-elk");
  EXPECT_EQ(MermaidError::invalid_direction("TR").display(), "Invalid graph direction: TR");
  EXPECT_EQ(MermaidError::invalid_node_shape("x").display(), "Invalid node shape: x");
  EXPECT_EQ(MermaidError::dot_generation("x").display(), "DOT generation error: x");
  EXPECT_EQ(MermaidError::svg_rendering("x").display(), "SVG rendering error: x");
}

TEST(MermaidError, TravelsAsTypedLinkOfTheErrorChain) {
  Error e = MermaidError::parse(7, "bad").error();
  EXPECT_STREQ(e.what(), "Parse error at line 7: bad");
  // The lookup goes by type, so kind, line and text can be read without parsing the message; the
  // ASSERT stops the test before a null pointer is dereferenced.
  const MermaidError* found = e.find<MermaidError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind, MermaidError::Kind::Parse);
  EXPECT_EQ(found->line, 7u);
  EXPECT_EQ(found->text, "bad");
}

}  // namespace
}  // namespace orvex::diagram

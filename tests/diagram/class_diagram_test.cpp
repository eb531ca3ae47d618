#include "diagram/structural/class_diagram.h"

#include <gtest/gtest.h>

#include "diagram/render.h"
#include "relation_lines.h"
#include "svg_edges.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::class_diagram {
namespace {

using test::mermaid_error_of;

std::optional<MermaidError> parse_error(const std::string& text) {
  return mermaid_error_of([&] { parse_class_diagram(text); });
}

std::string render(const std::string& text, const MermaidTheme& theme = MermaidTheme::light()) {
  return render_class_diagram_to_svg(text, theme);
}

// The document start every class diagram shares: root, style and the nine markers.
std::string head(const std::string& view_box, const std::string& text = "#333333",
                 const std::string& line = "#333333", const std::string& primary = "#ECECFF") {
  std::string m = "  <marker id=\"";
  auto marker = [&](const std::string& id, const std::string& cls, const std::string& ref_x,
                    bool start, const std::string& shape) {
    return "  <marker id=\"" + id + "\" class=\"marker " + cls + "\" refX=\"" + ref_x +
           "\" refY=\"7\" markerWidth=\"" + (start ? "190" : "20") + "\" markerHeight=\"" +
           (start ? "240" : "28") + "\" orient=\"auto\">" + shape + "</marker>\n";
  };
  auto path = [&](const std::string& d, const std::string& fill) {
    return "<path d=\"" + d + "\" fill=\"" + fill + "\" stroke=\"" + line + "\" stroke-width=\"1\"/>";
  };
  const std::string diamond = "M 18,7 L9,13 L1,7 L9,1 Z";
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"classDiagram\" viewBox=\"0 0 " + view_box +
         "\" role=\"graphics-document document\" aria-roledescription=\"class\" "
         "style=\"background-color: #ffffff;\">\n"
         "<style>\n"
         "svg { font-family: \"trebuchet ms\", verdana, arial, sans-serif; font-size: 16px; fill: " +
         text +
         "; }\n"
         ".classTitle { font-weight: bolder; font-size: 18px; }\n"
         ".classMember { font-size: 14px; }\n"
         ".classAnnotation { font-size: 14px; }\n"
         "</style>\n"
         "<defs>\n" +
         marker("extensionStart", "extension", "18", true, path("M 1,7 L18,13 V 1 Z", "transparent")) +
         marker("extensionEnd", "extension", "1", false, path("M 1,1 V 13 L18,7 Z", "transparent")) +
         marker("dependencyEnd", "dependency", "13", false, path("M 18,7 L9,13 L14,7 L9,1 Z", line)) +
         marker("dependencyStart", "dependency", "6", true, path("M 5,7 L9,13 L1,7 L9,1 Z", line)) +
         marker("compositionStart", "composition", "18", true, path(diamond, line)) +
         marker("compositionEnd", "composition", "1", false, path(diamond, line)) +
         marker("aggregationStart", "aggregation", "18", true, path(diamond, "transparent")) +
         marker("aggregationEnd", "aggregation", "1", false, path(diamond, "transparent")) +
         marker("lollipopStart", "lollipop", "13", true,
                "<circle cx=\"7\" cy=\"7\" r=\"6\" fill=\"" + primary + "\" stroke=\"" + line +
                    "\" stroke-width=\"1\"/>") +
         "</defs>\n";
}

TEST(ClassDiagram, ParseErrors) {
  struct Case {
    std::string text;
    MermaidError error;
  } cases[] = {
      {"classDiagram-v2\nA --> B", MermaidError::parse(1, "Expected 'classDiagram' declaration")},
      {"%% note\n\n  graph TD", MermaidError::parse(3, "Expected 'classDiagram' declaration")},
      {"classDiagram\ndirection XY", MermaidError::invalid_direction("XY")},
      {"classDiagram\n  class  {", MermaidError::parse(2, "Expected class name before '{'")},
      {"classDiagram\nclass A\n}", MermaidError::parse(3, "Unrecognized classDiagram line: }")},
      {"classDiagram\nA :", MermaidError::parse(2, "Unrecognized classDiagram line: A :")},
      {"classDiagram\nA<|--B", MermaidError::parse(2, "Unrecognized classDiagram line: A<|--B")},
      {"classDiagram\n<<interface>> A",
       MermaidError::parse(2, "Unrecognized classDiagram line: <<interface>> A")},
      {"classDiagram\nnote for A \"x\"",
       MermaidError::parse(2, "Unrecognized classDiagram line: note for A \"x\"")},
      {"classDiagram\nstyle A fill:#f9f",
       MermaidError::parse(2, "Unrecognized classDiagram line: style A fill:#f9f")},
      {"classDiagram\n\"1\" --> B", MermaidError::parse(2, "Unrecognized classDiagram line: \"1\" --> B")},
      {"classDiagram\nA --> B C", MermaidError::parse(2, "Unrecognized classDiagram line: A --> B C")},
      {"classDiagram\nA --> \"1\"", MermaidError::parse(2, "Unrecognized classDiagram line: A --> \"1\"")},
      {"classDiagram\nA x \"1\" --> B",
       MermaidError::parse(2, "Unrecognized classDiagram line: A x \"1\" --> B")},
      {"classDiagram\n-->", MermaidError::parse(2, "Unrecognized classDiagram line: -->")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(ClassDiagram, EmptyAndCommentOnlyTextsAreEmptyDiagrams) {
  for (const char* text : {"", "\n  \n%% only a comment\n"}) {
    ClassDiagram diagram = parse_class_diagram(text);
    EXPECT_TRUE(diagram.classes.empty());
    EXPECT_TRUE(diagram.relations.empty());
  }
}

TEST(ClassDiagram, ClassesMembersAndAnnotations) {
  ClassDiagram d = parse_class_diagram(
      "classDiagram\r\n"
      "direction lr\n"
      "class Shape {\n"
      "  <<abstract>>\n"
      "  %% a comment\n"
      "\n"
      "  +int sides\n"
      "  +area() double\n"
      "}\n"
      "class Shape {\n"
      "  -String name\n"
      "}\n"
      "class A {}\n"
      "class Spaced name\n"
      "Shape : +draw(Canvas c)\n"
      "Shape : +colour: rgb\n");
  EXPECT_EQ(d.direction, Direction::LeftToRight);
  ASSERT_EQ(d.classes.size(), 3u);
  const ClassInfo& shape = d.classes.at("Shape");
  EXPECT_EQ(shape.label, "Shape");
  EXPECT_EQ(shape.attributes, (std::vector<std::string>{"+int sides", "-String name", "+colour: rgb"}));
  EXPECT_EQ(shape.methods, (std::vector<std::string>{"+area() double", "+draw(Canvas c)"}));
  // The second block had no annotation line, so the first block's annotation is gone.
  EXPECT_EQ(shape.annotation, std::nullopt);
  EXPECT_TRUE(d.classes.contains("A {}"));
  EXPECT_TRUE(d.classes.contains("Spaced name"));
}

TEST(ClassDiagram, UnclosedBlockTakesEveryLaterLine) {
  ClassDiagram d = parse_class_diagram("classDiagram\nclass A {\n<<service>>\nB --> C\nrun()");
  ASSERT_EQ(d.classes.size(), 1u);
  EXPECT_EQ(d.classes.at("A").annotation, "<<service>>");
  EXPECT_EQ(d.classes.at("A").attributes, std::vector<std::string>{"B --> C"});
  EXPECT_EQ(d.classes.at("A").methods, std::vector<std::string>{"run()"});
  EXPECT_TRUE(d.relations.empty());
}

TEST(ClassDiagram, RelationsOperatorsCardinalitiesAndLabels) {
  struct Case {
    std::string line;
    ClassRelation relation;
  } cases[] = {
      {"A <|-- B", {"A", "B", std::nullopt, RelationKind::Extension, SymbolEnd::From}},
      {"A --|> B", {"A", "B", std::nullopt, RelationKind::Extension, SymbolEnd::To}},
      {"A *-- B", {"A", "B", std::nullopt, RelationKind::Composition, SymbolEnd::From}},
      {"A ..* B", {"A", "B", std::nullopt, RelationKind::Composition, SymbolEnd::To}},
      {"A o.. B", {"A", "B", std::nullopt, RelationKind::Aggregation, SymbolEnd::From}},
      {"A --o B", {"A", "B", std::nullopt, RelationKind::Aggregation, SymbolEnd::To}},
      {"A --> B", {"A", "B", std::nullopt, RelationKind::Association, SymbolEnd::To}},
      {"A <-- B", {"A", "B", std::nullopt, RelationKind::Association, SymbolEnd::From}},
      {"A <|.. B", {"A", "B", std::nullopt, RelationKind::Realization, SymbolEnd::From}},
      {"A ..> B", {"A", "B", std::nullopt, RelationKind::Dependency, SymbolEnd::To}},
      {"A <.. B", {"A", "B", std::nullopt, RelationKind::Dependency, SymbolEnd::From}},
      {"A -- B", {"A", "B", std::nullopt, RelationKind::Link, SymbolEnd::From}},
      {"A .. B", {"A", "B", std::nullopt, RelationKind::DashedLink, SymbolEnd::From}},
      {"A \"1\" --> \"*\" B : places", {"A", "B", "places", RelationKind::Association, SymbolEnd::To, "1", "*"}},
      {"A \"1\" --> B", {"A", "B", std::nullopt, RelationKind::Association, SymbolEnd::To, "1"}},
      {"A --> \"0..n\" B :  ", {"A", "B", std::nullopt, RelationKind::Association, SymbolEnd::To, std::nullopt, "0..n"}},
      {"A -- B : owns: many", {"A", "B", "owns: many", RelationKind::Link, SymbolEnd::From}},
      {"A \"\"1\"\" -- B", {"A", "B", std::nullopt, RelationKind::Link, SymbolEnd::From, "1"}},
      // Words between the class and the operator that are no cardinality are ignored.
      {"A x --> B", {"A", "B", std::nullopt, RelationKind::Association, SymbolEnd::To}},
      {"A x \"1\" y --> B : l", {"A", "B", "l", RelationKind::Association, SymbolEnd::To}},
  };
  for (const Case& c : cases) {
    ClassDiagram d = parse_class_diagram("classDiagram\n" + c.line);
    ASSERT_EQ(d.relations.size(), 1u) << c.line;
    EXPECT_EQ(d.relations[0], c.relation) << c.line;
    EXPECT_EQ(d.classes.size(), 2u) << c.line;  // undeclared classes are created
  }
}

TEST(ClassDiagram, BoxHeights) {
  ClassInfo plain{"A", {}, {}, std::nullopt};
  ClassInfo annotated{"A", {}, {}, "<<interface>>"};
  ClassInfo attribute{"A", {"x"}, {}, std::nullopt};
  ClassInfo both{"A", {"x"}, {"f()"}, std::nullopt};
  EXPECT_EQ(measure_class(plain).height, 90);
  EXPECT_EQ(measure_class(annotated).height, 114);
  EXPECT_EQ(measure_class(attribute).height, 153);
  EXPECT_EQ(measure_class(both).height, 150);

  ClassBox box = measure_class(ClassInfo{"Name", {"a", "b"}, {"f()"}, "<<x>>"});
  // Title 4 columns at 8 × 9/7 = 41.14..., annotation «x» 3 columns = 24: the title is widest.
  EXPECT_DOUBLE_EQ(box.width, 4 * 8 * 1.2857142857142858 + 24);
  EXPECT_EQ(box.height, 24 + 24 + (2 * 27 + 48) + 27 + 24);
  const double top = -box.height / 2;
  EXPECT_EQ(box.annotation_y, top + 24);
  EXPECT_EQ(box.title_y, top + 48);
  EXPECT_EQ(box.first_divider_y, top + 60);
  EXPECT_EQ(box.attributes_y, top + 84);
  EXPECT_EQ(box.second_divider_y, top + 60 + 54 + 24);
  EXPECT_EQ(box.methods_y, box.second_divider_y + 24);
  EXPECT_EQ(annotation_display("<<interface>>"), "\u00abinterface\u00bb");
  // A wide member sets the width: 10 ideographs are 20 columns.
  EXPECT_EQ(measure_class(ClassInfo{"A", {"\u4e00\u4e00\u4e00\u4e00\u4e00\u4e00\u4e00\u4e00\u4e00\u4e00"}, {},
                                    std::nullopt})
                .width,
            20 * 8 + 24);
}

TEST(ClassDiagram, DeclarationAloneIsAnEmptyCanvas) {
  EXPECT_EQ(render("%% c\n\nclassDiagram\n"), head("100 100") + "</svg>\n");
}

// Dog (90 high) sits above the label rank (24 high) and Animal (174 high); the rank separation
// of 50 is halved because of the label. Dog's centre y = 8 + 45 = 53; the label at
// 8 + 90 + 25 + 12 = 135; Animal at 8 + 90 + 25 + 24 + 25 + 87 = 259. Animal is the widest box
// (144), so x = 8 + 72 = 80 for all. The line leaves Dog's bottom (98) and ends at Animal's top
// (172), pulled back 17 for the triangle at Animal's end. The label "is a" is measured as drawn,
// 4 columns at 0.55 of 16 (36 in whole units), and stands on a box 4 wider on either side.
TEST(ClassDiagram, TwoClassesWithAnnotationMembersAndLabel) {
  const std::string text =
      "classDiagram\n"
      "class Animal {\n"
      "  <<interface>>\n"
      "  +String name\n"
      "  +eat(food) bool\n"
      "}\n"
      "Dog --|> Animal : is a\n";
  const std::string expected =
      head("160 354") +
      "<g class=\"node default\" id=\"classId-Animal\" transform=\"translate(80,259)\">\n"
      "  <rect x=\"-72\" y=\"-87\" width=\"144\" height=\"174\" fill=\"#ECECFF\" stroke=\"none\"/>\n"
      "  <rect x=\"-72\" y=\"-87\" width=\"144\" height=\"174\" fill=\"none\" stroke=\"#9370DB\" stroke-width=\"1\"/>\n"
      "  <text x=\"0\" y=\"-63\" text-anchor=\"middle\" dominant-baseline=\"central\" class=\"classAnnotation\" fill=\"#333333\">\u00abinterface\u00bb</text>\n"
      "  <text x=\"0\" y=\"-39\" text-anchor=\"middle\" dominant-baseline=\"central\" class=\"classTitle\" fill=\"#333333\">Animal</text>\n"
      "  <line x1=\"-72\" y1=\"-27\" x2=\"72\" y2=\"-27\" stroke=\"#9370DB\" stroke-width=\"1\"/>\n"
      "  <text x=\"-60\" y=\"-3\" text-anchor=\"start\" dominant-baseline=\"central\" class=\"classMember\" fill=\"#333333\">+String name</text>\n"
      "  <line x1=\"-72\" y1=\"24\" x2=\"72\" y2=\"24\" stroke=\"#9370DB\" stroke-width=\"1\"/>\n"
      "  <text x=\"-60\" y=\"48\" text-anchor=\"start\" dominant-baseline=\"central\" class=\"classMember\" fill=\"#333333\">+eat(food) bool</text>\n"
      "</g>\n"
      "<g class=\"node default\" id=\"classId-Dog\" transform=\"translate(80,53)\">\n"
      "  <rect x=\"-27.42857142857143\" y=\"-45\" width=\"54.85714285714286\" height=\"90\" fill=\"#ECECFF\" stroke=\"none\"/>\n"
      "  <rect x=\"-27.42857142857143\" y=\"-45\" width=\"54.85714285714286\" height=\"90\" fill=\"none\" stroke=\"#9370DB\" stroke-width=\"1\"/>\n"
      "  <text x=\"0\" y=\"-21\" text-anchor=\"middle\" dominant-baseline=\"central\" class=\"classTitle\" fill=\"#333333\">Dog</text>\n"
      "  <line x1=\"-27.42857142857143\" y1=\"-9\" x2=\"27.42857142857143\" y2=\"-9\" stroke=\"#9370DB\" stroke-width=\"1\"/>\n"
      "  <line x1=\"-27.42857142857143\" y1=\"21\" x2=\"27.42857142857143\" y2=\"21\" stroke=\"#9370DB\" stroke-width=\"1\"/>\n"
      "</g>\n"
      "<path d=\"M80.0,98.0L80.0,135.0L80.0,155.0\" class=\"relation\" stroke=\"#333333\" stroke-width=\"1\" fill=\"none\" marker-end=\"url(#extensionEnd)\"/>\n"
      "<rect x=\"58\" y=\"123\" width=\"44\" height=\"24\" fill=\"#ECECFF\" stroke=\"none\" class=\"labelBkg\"/>\n"
      "<text x=\"80\" y=\"135\" text-anchor=\"middle\" dominant-baseline=\"central\" fill=\"#333333\">is a</text>\n"
      "</svg>\n";
  EXPECT_EQ(render(text), expected);
  // The same text reaches this renderer through the renderer entry.
  EXPECT_EQ(render_mermaid_to_svg(text), expected);
}

// Account over Invoice, both 96 wide (7 columns at 8 x 9/7, plus 24) and 90 high, no label:
// every edge spans two ranks of half the rank separation, so Account is at (56, 53), the edge's
// middle point at (56, 98 + 25) and Invoice at (56, 123 + 25 + 45). The line runs from Account's
// bottom (98) to Invoice's top (148); the end that carries the operator's symbol is pulled in.
TEST(ClassDiagram, MarkerSideFollowsTheOperatorSymbol) {
  struct Case {
    std::string op;
    std::string path;
  } cases[] = {
      {"<|--", "M56.0,115.0L56.0,123.0L56.0,148.0\" class=\"relation\" stroke=\"#333333\" stroke-width=\"1\" fill=\"none\" marker-start=\"url(#extensionStart)\""},
      {"--|>", "M56.0,98.0L56.0,123.0L56.0,131.0\" class=\"relation\" stroke=\"#333333\" stroke-width=\"1\" fill=\"none\" marker-end=\"url(#extensionEnd)\""},
      {"-->", "M56.0,98.0L56.0,123.0L56.0,142.0\" class=\"relation\" stroke=\"#333333\" stroke-width=\"1\" fill=\"none\" marker-end=\"url(#dependencyEnd)\""},
      {"<--", "M56.0,104.0L56.0,123.0L56.0,148.0\" class=\"relation\" stroke=\"#333333\" stroke-width=\"1\" fill=\"none\" marker-start=\"url(#dependencyStart)\""},
      {"<|..", "M56.0,115.0L56.0,123.0L56.0,148.0\" class=\"relation\" stroke=\"#333333\" stroke-width=\"1\" fill=\"none\" stroke-dasharray=\"3\" marker-start=\"url(#extensionStart)\""},
      {"..*", "M56.0,98.0L56.0,123.0L56.0,131.0\" class=\"relation\" stroke=\"#333333\" stroke-width=\"1\" fill=\"none\" marker-end=\"url(#compositionEnd)\""},
      {"o--", "M56.0,115.0L56.0,123.0L56.0,148.0\" class=\"relation\" stroke=\"#333333\" stroke-width=\"1\" fill=\"none\" marker-start=\"url(#aggregationStart)\""},
      {"..", "M56.0,98.0L56.0,123.0L56.0,148.0\" class=\"relation\" stroke=\"#333333\" stroke-width=\"1\" fill=\"none\" stroke-dasharray=\"3\""},
  };
  for (const Case& c : cases) {
    const std::string svg = render("classDiagram\nAccount " + c.op + " Invoice");
    EXPECT_TRUE(svg.starts_with(head("112 246"))) << svg;
    EXPECT_NE(svg.find("<path d=\"" + c.path + "/>\n</svg>\n"), std::string::npos) << c.op << "\n" << svg;
    EXPECT_NE(svg.find("id=\"classId-Account\" transform=\"translate(56,53)\">\n  <rect x=\"-48\""),
              std::string::npos);
    EXPECT_NE(svg.find("id=\"classId-Invoice\" transform=\"translate(56,193)\""), std::string::npos);
  }
}

// Two relations between the same two classes get layout edges of their own: two routes that
// leave Account's bottom (98) and reach Invoice's top (the arrow pulled back 6) at places of
// their own, and two label places.
TEST(ClassDiagram, RepeatedRelationsGetRoutesAndLabelsOfTheirOwn) {
  const std::string svg = render("classDiagram\nAccount --> Invoice : x\nAccount --> Invoice : yy");
  std::vector<std::string> paths;
  std::vector<std::string> labels;
  for (std::size_t at = svg.find("\" class=\"relation\""); at != std::string::npos;
       at = svg.find("\" class=\"relation\"", at + 1)) {
    const std::size_t start = svg.rfind("d=\"", at) + 3;
    paths.push_back(svg.substr(start, at - start));
  }
  for (std::size_t at = svg.find("class=\"labelBkg\""); at != std::string::npos; at = svg.find("class=\"labelBkg\"", at + 1)) {
    labels.push_back(svg.substr(svg.rfind("<rect", at), at - svg.rfind("<rect", at)));
  }
  ASSERT_EQ(paths.size(), 2u) << svg;
  ASSERT_EQ(labels.size(), 2u) << svg;
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_NE(labels[0].substr(0, 16), labels[1].substr(0, 16));
  const std::size_t invoice = svg.find("id=\"classId-Invoice\" transform=\"translate(");
  ASSERT_NE(invoice, std::string::npos);
  const double invoice_top = std::stod(svg.substr(svg.find(',', invoice) + 1)) - 45;
  for (const std::string& path : paths) {
    EXPECT_NE(path.find(",98.0L"), std::string::npos) << path;
    EXPECT_NEAR(std::stod(path.substr(path.rfind(',') + 1)), invoice_top - 6, 0.5) << path;
  }
}

TEST(ClassDiagram, TextIsEscapedAndEmptyColoursFallBack) {
  MermaidTheme theme = MermaidTheme::dark();
  theme.primary_color = "";
  theme.text_color = "";
  theme.line_color = "";
  theme.primary_border_color = "";
  const std::string svg = render("classDiagram\nclass A {\n  <<it's>>\n  x & \"y\"\n}\nA : get() <T>", theme);
  EXPECT_NE(svg.find("id=\"classId-A\""), std::string::npos);
  EXPECT_NE(svg.find(">\u00abit&#39;s\u00bb</text>"), std::string::npos);
  EXPECT_NE(svg.find(">x &amp; &quot;y&quot;</text>"), std::string::npos);
  EXPECT_NE(svg.find(">get() &lt;T&gt;</text>"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#ECECFF\" stroke=\"none\"/>"), std::string::npos);
  EXPECT_NE(svg.find("stroke=\"#9370DB\" stroke-width=\"1\"/>"), std::string::npos);
  EXPECT_NE(svg.find("fill: #333; }"), std::string::npos);
  EXPECT_EQ(svg.find("#888888"), std::string::npos);  // nothing of the dark theme's line colour
}

// What the check of cardinalities finds in a drawing: lines of text on each other, and relation
// lines through a cardinality (but its own line, under a cardinality that stands on it). The renderer's measure: 8 a column, which is 8/14 of the font for
// the cardinalities and members (and 10.3/18 for the titles), a half for the 16 px relation
// labels (the texts without a class).
std::vector<std::string> cardinality_faults(const std::string& svg) {
  const auto tags = test::svg_text_detail::tags(svg);
  const std::vector<test::TextBox> narrow = test::text_boxes(svg, 0.5), wide = test::text_boxes(svg, 8.0 / 14);
  std::vector<test::TextBox> texts;
  for (std::size_t i = 0; i < wide.size(); ++i) texts.push_back(tags[wide[i].tag].attributes.count("class") ? wide[i] : narrow[i]);
  std::vector<std::string> faults = test::overlapping_texts(texts);
  std::vector<test::DrawnEdge> lines;
  for (const auto& tag : tags) {
    if (tag.name == "path" && tag.attributes.count("class") && tag.attributes.at("class") == "relation") {
      lines.push_back(test::svg_edges_detail::read_path(tag.attributes.at("d")));
    }
  }
  for (const test::TextBox& t : texts) {
    const auto& a = tags[t.tag].attributes;
    if (!a.count("class") || a.at("class") != "cardinality") continue;
    const test::DrawnBox box{t.left, t.top, t.right, t.bottom, t.text, {}, false};
    // A cardinality on a backdrop stands on its own line: the one nearest its middle.
    const bool on_backdrop = t.tag > 0 && tags[t.tag - 1].name == "rect" && tags[t.tag - 1].attributes.count("class") &&
                             tags[t.tag - 1].attributes.at("class") == "labelBkg";
    const test::Xy middle{(t.left + t.right) / 2, (t.top + t.bottom) / 2};
    const test::DrawnEdge* own = nullptr;
    for (const test::DrawnEdge& line : lines) {
      if (on_backdrop && (!own || test::distance_to_edge(line, middle) < test::distance_to_edge(*own, middle))) own = &line;
    }
    for (const test::DrawnEdge& line : lines) {
      if (&line != own && test::runs_through(box, line, 0.5)) faults.push_back("a line through \"" + t.text + "\": " + line.d);
    }
  }
  return faults;
}

TEST(ClassDiagram, CardinalitiesStandClearOfOtherTextsAndLines) {
  const char* diagrams[] = {
      // Two relations leave one side of a class side by side.
      "classDiagram\nclass User\nclass Session\nclass Permission\nUser \"1\" --> \"*\" Session : opens\n"
      "User \"1\" --> \"*\" Permission",
      // Three from one class, and wide cardinalities across a left-to-right drawing.
      "classDiagram\ndirection LR\nOrder \"1\" *-- \"1..*\" LineItem : contains\nOrder \"0..*\" --> \"1\" Customer : placed by\n"
      "Order \"1\" --> \"0..1\" Invoice",
      // A model of fifteen classes.
      "classDiagram\nclass Customer {\n  +String name\n  +email() String\n}\nCustomer \"1\" --> \"*\" Order : places\n"
      "Customer \"1\" --> \"*\" Address : lives at\nCustomer \"1\" --> \"1\" Account\nOrder \"1\" *-- \"1..*\" LineItem\n"
      "Order \"*\" --> \"1\" Shipment : ships in\nOrder \"1\" --> \"0..1\" Invoice\nLineItem \"*\" --> \"1\" Product\n"
      "Product \"*\" --> \"1\" Category\nProduct \"1\" --> \"*\" Review\nCustomer \"1\" --> \"*\" Review : writes\n"
      "Invoice \"1\" --> \"*\" Payment\nPayment <|-- CardPayment\nPayment <|-- BankTransfer\n"
      "Shipment \"*\" --> \"1\" Carrier\nAccount \"1\" --> \"*\" Payment : pays with",
  };
  for (const char* text : diagrams) {
    const std::string svg = render(text);
    EXPECT_EQ(test::joined(cardinality_faults(svg)), "") << text;
  }
}

// Relations between the same two classes whose cardinalities stand at one end, where their lines
// meet one side a marker's width apart (two "0..1" at Carrier's top; "0..1" and "0..*" at
// ProductManager's bottom): each cardinality stands on its own place.
TEST(ClassDiagram, CardinalitiesOfRelationsBetweenTheSameClassesKeepApart) {
  const char* diagrams[] = {
      "classDiagram\nclass Client8 {\n  <<interface>>\n  +double balance\n  -String id\n}\n"
      "class Carrier {\n  -double total\n  -Date items\n  +total() Money\n  +cancel(reason)\n}\n"
      "class CarrierView {\n  +load(id)\n  +refreshFromUpstreamSource(force) bool\n}\n"
      "Client8 ..> \"0..1\" Carrier : owns\nCarrier \"1..*\" o-- CarrierView\nCarrier ..> \"0..1\" Scene : works at\n"
      "Client8 \"0..*\" ..> \"0..1\" Carrier : depends on\nCarrierView \"0..*\" .. Carrier",
      "classDiagram\nclass ProductManager {\n  +placeOrder(Customer c) Order\n  +load(id)\n}\n"
      "class ShipmentRecord {\n  -double name\n  +refreshFromUpstreamSource(force) bool\n  +close()\n}\n"
      "ProductManager \"many\" <-- ProductItem : depends on\nProductManager \"1\" -- Request\n"
      "ProductManager \"0..1\" -- ShipmentRecord : notifies\nShipmentRecord ..> Prompt\n"
      "ShipmentRecord \"0..*\" *-- ProductItem : writes\nProductManager \"0..*\" .. ShipmentRecord",
  };
  for (const char* text : diagrams) EXPECT_EQ(test::joined(cardinality_faults(render(text))), "") << text;
}

// Whatever is drawn lies inside the view: a label wider than the boxes it joins, and labels of
// relations routed round the side of the drawing.
TEST(ClassDiagram, TheViewHoldsEveryBoxLineAndText) {
  const char* diagrams[] = {
      "classDiagram\nRequestLine \"*\" <-- AddressManager : is responsible for scheduling",
      "classDiagram\nPerson --> Company : works at\nPerson --> Car : drives\nCompany --> Car : owns\n"
      "Car --> Person : carries",
  };
  for (const char* text : diagrams) {
    const std::string svg = render(text);
    const test::ViewBox view = test::view_box_of(svg);
    const test::DrawnBox whole{view.x, view.y, view.x + view.width, view.y + view.height, "view", {}, false};
    EXPECT_EQ(test::joined(test::texts_outside_view(svg)), "") << text;
    for (const test::ShapeBox& shape : test::shape_boxes(svg)) {
      EXPECT_TRUE(test::box_inside(shape, whole)) << text << "\n  a " << shape.name << " at " << shape.left << ","
                                                  << shape.top << " to " << shape.right << "," << shape.bottom;
    }
    for (const test::DrawnEdge& line : test::read_relations(svg).lines) {
      for (const test::Xy& p : line.points) {
        EXPECT_TRUE(p.x >= view.x && p.y >= view.y && p.x <= view.x + view.width && p.y <= view.y + view.height)
            << text << "\n  " << line.d;
      }
    }
  }
}

// Lines that once ran together: two relations between one pair of classes on one track, ends
// spread along one side that turned towards their lanes at one depth, and the slants of a
// left-to-right drawing, one line's end on another's.
TEST(ClassDiagram, RelationLinesDoNotRunTogether) {
  const char* diagrams[] = {
      "classDiagram\nclass Scene2 {\n  +cancel(reason)\n  +placeOrder(Customer c) Order\n  +close()\n}\n"
      "Registry \"1\" <|-- Product\nProduct o-- Scene2\nProduct \"n\" o-- Registry : ships in\n",
      "classDiagram\nclass QueueItem {\n  -List~String~ name\n  -String createdAt\n  +placeOrder(Customer c) Order\n"
      "  +cancel(reason)\n}\nclass ProductService {\n  +bool balance\n  +placeOrder(Customer c) Order\n}\n"
      "ClientView6 ..> ProductLine : writes\nClientView6 \"*\" .. TemplateManager\nClientView6 \"1..*\" o-- QueueItem\n"
      "ProductLine \"0..1\" .. ProductService\nClientView6 \"*\" <-- \"1..*\" ProductLine : owns\n",
      "classDiagram\ndirection LR\nclass Seal {\n  -List~String~ retries\n  -List~String~ deadline\n  +bool id\n"
      "  +close()\n  +cancel(reason)\n}\nclass OrderRecord {\n  -UUID items\n  +Map~String, int~ email\n  +UUID owner\n"
      "  +double lastModifiedTimestamp\n  +save()\n  +refreshFromUpstreamSource(force) bool\n}\n"
      "UserLine --> \"1\" Seal\nSeal \"*\" o-- OrderRecord : is responsible for scheduling\nSeal --o UserLine : owns\n",
      "classDiagram\ndirection LR\nTemplateManager o-- Worker : uses\n"
      "TemplateManager \"1..*\" ..|> \"1..*\" PromptService : depends on\nWorker \"1\" o-- \"n\" CategoryView7\n"
      "PromptService .. \"0..*\" TokenHandler\nWorker ..> Request\nTemplateManager <|-- \"1..*\" TokenHandler : reads and writes\n"
      "CategoryView7 \"many\" ..> \"0..*\" Worker : reads and writes\nclass TemplateManager {\n  -List~String~ balance\n"
      "  +String createdAt\n  -UUID createdAt\n  +load(id)\n  +close()\n}\nclass CategoryView7 {\n  +load(id)\n}",
  };
  for (const char* text : diagrams) {
    const std::string svg = render(text);
    EXPECT_EQ(test::joined(test::merged_lines(test::read_relations(svg))), "") << text;
    EXPECT_EQ(test::joined(cardinality_faults(svg)), "") << text;
  }
}

// Several relations between the same classes, whose ends crowd one side of a narrow box: each
// multiplicity stands at its own end (nearer that end of its line, and its own class), so that
// none reads the wrong way round; and none on another or on a line but its own.
TEST(ClassDiagram, MultiplicitiesStandAtTheirOwnEnds) {
  const char* diagrams[] = {
      "classDiagram\nPerson \"1\" --> \"0..*\" Account : owns\nPerson \"0..*\" --> \"0..*\" Account : manages\n"
      "Person \"1\" --> \"1\" Address : lives at\nPerson \"0..*\" --> \"1\" Address : works at",
      "classDiagram\nOrder \"1\" --> \"0..*\" Invoice : bills\nOrder \"0..*\" --> \"1\" Invoice : settles\n"
      "Invoice \"1..*\" --> \"0..1\" Order : refers to\nOrder \"1\" -- \"1\" Invoice",
      "classDiagram\nclass Order {\n  +Date placed\n  +total() Money\n}\nCustomer \"1\" --> \"0..*\" Order : places\n"
      "Customer \"0..*\" --> \"0..*\" Order : watches\nOrder \"1\" *-- \"1..*\" LineItem : holds\n"
      "Order \"0..*\" --> \"1\" LineItem : discounts\nLineItem \"0..*\" --> \"1\" Product\n"
      "Order \"1\" --> \"0..1\" Payment : paid by\nOrder \"0..1\" --> \"1\" Payment : refunded by\n"
      "Customer \"1\" --> \"1..*\" Payment",
  };
  for (const char* text : diagrams) {
    const std::string svg = render(text);
    EXPECT_EQ(test::joined(test::class_end_text_faults(text, svg)), "") << text;
    EXPECT_EQ(test::joined(cardinality_faults(svg)), "") << text;
  }
}

}  // namespace
}  // namespace orvex::diagram::class_diagram

#include "diagram/structural/er_diagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagram/render.h"
#include "drawing_check.h"
#include "relation_lines.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::er_diagram {
namespace {

using test::mermaid_error_of;

std::string render(const std::string& text, const MermaidTheme& theme = MermaidTheme::light()) {
  return render_er_diagram_to_svg(text, theme);
}

std::string head(const std::string& width, const std::string& height) {
  const std::string l = "#333333";
  return "<svg aria-roledescription=\"er\" role=\"graphics-document document\" viewBox=\"0 0 " + width + " " +
         height + "\" style=\"max-width: " + width +
         "px; background-color: #ffffff;\" class=\"erDiagram\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
         "xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" id=\"my-svg\">"
         "<style>#my-svg {font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;fill:#333333;}"
         "#my-svg .entityBox {fill:#ECECFF;stroke:#9370DB;}#my-svg .relationshipLine {stroke:#333333;"
         "stroke-width:1;fill:none;}#my-svg .marker {fill:none !important;stroke:#333333 !important;"
         "stroke-width:1;}#my-svg .edgeLabel .label {fill:#9370DB;font-size:14px;}\n"
         "         #my-svg .label {font-family:\"trebuchet ms\",verdana,arial,sans-serif;color:#333333;}"
         "#my-svg .label text, #my-svg span {fill:#333333;color:#333333;}#my-svg .node rect, #my-svg .node "
         "circle, #my-svg .node ellipse, #my-svg .node polygon {fill:#ECECFF;stroke:#9370DB;stroke-width:1px;}"
         "#my-svg .divider {stroke:#9370DB;stroke-width:1;}</style>"
         "<defs>"
         "<marker id=\"my-svg_er-onlyOneStart\" class=\"marker onlyOne\" refX=\"0\" refY=\"9\" markerWidth=\"18\" markerHeight=\"18\" orient=\"auto\"><path d=\"M9,0 L9,18 M15,0 L15,18\" stroke=\"" + l + "\" fill=\"none\"/></marker>"
         "<marker id=\"my-svg_er-onlyOneEnd\" class=\"marker onlyOne\" refX=\"18\" refY=\"9\" markerWidth=\"18\" markerHeight=\"18\" orient=\"auto\"><path d=\"M3,0 L3,18 M9,0 L9,18\" stroke=\"" + l + "\" fill=\"none\"/></marker>"
         "<marker id=\"my-svg_er-zeroOrOneStart\" class=\"marker zeroOrOne\" refX=\"0\" refY=\"9\" markerWidth=\"30\" markerHeight=\"18\" orient=\"auto\"><circle fill=\"white\" cx=\"21\" cy=\"9\" r=\"6\" stroke=\"" + l + "\"/><path d=\"M9,0 L9,18\" stroke=\"" + l + "\" fill=\"none\"/></marker>"
         "<marker id=\"my-svg_er-zeroOrOneEnd\" class=\"marker zeroOrOne\" refX=\"30\" refY=\"9\" markerWidth=\"30\" markerHeight=\"18\" orient=\"auto\"><circle fill=\"white\" cx=\"9\" cy=\"9\" r=\"6\" stroke=\"" + l + "\"/><path d=\"M21,0 L21,18\" stroke=\"" + l + "\" fill=\"none\"/></marker>"
         "<marker id=\"my-svg_er-oneOrMoreStart\" class=\"marker oneOrMore\" refX=\"18\" refY=\"18\" markerWidth=\"45\" markerHeight=\"36\" orient=\"auto\"><path d=\"M0,18 Q 18,0 36,18 Q 18,36 0,18 M42,9 L42,27\" stroke=\"" + l + "\" fill=\"none\"/></marker>"
         "<marker id=\"my-svg_er-oneOrMoreEnd\" class=\"marker oneOrMore\" refX=\"27\" refY=\"18\" markerWidth=\"45\" markerHeight=\"36\" orient=\"auto\"><path d=\"M3,9 L3,27 M9,18 Q27,0 45,18 Q27,36 9,18\" stroke=\"" + l + "\" fill=\"none\"/></marker>"
         "<marker id=\"my-svg_er-zeroOrMoreStart\" class=\"marker zeroOrMore\" refX=\"18\" refY=\"18\" markerWidth=\"57\" markerHeight=\"36\" orient=\"auto\"><circle fill=\"white\" cx=\"48\" cy=\"18\" r=\"6\" stroke=\"" + l + "\"/><path d=\"M0,18 Q18,0 36,18 Q18,36 0,18\" stroke=\"" + l + "\" fill=\"none\"/></marker>"
         "<marker id=\"my-svg_er-zeroOrMoreEnd\" class=\"marker zeroOrMore\" refX=\"39\" refY=\"18\" markerWidth=\"57\" markerHeight=\"36\" orient=\"auto\"><circle fill=\"white\" cx=\"9\" cy=\"18\" r=\"6\" stroke=\"" + l + "\"/><path d=\"M21,18 Q39,0 57,18 Q39,36 21,18\" stroke=\"" + l + "\" fill=\"none\"/></marker>"
         "</defs><g><g class=\"edgePaths\">";
}

// A box without attributes, 100 by 52.75, with its name 5 above its centre.
std::string plain_entity(const std::string& name, const std::string& x, const std::string& y) {
  return "<g transform=\"translate(" + x + "," + y + ")\" id=\"entity-" + name +
         "\" class=\"node default\"><rect x=\"-50\" y=\"-26.375\" width=\"100\" height=\"52.75\" "
         "class=\"entityBox\" rx=\"0\" ry=\"0\"/><text x=\"0\" y=\"-5\" text-anchor=\"middle\" "
         "dominant-baseline=\"middle\" fill=\"#333333\" class=\"er entityLabel\">" +
         name + "</text></g>";
}

TEST(ErDiagram, ParseErrors) {
  struct Case {
    std::string text;
    MermaidError error;
  } cases[] = {
      {"%% c\n\ngraph TD", MermaidError::parse(3, "Expected 'erDiagram' declaration")},
      {"erDiagram\n  {", MermaidError::parse(2, "Expected entity name before '{'")},
      {"erDiagram\nA ||--x| B", MermaidError::parse(2, "Invalid cardinality: x|")},
      {"erDiagram\nA |x--x| B", MermaidError::parse(2, "Invalid cardinality: |x")},
      {"erDiagram\nA ||-o{ B", MermaidError::parse(2, "Unrecognized erDiagram line: A ||-o{ B")},
      {"erDiagram\nA ||--o|", MermaidError::parse(2, "Invalid erDiagram relationship: A ||--o|")},
      {"erDiagram\nA ||==o{ B : x--y", MermaidError::parse(2, "Invalid relationship spec: ||==o{")},
      {"erDiagram\ndirection LR", MermaidError::parse(2, "Unrecognized erDiagram line: direction LR")},
      {"erDiagram\n\nerDiagram", MermaidError::parse(3, "Unrecognized erDiagram line: erDiagram")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { parse_er_diagram(c.text); }), c.error) << c.text;
  }
}

TEST(ErDiagram, EntitiesAndRelationships) {
  ErDiagram d = parse_er_diagram(
      "erDiagram\n"
      "CUSTOMER {\n"
      "  string name PK \"the name\"\n"
      "  %% comment\n"
      "\n"
      "  int\n"
      "}\n"
      "}\n"
      "ORDER {\n  string id\n}\n"
      "ORDER {\n  date placed\n}\n"
      "A ||--o{ B {\n"
      "}\n"
      "A }|--|{ B\n"
      "A |{..}| C : \"many\" : more\n"
      "D |o--o| E extra words\n"
      "LATE {\n"
      "  x y\n"
      "  W ||--|| Q\n");
  std::vector<std::string> names;
  for (const auto& [name, entity] : d.entities) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A ||--o{ B", "B", "C", "CUSTOMER", "D", "E", "LATE", "ORDER"}));
  EXPECT_EQ(d.entities.at("CUSTOMER").attributes,
            (std::vector<Attribute>{{"string", "name PK \"the name\""}, {"int", ""}}));
  EXPECT_EQ(d.entities.at("ORDER").attributes, (std::vector<Attribute>{{"date", "placed"}}));
  // A block without its closing line takes every later line as an attribute.
  EXPECT_EQ(d.entities.at("LATE").attributes, (std::vector<Attribute>{{"x", "y"}, {"W", "||--|| Q"}}));
  EXPECT_TRUE(d.entities.at("C").attributes.empty());
  EXPECT_EQ(d.relationships,
            (std::vector<Relationship>{
                {"A", "B", "", false, Cardinality::OneOrMore, Cardinality::OneOrMore},
                {"A", "C", "\"many\" : more", true, Cardinality::OneOrMore, Cardinality::OneOrMore},
                {"D", "E", "", false, Cardinality::ZeroOrOne, Cardinality::ZeroOrOne},
            }));
}

TEST(ErDiagram, CardinalitiesAndColours) {
  struct Case {
    const char* mark;
    Cardinality cardinality;
  } cases[] = {{"|o", Cardinality::ZeroOrOne},  {"o|", Cardinality::ZeroOrOne},
               {"o{", Cardinality::ZeroOrMore}, {"}o", Cardinality::ZeroOrMore},
               {"|{", Cardinality::OneOrMore},  {"}|", Cardinality::OneOrMore},
               {"||", Cardinality::OnlyOne}};
  for (const Case& c : cases) EXPECT_EQ(parse_cardinality(c.mark, 1), c.cardinality) << c.mark;
  EXPECT_EQ(mermaid_error_of([] { parse_cardinality("{o", 7); }),
            MermaidError::parse(7, "Invalid cardinality: {o"));

  EXPECT_EQ(lighten_hex("#ECECFF", 0.25), "#F0F0FF");
  EXPECT_EQ(lighten_hex("#ffffde", 0), "#FFFFDE");
  EXPECT_EQ(lighten_hex("##1e1e1e", 0.08), "#303030");
  EXPECT_EQ(lighten_hex("#1e1e1e", 0.16), "#424242");
  EXPECT_EQ(lighten_hex("#fff", 0.5), "#fff");
  EXPECT_EQ(lighten_hex("zz00ffAB", 0.5), "#7F7FFF");  // an unreadable pair counts as 0
  EXPECT_EQ(lighten_hex("+f+f+f", 0), "#0F0F0F");
  EXPECT_EQ(lighten_hex("#\u00e9\u00e9\u00e9", 0.5), "#7F7F7F");  // not ASCII: no failure
}

TEST(ErDiagram, DeclarationAloneIsAnEmptyCanvas) {
  const std::string expected =
      head("16", "16") + "</g><g class=\"edgeLabels\"></g><g class=\"nodes\"></g></g></svg>";
  EXPECT_EQ(render("erDiagram"), expected);
  EXPECT_EQ(render("\n%% nothing\n"), expected);
  EXPECT_EQ(render_mermaid_to_svg("%% x\nerDiagram\n"), expected);
}

// CUSTOMER over the label rank (36.75 high) over ORDER, both boxes 100 by 52.75. The layout
// counts whole heights per rank (52, 36, 52) with the rank separation of 80 halved to 40:
// centres 26, 52 + 40 + 18 = 110 and 52 + 40 + 36 + 40 + 26 = 194, then moved by 8.375 so that
// CUSTOMER's top is at 8. The line runs from CUSTOMER's bottom (60.75) to ORDER's top (176). The
// label stands on a box of the background, its 6 columns of 8 with 4 on each side, 20 high.
TEST(ErDiagram, OneRelationship) {
  const std::string text = "erDiagram\n    CUSTOMER ||--o{ ORDER : places\n";
  const std::string expected =
      head("116", "236.75") +
      "<path class=\"edge-thickness-normal relationshipLine\" d=\"M58,60.75L58,118.375L58,176\" "
      "marker-start=\"url(#my-svg_er-onlyOneStart)\" marker-end=\"url(#my-svg_er-zeroOrMoreEnd)\" "
      "style=\"fill:none;\"/></g><g class=\"edgeLabels\"><g transform=\"translate(58, 118.375)\" "
      "class=\"edgeLabel\"><rect x=\"-28\" y=\"-10\" width=\"56\" height=\"20\" fill=\"#ffffff\" stroke=\"none\" "
      "class=\"labelBkg\"/><text x=\"0\" y=\"0\" text-anchor=\"middle\" dominant-baseline=\"middle\" "
      "fill=\"#333333\" style=\"font-size:14px\">places</text></g></g><g class=\"nodes\">" +
      plain_entity("CUSTOMER", "58", "34.375") + plain_entity("ORDER", "58", "202.375") + "</g></g></svg>";
  EXPECT_EQ(render(text), expected);
  EXPECT_EQ(render_mermaid_to_svg(text), expected);
}

// Without a label the middle rank is empty (height 0): ORDER at 52 + 40 + 40 + 26 = 158 + 8.375.
TEST(ErDiagram, DashedRelationshipWithoutLabel) {
  EXPECT_EQ(render("erDiagram\nCUSTOMER |o..|{ ORDER"),
            head("116", "200.75") +
                "<path class=\"edge-thickness-normal relationshipLine\" d=\"M58,60.75L58,100.375L58,140\" "
                "marker-start=\"url(#my-svg_er-zeroOrOneStart)\" marker-end=\"url(#my-svg_er-oneOrMoreEnd)\" "
                "style=\"fill:none;\" stroke-dasharray=\"8,8\"/></g><g class=\"edgeLabels\"></g><g class=\"nodes\">" +
                plain_entity("CUSTOMER", "58", "34.375") + plain_entity("ORDER", "58", "166.375") +
                "</g></g></svg>");
}

// Two rows, every column of text 0.55 of 16 px wide with 8 on either side: type column 6 columns
// (69 wide), name column 15 columns (148 wide), so 217 by 128.25.
TEST(ErDiagram, EntityWithAttributes) {
  const std::string row_text = "text-anchor=\"start\" dominant-baseline=\"middle\" fill=\"#333333\" class=\"er entityLabel\"";
  EXPECT_EQ(render("erDiagram\nCUSTOMER {\n  string name\n  int id PK \"the key\"\n}"),
            head("233", "144.25") + "</g><g class=\"edgeLabels\"></g><g class=\"nodes\">"
            "<g transform=\"translate(116.5,72.125)\" id=\"entity-CUSTOMER\" class=\"node default\">"
            "<rect x=\"-108.5\" y=\"-64.125\" width=\"217\" height=\"128.25\" class=\"entityBox\" rx=\"0\" ry=\"0\"/>"
            "<text x=\"0\" y=\"-42.75\" text-anchor=\"middle\" dominant-baseline=\"middle\" fill=\"#333333\" class=\"er entityLabel\">CUSTOMER</text>"
            "<line x1=\"-108.5\" y1=\"-21.375\" x2=\"108.5\" y2=\"-21.375\" class=\"divider\"/>"
            "<rect x=\"-108.5\" y=\"-21.375\" width=\"217\" height=\"42.75\" style=\"fill:#ffffff;stroke:#9370DB\" class=\"er attributeBoxOdd\"/>"
            "<text x=\"-100.5\" y=\"0\" " + row_text + ">string</text>"
            "<text x=\"-31.5\" y=\"0\" " + row_text + ">name</text>"
            "<rect x=\"-108.5\" y=\"21.375\" width=\"217\" height=\"42.75\" style=\"fill:#F0F0FF;stroke:#9370DB\" class=\"er attributeBoxEven\"/>"
            "<line x1=\"-108.5\" y1=\"21.375\" x2=\"108.5\" y2=\"21.375\" class=\"divider\" style=\"stroke-opacity:0.3\"/>"
            "<text x=\"-100.5\" y=\"42.75\" " + row_text + ">int</text>"
            "<text x=\"-31.5\" y=\"42.75\" " + row_text + ">id PK &quot;the key&quot;</text>"
            "<line x1=\"-39.5\" y1=\"-21.375\" x2=\"-39.5\" y2=\"64.125\" class=\"divider\"/>"
            "</g></g></g></svg>");
}

// Long attribute names, comments and relationship labels, as a shop's schema reads: no two lines
// of text on each other, each attribute's text inside its row and the view box holding every
// line, at the measure of the drawn text (0.55 of the font a column, capitals wider). A label
// written in quotes is drawn without them.
TEST(ErDiagram, LongNamesStayInsideTheirRows) {
  const char* diagrams[] = {
      "erDiagram\n"
      "CUSTOMER_ACCOUNT ||--o{ SALES_ORDER_HEADER : \"places orders through the web shop\"\n"
      "SALES_ORDER_HEADER ||--|{ SALES_ORDER_LINE_ITEM : \"contains one or more line items\"\n"
      "PRODUCT_CATALOGUE_ENTRY ||--o{ SALES_ORDER_LINE_ITEM : \"is ordered as\"\n"
      "CUSTOMER_ACCOUNT {\n"
      "  bigint customer_account_identifier PK \"surrogate key generated by sequence\"\n"
      "  varchar primary_email_address_for_login UK\n"
      "  timestamp registration_completed_at_utc\n}\n"
      "SALES_ORDER_LINE_ITEM {\n  bigint sales_order_identifier PK, FK\n"
      "  int line_number_within_the_order PK\n  decimal unit_price_at_time_of_order\n}\n"
      "PRODUCT_CATALOGUE_ENTRY {\n  bigint product_catalogue_identifier PK\n"
      "  text long_marketing_description_html\n}\n",
      // One entity, its rows of type and name only just past the old measure.
      "erDiagram\nWAREHOUSE_STOCK_LEVEL {\n  timestamp quantity_available_for_picking\n"
      "  int warehouse_location_code PK\n}\n",
      // Names in capitals, wider than their rows, one with no rows at all.
      "erDiagram\nEMPLOYEE_PERSONNEL_RECORD_WITH_HISTORY ||--o{ DEPARTMENT_COST_CENTRE_FOR_BUDGETS : \"funds\"\n"
      "EMPLOYEE_PERSONNEL_RECORD_WITH_HISTORY {\n  uuid id PK\n}\n",
  };
  for (const char* text : diagrams) {
    const std::string svg = render(text);
    const std::vector<test::TextBox> lines = test::text_boxes(svg);
    std::vector<std::string> faults = test::text_faults(svg, lines);
    // An attribute's type and name are drawn just after the rectangle of their row.
    const std::vector<test::ShapeBox> shapes = test::shape_boxes(svg);
    // Capitals are drawn wider: a name written in them is measured at 0.7 of the font a column.
    std::vector<test::TextBox> measured;
    const std::vector<test::TextBox> wide = test::text_boxes(svg, 0.7);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool capitals = lines[i].text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
      measured.push_back(capitals ? wide[i] : lines[i]);
    }
    for (const test::TextBox& line : measured) {
      const test::ShapeBox* row = test::shape_before(shapes, line);
      if (row != nullptr && !test::box_inside(line, *row)) faults.push_back("\"" + line.text + "\" outside its row");
    }
    EXPECT_EQ(test::joined(faults), "") << text;
    EXPECT_EQ(svg.find("&quot;places"), std::string::npos) << text;
  }
}

TEST(ErDiagram, RowFillsFollowTheBackground) {
  struct Case {
    std::string background;
    std::string primary;
    std::string odd;
    std::string even;
  } cases[] = {
      {"#ffffff", "#ECECFF", "#ffffff", "#F0F0FF"},
      {"#1e1e1e", "#2d2d2d", "#303030", "#424242"},
      {"#fff", "#ECECFF", "#ffffff", "#F0F0FF"},          // short: treated as light
      {"#0000zz", "#ECECFF", "#141414", "#282828"},       // unreadable blue counts as 255: dark
      {"#00zz00", "#ECECFF", "#ffffff", "#F0F0FF"},       // unreadable green counts as 255: light
  };
  for (const Case& c : cases) {
    MermaidTheme theme = MermaidTheme::light();
    theme.background = c.background;
    theme.primary_color = c.primary;
    const std::string svg = render("erDiagram\nE {\n  a b\n  c d\n}", theme);
    EXPECT_NE(svg.find("style=\"fill:" + c.odd + ";stroke:#9370DB\" class=\"er attributeBoxOdd\""), std::string::npos)
        << c.background;
    EXPECT_NE(svg.find("style=\"fill:" + c.even + ";stroke:#9370DB\" class=\"er attributeBoxEven\""), std::string::npos)
        << c.background;
  }
}

TEST(ErDiagram, NamesAndLabelsAreEscaped) {
  const std::string svg = render("erDiagram\nA&B ||--|| C'D : \"owns\" <x>");
  EXPECT_NE(svg.find("id=\"entity-A&amp;B\""), std::string::npos);
  EXPECT_NE(svg.find(">C&apos;D</text>"), std::string::npos);
  EXPECT_NE(svg.find(">&quot;owns&quot; &lt;x&gt;</text>"), std::string::npos);
  EXPECT_NE(svg.find("marker-start=\"url(#my-svg_er-onlyOneStart)\" marker-end=\"url(#my-svg_er-onlyOneEnd)\""),
            std::string::npos);
}

// Relationships that once ran together: two between CUSTOMER and ORDER, one each way, on one
// track beside the others leaving CUSTOMER's side, and ends spread along ITEM's and INVOICE's
// sides that turned towards their lanes on another line. No line runs along another or turns on
// it, and none runs through a box or a label.
TEST(ErDiagram, RelationshipLinesDoNotRunTogether) {
  const char* diagrams[] = {
      "erDiagram\nCUSTOMER ||--|| ORDER : owns\nCUSTOMER |o--|| ITEM : holds\nCUSTOMER ||--|| PRODUCT : places\n"
      "ORDER ||--|| CUSTOMER : contains",
      "erDiagram\nCUSTOMER }o--o{ ORDER : owns\nORDER ||--|{ ITEM : holds\nITEM ||--|| PRODUCT : bills\n"
      "ITEM ||--o{ INVOICE : places\nORDER |o--|| PAYMENT : holds\nPAYMENT |o--|| ADDRESS : owns\n"
      "ADDRESS }o--o{ INVOICE : ships\nADDRESS ||--|| PAYMENT : pays\nORDER ||--o{ INVOICE : contains",
  };
  for (const char* text : diagrams) {
    const std::string svg = render(text);
    EXPECT_EQ(test::joined(test::merged_lines(test::read_relations(svg))), "") << text;
    std::vector<std::string> faults;
    for (const test::DrawingFault& f : test::drawing_faults(svg)) {
      faults.push_back(std::string(test::fault_sort_name(f.sort)) + ": " + f.what);
    }
    EXPECT_EQ(test::joined(faults), "") << text;
  }
}

// The marks at a relationship's ends say its cardinalities: no other line runs through one. Once a
// line passing along a box turned, or ran, within the reach of the marks at that box's side.
TEST(ErDiagram, NoLineRunsThroughAnotherRelationshipsMark) {
  const char* diagrams[] = {
      "erDiagram\nE0 }|..|{ E1 : r1\nE1 ||--|| E2 : r2\nE0 }|..|{ E3 : r3\nE1 ||--o{ E3 : x1",
      "erDiagram\nE0 |o--|| E1 : r1\nE1 }|..|{ E2 : r2\nE1 }o--o{ E3 : r3\nE3 |o--|| E4 : r4\nE4 ||--o{ E5 : r5\n"
      "E5 ||--o{ E0 : x0\nE0 |o--|| E2 : x1\nE5 ||--o{ E4 : x2\nE2 |o--|| E4 : x3",
      // Four ends under SENSOR1: a neighbour's line turned across a mark measured only as far as
      // the first of its straight line's points.
      "erDiagram\nPAYMENT0 ||--o{ SENSOR1 : model\nSENSOR1 ||--|{ REPORT2 : retry\nSENSOR1 |o--|| SENSOR3 : timer\n"
      "SENSOR1 }|..|{ ACCOUNT4 : timer\nPAYMENT0 }|..|{ ACCOUNT5 : deploy\nREPORT2 |o--|| SESSION6 : new\n"
      "SENSOR1 |o--|| REVIEW7 : import\nPAYMENT0 ||--o{ TOKEN9 : old\nACCOUNT5 ||--o{ CACHE10 : customer\n"
      "PAYMENT0 ||--|| SCHEDULE11 : index\nPAYMENT0 ||--|| ACCOUNT5 : draft\n"
      "SENSOR1 {\n  string total3\n  string status2\n  string total1 PK\n}\n"
      "TOKEN9 {\n  string total4\n  string id3\n  string status2\n  string id1\n}",
      // A line along the foot of a box through a mark, the mark's own line's run beside it: it
      // moves further out, past that run.
      "erDiagram\nSCHEDULE0 }o--o{ WORKER1 : account\nWORKER1 |o--|| INVOICE2 : queue\n"
      "SCHEDULE0 }|..|{ SCHEDULE3 : retry\nWORKER1 ||--|| WORKER4 : café\nSCHEDULE0 ||--o{ REPORT5 : for\n"
      "SCHEDULE0 |o--|| TOKEN6 : index\nTOKEN6 ||--|| SENSOR7 : gateway\nWORKER1 ||--|| RELEASE9 : report\n"
      "SCHEDULE3 }|..|{ GATEWAY10 : export\nGATEWAY10 |o--|| TOKEN12 : stream\nRELEASE9 |o--|| REPORT14 : gateway\n"
      "RELEASE9 ||--o{ SCHEDULE15 : gateway\nSCHEDULE0 |o--|| RELEASE9 : façade\nTOKEN6 }o--o{ GATEWAY10 : stream\n"
      "SCHEDULE3 {\n  string id5\n}\nSENSOR7 {\n  string id4\n}",
  };
  for (const char* text : diagrams) {
    const std::string svg = render(text);
    EXPECT_EQ(test::joined(test::er_marks_crossed(svg)), "") << text;
    EXPECT_EQ(test::joined(test::merged_lines(test::read_relations(svg))), "") << text;
  }
}

}  // namespace
}  // namespace orvex::diagram::er_diagram

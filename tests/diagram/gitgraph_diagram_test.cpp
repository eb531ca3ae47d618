#include "diagram/charts/gitgraph_diagram.h"

#include <gtest/gtest.h>

#include "drawing_check.h"
#include "test_util.h"

namespace orvex::diagram::gitgraph_diagram {
namespace {

using test::mermaid_error_of;

bool contains(const std::string& svg, const std::string& part) {
  return svg.find(part) != std::string::npos;
}

std::string render(const std::string& text) {
  return render_gitgraph_diagram_to_svg(text, MermaidTheme::light());
}

std::string git_style(const MermaidTheme& theme) {
  const char* colours[8][2] = {
      {"hsl(240, 100%, 46.2745098039%)", "#ffffff"}, {"hsl(60, 100%, 43.5294117647%)", "black"},
      {"hsl(80, 100%, 46.2745098039%)", "black"},    {"hsl(210, 100%, 46.2745098039%)", "#ffffff"},
      {"hsl(180, 100%, 46.2745098039%)", "black"},   {"hsl(150, 100%, 46.2745098039%)", "black"},
      {"hsl(300, 100%, 46.2745098039%)", "black"},   {"hsl(0, 100%, 46.2745098039%)", "black"},
  };
  std::string out =
      "#my-svg{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;"
      "fill:" +
      theme.text_color +
      ";}"
      "#my-svg .commit-id,#my-svg .commit-msg,#my-svg .branch-label{fill:lightgrey;"
      "color:lightgrey;font-family:'trebuchet ms',verdana,arial,sans-serif;"
      "font-family:var(--mermaid-font-family);}";
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    std::string c = colours[i][0];
    out += "#my-svg .branch-label" + n + "{fill:" + colours[i][1] + ";}";
    out += "#my-svg .commit" + n + "{stroke:" + c + ";fill:" + c + ";}";
    out += "#my-svg .commit-highlight" + n + "{stroke:" + c + ";fill:" + c + ";}";
    out += "#my-svg .label" + n + "{fill:" + c + ";}";
    out += "#my-svg .arrow" + n + "{stroke:" + c + ";}";
  }
  const std::string& p = theme.primary_color;
  // On the dark theme's node colour a tag's text takes the theme's text colour.
  const std::string tag = theme.primary_color == MermaidTheme::dark().primary_color ? theme.text_color : "#131300";
  out += "#my-svg .branch{stroke-width:1;stroke:" + theme.line_color + ";stroke-dasharray:2;}" +
         "#my-svg .commit-label{font-size:10px;fill:#000021;}" +
         "#my-svg .commit-label-bkg{font-size:10px;fill:#ffffde;}" +
         "#my-svg .tag-label{font-size:10px;fill:" + tag + ";}" + "#my-svg .tag-label-bkg{fill:" + p +
         ";stroke:hsl(240, 60%, 86.2745098039%);}" + "#my-svg .tag-hole{fill:" + theme.text_color +
         ";}" + "#my-svg .commit-merge{stroke:" + p + ";fill:" + p + ";}" +
         "#my-svg .commit-reverse{stroke:" + p + ";fill:" + p + ";stroke-width:3;}" +
         "#my-svg .commit-highlight-inner{stroke:" + p + ";fill:" + p + ";}" +
         "#my-svg .arrow{stroke-width:8;stroke-linecap:round;fill:none;}" +
         "#my-svg .gitTitleText{text-anchor:middle;font-size:18px;fill:" + theme.text_color + ";}";
  return out;
}

const std::string kMainLane =
    "<rect class=\"branchLabelBkg label0\" rx=\"4\" ry=\"4\" x=\"-72\" y=\"-1.5\" width=\"56\" "
    "height=\"23\" transform=\"translate(-19, -9.5)\"/><g class=\"branchLabel\"><g class=\"label "
    "branch-label0\" transform=\"translate(-82, -10.5)\"><text><tspan xml:space=\"preserve\" "
    "dy=\"1em\" x=\"0\" class=\"row\">main</tspan></text></g></g>";

TEST(GitGraph, CommitLabels) {
  EXPECT_EQ(git_commit_label(0), "0-79ad076");
  EXPECT_EQ(git_commit_label(1), "1-9ada9cf");
  EXPECT_EQ(git_commit_label(2), "2-bf42304");
  EXPECT_EQ(git_commit_label(3), "3-d3cbd5d");
  EXPECT_EQ(git_commit_label(4294967297ull), "4294967297-9ada9cf");
}

TEST(GitGraph, OneCommitDocument) {
  MermaidTheme theme = MermaidTheme::light();
  std::string expected =
      "<svg id=\"my-svg\" width=\"100%\" xmlns=\"http://www.w3.org/2000/svg\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" style=\"max-width: 157px; background-color: "
      "#ffffff;\" viewBox=\"-99 -19 157 83.66875\" role=\"graphics-document document\" "
      "aria-roledescription=\"gitGraph\"><style>" +
      git_style(theme) +
      "</style>"
      "<g/><g class=\"commit-bullets\"/><g class=\"commit-labels\"/><g>"
      "<line x1=\"0\" y1=\"0\" x2=\"50\" y2=\"0\" class=\"branch branch0\"/>" +
      kMainLane +
      "</g><g class=\"commit-arrows\"></g><g class=\"commit-bullets\">"
      "<circle cx=\"10\" cy=\"0\" r=\"10\" class=\"commit 0-79ad076 commit0\"/></g>"
      "<g class=\"commit-labels\"><g transform=\"translate(-31.60625, 28.16875) rotate(-45, 0, "
      "0)\">"
      "<rect class=\"commit-label-bkg\" x=\"-18.71875\" y=\"13.5\" width=\"57.4375\" "
      "height=\"15\"/>"
      "<text x=\"-16.71875\" y=\"25\" class=\"commit-label\">0-79ad076</text></g></g></svg>";
  EXPECT_EQ(render("%% lead\n\ngitGraph TB:\n  commit\n"), expected);
}

TEST(GitGraph, HeaderOnly) {
  MermaidTheme theme = MermaidTheme::dark();
  std::string svg = render_gitgraph_diagram_to_svg("gitGraph", theme);
  EXPECT_TRUE(contains(svg,
                       "style=\"max-width: 107px; background-color: #1e1e1e;\" "
                       "viewBox=\"-99 -19 107 37\""));
  EXPECT_TRUE(contains(svg, "<style>" + git_style(theme) + "</style>"));
  EXPECT_TRUE(contains(
      svg, "<g><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"0\" class=\"branch branch0\"/>" + kMainLane +
               "</g><g class=\"commit-arrows\"></g><g "
               "class=\"commit-bullets\"></g><g class=\"commit-labels\"></g></svg>"));
}

TEST(GitGraph, BranchesCheckoutsAndMerges) {
  GitGraph g = parse_gitgraph(
      "gitGraph\ncommit\nbranch dev order: 2\ncommit\nbranch dev\ncheckout feature\ncommit\n"
      "checkout dev\nmerge nothing\ncheckout empty\nmerge empty");
  EXPECT_EQ(g.branches, (std::vector<std::string>{"main", "dev", "feature", "empty"}));
  ASSERT_EQ(g.commits.size(), 5u);
  EXPECT_EQ(g.commits[1].branch, "main");  // "branch" does not switch
  EXPECT_EQ(g.commits[1].parents, (std::vector<std::string>{"0"}));
  EXPECT_EQ(g.commits[2].branch, "feature");
  EXPECT_TRUE(g.commits[2].parents.empty());
  // dev was made at commit 0, so the merge of an unknown name has that single parent.
  EXPECT_EQ(g.commits[3].branch, "dev");
  EXPECT_EQ(g.commits[3].parents, (std::vector<std::string>{"0"}));
  EXPECT_TRUE(g.commits[3].is_merge);
  // Merging a branch into itself with no tip: no parent at all.
  EXPECT_TRUE(g.commits[4].parents.empty());
  EXPECT_EQ(g.commit_index.at("4"), 4u);
}

TEST(GitGraph, ArrowsBetweenLanes) {
  std::string svg =
      render("gitGraph\ncommit\nbranch dev\ncheckout dev\ncommit\ncheckout main\nmerge dev");
  EXPECT_TRUE(contains(
      svg,
      "<g class=\"commit-arrows\">"
      "<path d=\"M 10 0 L 10 70 A 20 20, 0, 0, 0, 30 90 L 60 90\" class=\"arrow arrow1\"/>"
      "<path d=\"M 10 0 L 110 0\" class=\"arrow arrow0\"/>"
      "<path d=\"M 60 90 L 90 90 A 20 20, 0, 0, 0, 110 70 L 110 0\" class=\"arrow arrow1\"/></g>"));
  EXPECT_TRUE(contains(
      svg,
      "<circle cx=\"110\" cy=\"0\" r=\"9\" class=\"commit 2-bf42304 commit0\"/>"
      "<circle cx=\"110\" cy=\"0\" r=\"6\" class=\"commit commit-merge 2-bf42304 commit0\"/></g>"));
  EXPECT_TRUE(
      contains(svg, "<line x1=\"0\" y1=\"90\" x2=\"150\" y2=\"90\" class=\"branch branch1\"/>"));
  EXPECT_FALSE(contains(svg, ">2-bf42304</text>"));  // merge commits have no label
  EXPECT_TRUE(
      contains(svg, "<text x=\"33.28125\" y=\"115\" class=\"commit-label\">1-9ada9cf</text>"));
}

TEST(GitGraph, LabelsKeepClearOfTheBranchCurves) {
  // The branch leaves the first commit straight down its column (x 10): the first label, which
  // would lie over it, moves 16 left (its group from -31.60625 to -47.60625) and the view widens
  // to hold it. The merge rises at x 210, where the last label would begin: it moves 8 right.
  // The others stay.
  const std::string svg = render("gitGraph\ncommit\nbranch develop\ncheckout develop\ncommit\ncommit\n"
                                 "checkout main\ncommit\nmerge develop\ncommit");
  EXPECT_NE(svg.find("<g transform=\"translate(-47.60625, 28.16875) rotate(-45, 0, 0)\">"), std::string::npos) << svg;
  EXPECT_NE(svg.find("<g transform=\"translate(-31.60625, 28.16875) rotate(-45, 50, 90)\">"), std::string::npos);
  EXPECT_NE(svg.find("<g transform=\"translate(-31.60625, 28.16875) rotate(-45, 150, 0)\">"), std::string::npos);
  EXPECT_NE(svg.find("<g transform=\"translate(-23.60625, 28.16875) rotate(-45, 250, 0)\">"), std::string::npos);
  EXPECT_NE(svg.find("viewBox=\"-127.5 "), std::string::npos);
}

TEST(GitGraph, NinthBranchHasNoStyleRule) {
  std::string text = "gitGraph";
  for (int i = 1; i <= 8; ++i) text += "\nbranch b" + std::to_string(i);
  text += "\ncheckout b8\ncommit\nbranch <x&y>";
  std::string svg = render(text);
  for (const char* part : {"class=\"branch branch8\"", "label8\"", "branch-label8\"",
                           "class=\"commit 0-79ad076 commit8\"", ">&lt;x&amp;y&gt;</tspan>"}) {
    EXPECT_TRUE(contains(svg, part)) << part;
  }
  EXPECT_FALSE(contains(svg, ".commit8{"));
}

TEST(GitGraph, ALinkRunsThroughNoCommitItDoesNotJoin) {
  // A merge of a branch that never moved from its start brings in a commit far back on the same
  // lane; a branch's first commit, made after commits on its lane by merges, and a lane below
  // reached past commits on both lanes, each keeping off the labels of the commits it passes.
  const std::vector<std::string> graphs = {
      "gitGraph\ncommit\nbranch quiet\ncommit\ncommit\ncommit\nmerge quiet\n",
      "gitGraph\ncommit\nbranch develop\ncheckout develop\ncommit\ncheckout main\nbranch feature\n"
      "checkout feature\ncommit\ncheckout develop\nmerge feature\ncheckout main\ncommit\ncheckout feature\ncommit\n",
      "gitGraph\ncommit\nbranch a\ncheckout a\ncommit\ncheckout main\ncommit\ncheckout a\nmerge main\n"
      "checkout main\ncommit\ncommit\ncheckout a\nmerge main\n",
      // The merge's link from the first commit finds both lanes taken, and the second commit's
      // label hangs between them.
      "gitGraph\ncommit\nbranch dev\nbranch side\ncommit\ncheckout dev\ncommit\ncommit\nmerge side\n",
      // A link two lanes down, between lanes taken, keeps off the commits of the lane between.
      "gitGraph\ncommit\nbranch one\nbranch two\nmerge one\ncheckout one\nbranch three\ncommit\ncheckout two\n"
      "commit\nmerge three\n",
  };
  // The arrows join commits; the branch lanes are ground; a commit's label is a box of its own,
  // not the backdrop of a link's label.
  test::DrawingReading reading;
  reading.role = [](const test::DrawnShape& s) -> std::optional<test::Role> {
    if (s.name == "path" && s.has_class("arrow")) return test::Role::Line;
    if (s.has_class("commit-label-bkg")) return test::Role::Box;
    return std::nullopt;
  };
  for (const std::string& text : graphs) {
    std::vector<std::string> faults;
    for (const test::DrawingFault& f : test::drawing_faults(render(text), reading)) faults.push_back(f.what);
    EXPECT_EQ(test::joined(faults), "") << text;
  }
  // The first goes round above the lane, between it and the lane above.
  EXPECT_TRUE(contains(render(graphs[0]), "<path d=\"M 10 0 L 10 -25 A 20 20, 0, 0, 1, 30 -45 L 190 -45 A 20 20, 0, 0, 1, 210 -25 L 210 0\""))
      << render(graphs[0]);
}

// What a commit line gives is drawn: its id as its label (not a made-up one), its tag on a tag
// beside it, its message after the id, its type in its bullet; a merge with an id or tag is
// labelled too. A branch's order places its lane.
TEST(GitGraph, CommitsShowTheirIdsTagsMessagesAndTypes) {
  const std::string svg = render("gitGraph\ncommit id: \"init\"\ncommit tag: \"v2.0.1\"\n"
                                 "commit id: \"fix\" msg: \"mend the parser\" type: REVERSE\n"
                                 "branch dev\ncheckout dev\ncommit type: HIGHLIGHT\ncheckout main\n"
                                 "merge dev id: \"release\" tag: \"v3\"\n");
  EXPECT_TRUE(contains(svg, ">init</text>"));
  EXPECT_FALSE(contains(svg, ">0-79ad076</text>"));
  EXPECT_TRUE(contains(svg, ">1-9ada9cf</text>"));
  EXPECT_TRUE(contains(svg, "class=\"tag-label\">v2.0.1</text>"));
  EXPECT_TRUE(contains(svg, ">fix: mend the parser</text>"));
  EXPECT_TRUE(contains(svg, "class=\"commit fix commit-reverse commit0\""));
  EXPECT_TRUE(contains(svg, "class=\"commit 3-d3cbd5d commit-highlight1\""));
  EXPECT_TRUE(contains(svg, ">release</text>"));
  EXPECT_TRUE(contains(svg, "class=\"tag-label\">v3</text>"));
  // Drawn clear of each other and of the links, every text whole in view.
  test::DrawingReading reading;
  reading.role = [](const test::DrawnShape& s) -> std::optional<test::Role> {
    if (s.name == "path" && s.has_class("arrow")) return test::Role::Line;
    return std::nullopt;
  };
  std::vector<std::string> faults;
  for (const test::DrawingFault& f : test::drawing_faults(svg, reading)) faults.push_back(f.what);
  for (const test::DrawingFault& f : test::missing_texts(svg, {"init", "v2.0.1", "fix: mend the parser", "release", "v3"})) {
    faults.push_back(f.what);
  }
  EXPECT_EQ(test::joined(faults), "");

  GitGraph g = parse_gitgraph("gitGraph\nbranch late order: 5\nbranch first order: -1\nbranch plain\n");
  EXPECT_EQ(g.branches, (std::vector<std::string>{"first", "main", "plain", "late"}));
}

// A long id hangs further below its lane than lanes are apart: the lane below moves down, clear of
// it, and the view holds it.
TEST(GitGraph, ALaneStandsClearOfTheLabelsAboveIt) {
  const std::string svg = render("gitGraph\ncommit id: \"the first commit of the quarterly report\"\n"
                                 "branch dev\ncheckout dev\ncommit\ncommit tag: \"release-candidate-1\"\n");
  EXPECT_FALSE(contains(svg, "y1=\"90\""));
  std::vector<std::string> faults;
  for (const test::DrawingFault& f : test::drawing_faults(svg)) faults.push_back(f.what);
  for (const test::DrawingFault& f :
       test::missing_texts(svg, {"the first commit of the quarterly report", "release-candidate-1", "dev"})) {
    faults.push_back(f.what);
  }
  EXPECT_EQ(test::joined(faults), "");
}

// Words a command does not read are passed over, as are an option without a value and an order
// that is no number; a quote left open runs to the line's end, and a type is read in any letter
// case. Each such line draws its commit.
TEST(GitGraph, WordsACommandDoesNotReadArePassedOver) {
  struct Case {
    std::string lines;
    std::optional<std::string> id, message, tag;
    GitCommitType type = GitCommitType::Normal;
    std::string branch = "main";
  };
  const std::vector<Case> cases = {
      {"commit author: \"me\"", {}, {}, {}},
      {"commit first", {}, {}, {}},
      {"commit id: \"x\" author: \"me\" msg: \"mend it\"", "x", "mend it", {}},
      {"commit id: \"a b", "a b", {}, {}},
      {"commit tag:", {}, {}, {}},
      {"commit type: SQUASH", {}, {}, {}},
      {"commit type: highlight", {}, {}, {}, GitCommitType::Highlight},
      {"commit type: Reverse tag: v1", {}, {}, "v1", GitCommitType::Reverse},
      {"branch dev order: first\ncheckout dev now\ncommit", {}, {}, {}, GitCommitType::Normal, "dev"},
      {"branch dev\ncommit\nmerge dev msg: \"fold dev in\"", {}, "fold dev in", {}},
  };
  for (const Case& c : cases) {
    const std::string text = "gitGraph\n" + c.lines + "\n";
    const GitGraph g = parse_gitgraph(text);
    ASSERT_FALSE(g.commits.empty()) << c.lines;
    const GitCommit& last = g.commits.back();
    EXPECT_EQ(last.id, c.id) << c.lines;
    EXPECT_EQ(last.message, c.message) << c.lines;
    EXPECT_EQ(last.tag, c.tag) << c.lines;
    EXPECT_EQ(last.type, c.type) << c.lines;
    EXPECT_EQ(last.branch, c.branch) << c.lines;
    const std::string svg = render(text);
    std::vector<std::string> wanted;
    for (const std::optional<std::string>& t : {c.id, c.message, c.tag}) {
      if (t) wanted.push_back(*t);
    }
    EXPECT_TRUE(test::missing_texts(svg, wanted).empty()) << c.lines;
  }
  EXPECT_EQ(parse_gitgraph("gitGraph\nbranch dev order: first\n").branches, (std::vector<std::string>{"main", "dev"}));
}

TEST(GitGraph, ErrorTable) {
  struct Case {
    std::string text;
    MermaidError error;
  } cases[] = {
      {"", MermaidError::parse(1, "Expected 'gitGraph' declaration")},
      {"%% c\n\n", MermaidError::parse(1, "Expected 'gitGraph' declaration")},
      {"%% c\n\ngitgraph", MermaidError::parse(3, "Expected 'gitGraph' declaration")},
      {"gitGraph:\ncommit", MermaidError::parse(1, "Expected 'gitGraph' declaration")},
      {"gitGraph\n\nbranch", MermaidError::parse(3, "Expected branch name")},
      {"gitGraph\ncheckout  ", MermaidError::parse(2, "Expected branch name")},
      {"gitGraph\nmerge", MermaidError::parse(2, "Expected branch name")},
      {"gitGraph\ncommit\n%% note\nswitch dev",
       MermaidError::parse(4, "Unrecognized gitGraph command: switch")},
      {"gitGraph\ncherry-pick id: \"a\"",
       MermaidError::parse(2, "Unrecognized gitGraph command: cherry-pick")},
      {"gitGraph\nCommit", MermaidError::parse(2, "Unrecognized gitGraph command: Commit")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mermaid_error_of([&] { render(c.text); }), c.error) << c.text;
}

}  // namespace
}  // namespace orvex::diagram::gitgraph_diagram

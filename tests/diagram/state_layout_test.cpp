// How state machines are drawn, read back from their SVG: random machines of the shape users
// write (a chain from the start to the end state, pairs of states that go back and forth, edges
// back to earlier states) keep every edge out of the states it does not join and between the rows
// of those it does, and a machine with a pause and resume pair beside a longer chain keeps its
// labels between the states they join.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diagram/render.h"
#include "svg_edges.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

// A random state machine: a chain of three to six states from the start state to the end state,
// one to three pairs of a chain state and a state of its own that lead to each other, and one to
// three edges from a later state (of the chain or of a pair) back to an earlier one of the chain.
// Edges are labelled half of the time, with a word or a few.
std::string random_state_machine(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  static const char* const kChain[] = {"Idle", "Loading", "Streaming", "Check", "Review", "Done"};
  static const char* const kSide[] = {"Paused", "Waiting", "Suspended"};
  static const char* const kWords[] = {"start", "pause", "resume", "finish", "retry",
                                       "cancel", "resume old run", "time out", "check it again"};
  auto labelled = [&](std::string line) {
    if (below(2) == 0) line += std::string(" : ") + kWords[below(9)];
    return line + "\n";
  };
  const int length = 3 + below(4);
  std::vector<std::string> chain;
  for (int i = 0; i < length; ++i) chain.push_back(kChain[i]);
  std::string text = "stateDiagram-v2\n[*] --> " + chain.front() + "\n";
  for (int i = 0; i + 1 < length; ++i) text += labelled(chain[i] + " --> " + chain[i + 1]);
  text += chain.back() + " --> [*]\n";
  std::vector<std::pair<std::string, int>> later;  // a state and the chain place it follows
  for (int i = 1; i < length; ++i) later.emplace_back(chain[i], i);
  const int pairs = 1 + below(3);
  for (int p = 0; p < pairs; ++p) {
    const int at = below(length);
    const std::string side = kSide[p];
    text += labelled(chain[at] + " --> " + side);
    text += labelled(side + " --> " + chain[at]);
    later.emplace_back(side, at + 1);
  }
  const int backs = 1 + below(3);
  for (int b = 0; b < backs; ++b) {
    const auto& [from, place] = later[static_cast<std::size_t>(below(static_cast<int>(later.size())))];
    text += labelled(from + " --> " + chain[static_cast<std::size_t>(below(place))]);
  }
  return text;
}

// Drawn edges that leave the rows of the two boxes they join, past the top of the higher one or
// the bottom of the lower one (an edge that runs down to the foot of the drawing and back).
std::vector<std::string> edges_beyond_their_rows(const test::DrawnDiagram& d) {
  std::vector<std::string> out;
  for (const test::DrawnEdge& e : d.edges) {
    if (e.points.size() < 2) continue;
    const test::DrawnBox* first = test::box_at(d, e.points.front(), 14);
    const test::DrawnBox* last = test::box_at(d, e.points.back(), 14);
    if (first == nullptr || last == nullptr || first == last) continue;
    const double top = std::min(first->top, last->top), bottom = std::max(first->bottom, last->bottom);
    for (const test::Xy& p : e.points) {
      if (p.y < top - 1 || p.y > bottom + 1) {
        out.push_back("an edge from the " + first->what + " to the " + last->what + " reaches y " +
                      std::to_string(p.y) + ": " + e.d.substr(0, 80));
        break;
      }
    }
  }
  return out;
}

TEST(StateLayout, RandomMachinesKeepEdgesOutOfOtherStates) {
  // Once three of these machines had an edge drawn through a state it does not join, and many had
  // edges that ran down past the states they join and back: the states that only lead back were
  // ranked at the foot of the drawing with the end state, and states were then moved onto the rows
  // of their longest path from the start while the edges routed to them stayed where they were.
  std::vector<std::string> broken;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    const std::string text = random_state_machine(seed);
    const test::DrawnDiagram drawing = test::read_drawing(render_mermaid_to_svg(text));
    for (const std::string& line : test::edges_through_boxes(drawing)) {
      broken.push_back("seed " + std::to_string(seed) + ": " + line);
    }
    for (const std::string& line : edges_beyond_their_rows(drawing)) {
      broken.push_back("seed " + std::to_string(seed) + ": " + line);
    }
  }
  EXPECT_EQ(test::joined(broken), "");
}

TEST(StateLayout, APauseAndResumePairBesideALongerChainStaysBesideIt) {
  // The state that only leads back to the chain was ranked at the foot of the drawing, with the
  // end state, then moved up beside the chain without its edges: "pause" and "resume" ran down to
  // the foot and back up through "Paused", their labels below it.
  const std::string text =
      "stateDiagram-v2\n"
      "  %% a run of the agent, which can be paused\n"
      "  [*] --> Idle\n"
      "  Idle --> Streaming : start\n"
      "  Streaming --> Paused : pause\n"
      "  Paused --> Streaming : resume\n"
      "  Streaming --> Check : finish\n"
      "  Check --> Done : pass\n"
      "  Check --> Streaming : retry\n"
      "  Done --> Idle : resume old run\n"
      "  Done --> [*]\n";
  const std::string svg = render_mermaid_to_svg(text);
  const test::DrawnDiagram drawing = test::read_drawing(svg);
  EXPECT_EQ(test::joined(test::edges_through_boxes(drawing)), "");
  EXPECT_EQ(test::joined(edges_beyond_their_rows(drawing)), "");

  // Each label stands between the rows of the two states its edge joins.
  const std::vector<test::TextBox> texts = test::text_boxes(svg);
  auto holding = [&](const std::vector<test::DrawnBox>& boxes, const std::string& text) -> const test::DrawnBox* {
    for (const test::TextBox& t : texts) {
      if (t.text != text) continue;
      const double x = (t.left + t.right) / 2, y = (t.top + t.bottom) / 2;
      for (const test::DrawnBox& b : boxes) {
        if (x > b.left && x < b.right && y > b.top && y < b.bottom) return &b;
      }
    }
    return nullptr;
  };
  struct Labelled {
    const char* from;
    const char* to;
    const char* label;
  };
  const Labelled edges[] = {{"Idle", "Streaming", "start"},   {"Streaming", "Paused", "pause"},
                            {"Paused", "Streaming", "resume"}, {"Streaming", "Check", "finish"},
                            {"Check", "Done", "pass"},         {"Check", "Streaming", "retry"},
                            {"Done", "Idle", "resume old run"}};
  for (const Labelled& e : edges) {
    const test::DrawnBox* from = holding(drawing.boxes, e.from);
    const test::DrawnBox* to = holding(drawing.boxes, e.to);
    const test::DrawnBox* label = holding(drawing.labels, e.label);
    ASSERT_TRUE(from && to && label) << e.label;
    const double y = (label->top + label->bottom) / 2;
    EXPECT_GT(y, std::min(from->top, to->top)) << e.label;
    EXPECT_LT(y, std::max(from->bottom, to->bottom)) << e.label;
  }
}

}  // namespace
}  // namespace orvex::diagram

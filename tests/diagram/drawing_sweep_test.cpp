// Every kind the renderer draws, from sources as users write them (sweep/user_sources.h): a few
// to fifty and more elements, short and long texts, fixed seeds, in both themes. Each drawing is
// read back (drawing_check.h) and must show none of the four faults: no text on text, nothing
// outside the view, no box on a box, no line through a box it does not join; nor may it be larger
// than the application shows. It must also say what its source says: every text the kind names
// is shown whole and in view, and the kind's own reading of its meaning finds nothing amiss.
//
// ORVEX_SWEEP_DRAWINGS, when set to a folder, receives each drawing that shows a fault (its SVG
// and its source) for a look by eye. ORVEX_SWEEP_TIMES, when set, prints each kind's drawing time
// (the bench diagram_sweep_bench measures the same sources against its budget).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "diagram/render.h"
#include "diagram/theme.h"
#include "drawing_check.h"
#include "sweep/user_sources.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

using test::sweep::KindSweep;

// The largest drawing the application shows: each side at most 16384 units, 32 million in all.
constexpr double kLargestSide = 16384;
constexpr double kLargestArea = 32e6;

std::string fault_lines(const std::vector<test::DrawingFault>& faults, std::size_t most = 1000) {
  std::vector<std::string> lines;
  for (const test::DrawingFault& f : faults) lines.push_back(std::string(test::fault_sort_name(f.sort)) + ": " + f.what);
  return test::joined(lines, most);
}

class DrawingSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(DrawingSweep, ShowsWhatItsSourceSaysWithoutAFaultOfGeometry) {
  const std::vector<KindSweep> kinds = test::sweep::every_kind_swept();
  const KindSweep* kind = nullptr;
  for (const KindSweep& k : kinds) kind = k.kind == GetParam() ? &k : kind;
  ASSERT_NE(kind, nullptr);
  const char* keep = std::getenv("ORVEX_SWEEP_DRAWINGS");
  const std::vector<std::string> sources = test::sweep::sweep_sources(*kind);
  test::FaultCounts counts{};
  std::size_t drawings = 0, faulty = 0;
  double drawing_seconds = 0, slowest = 0;
  std::string first;
  for (std::size_t n = 0; n < sources.size(); ++n) {
    const std::string& source = sources[n];
    std::vector<MermaidTheme> themes = {MermaidTheme::light()};
    if (kind->themed) themes.push_back(MermaidTheme::dark());
    for (std::size_t t = 0; t < themes.size(); ++t) {
      ++drawings;
      std::string svg;
      const auto started = std::chrono::steady_clock::now();
      try {
        svg = render_mermaid_to_svg(source, &themes[t]);
      } catch (const Error& e) {
        ADD_FAILURE() << kind->kind << " refused a source: " << e.chain() << "\n" << source;
        continue;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      drawing_seconds += seconds;
      slowest = std::max(slowest, seconds);
      std::vector<test::DrawingFault> faults = test::drawing_faults(svg, kind->reading);
      const test::ViewBox view = test::view_box_of(svg);
      if (view.width > kLargestSide || view.height > kLargestSide || view.width * view.height > kLargestArea) {
        faults.push_back({test::FaultSort::OutsideView, "a drawing too large to show: " + std::to_string(view.width) +
                                                            " by " + std::to_string(view.height)});
      }
      if (kind->texts) {
        for (test::DrawingFault& f : test::missing_texts(svg, kind->texts(source))) faults.push_back(std::move(f));
      }
      if (kind->meaning) {
        for (test::DrawingFault& f : kind->meaning(source, svg)) faults.push_back(std::move(f));
      }
      if (faults.empty()) continue;
      ++faulty;
      const test::FaultCounts here = test::count_by_sort(faults);
      for (std::size_t k = 0; k < counts.size(); ++k) counts[k] += here[k];
      if (first.empty()) {
        first = "the first (source " + std::to_string(n) + ", theme " + std::to_string(t) + "):" +
                fault_lines(faults, 6) + "\nits source:\n" + source.substr(0, 1500);
      }
      if (keep && *keep) {
        const std::string stem = std::string(keep) + "/" + kind->kind + "-" + std::to_string(n) + "-" + std::to_string(t);
        std::ofstream(stem + ".svg") << svg;
        std::ofstream(stem + ".mmd") << source;
      }
    }
  }
  if (const char* times = std::getenv("ORVEX_SWEEP_TIMES"); times && *times) {
    std::printf("sweep drawing time: %s: %zu drawings, %.1f ms in all, %.2f ms each, the slowest %.1f ms\n",
                kind->kind.c_str(), drawings, drawing_seconds * 1e3, drawing_seconds * 1e3 / static_cast<double>(drawings),
                slowest * 1e3);
  }
  std::string by_sort;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    by_sort += std::string(k ? ", " : "") + test::fault_sort_name(test::kFaultSorts[k]) + " " + std::to_string(counts[k]);
  }
  EXPECT_EQ(faulty, 0u) << kind->kind << ": faults in " << faulty << " of " << drawings << " drawings (" << by_sort
                        << "); " << first;
}

std::vector<std::string> kind_names() {
  std::vector<std::string> names;
  for (const KindSweep& k : test::sweep::every_kind_swept()) names.push_back(k.kind);
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, DrawingSweep, ::testing::ValuesIn(kind_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The reader finds each sort of fault where it is, and none in a drawing without them.
TEST(DrawingCheck, FindsEachSortOfFault) {
  const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 100\">"
                           "<defs><marker id=\"m\" refX=\"0\" viewBox=\"0 0 10 10\"><path d=\"M0,0L10,5L0,10z\"/></marker></defs>";
  const std::string boxes = "<rect x=\"10\" y=\"10\" width=\"40\" height=\"30\" fill=\"#eee\" stroke=\"#333\"/>"
                            "<rect x=\"150\" y=\"10\" width=\"40\" height=\"30\" fill=\"#eee\" stroke=\"#333\"/>";
  struct Case {
    std::string body;
    test::FaultCounts expected;
  };
  const std::vector<Case> cases = {
      {boxes + "<path d=\"M50,25L150,25\" fill=\"none\" stroke=\"#333\" marker-end=\"url(#m)\"/>"
               "<text x=\"30\" y=\"25\" font-size=\"10\" text-anchor=\"middle\" dominant-baseline=\"central\">A</text>",
       {0, 0, 0, 0}},
      {boxes + "<text x=\"100\" y=\"60\" font-size=\"10\">a label</text><text x=\"110\" y=\"62\" font-size=\"10\">another</text>",
       {1, 0, 0, 0}},
      {boxes + "<text x=\"170\" y=\"95\" font-size=\"10\">far past the edge</text>", {0, 1, 0, 0}},
      {boxes + "<rect x=\"40\" y=\"30\" width=\"30\" height=\"30\" fill=\"#ccc\"/>", {0, 0, 1, 0}},
      {boxes + "<text x=\"40\" y=\"70\" font-size=\"10\" text-anchor=\"middle\">half in a box</text>"
               "<rect x=\"20\" y=\"60\" width=\"20\" height=\"20\" fill=\"#ccc\"/>",
       {0, 0, 1, 0}},
      {boxes + "<rect x=\"90\" y=\"10\" width=\"20\" height=\"30\" fill=\"#ccc\"/>"
               "<path d=\"M50,25L150,25\" fill=\"none\" stroke=\"#333\" marker-end=\"url(#m)\"/>",
       {0, 0, 0, 1}},
      // A line that leaves its box through the frame that holds it crosses nothing it should not.
      {"<rect x=\"5\" y=\"5\" width=\"60\" height=\"50\" fill=\"#ffd\" stroke=\"#aa3\"/>" + boxes +
           "<path d=\"M50,25L150,25\" fill=\"none\" stroke=\"#333\" marker-end=\"url(#m)\"/>",
       {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<test::DrawingFault> faults = test::drawing_faults(head + c.body + "</svg>");
    EXPECT_EQ(test::count_by_sort(faults), c.expected) << c.body << fault_lines(faults);
  }
}

// A source's text is found whole and in view on one line or on the stacked lines of one wrapped
// text, and missed when it is cut, scattered or reaches past the view.
TEST(DrawingCheck, FindsTheTextsOfTheSourceWholeAndInView) {
  const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 300 200\">";
  const std::string wanted = "Quarterly financial close";
  struct Case {
    std::string body;
    std::size_t missing;
  };
  const std::vector<Case> cases = {
      {"<text x=\"10\" y=\"20\" font-size=\"10\">Quarterly financial close</text>", 0},
      {"<text x=\"10\" y=\"20\" font-size=\"10\">[Quarterly   financial close]</text>", 0},
      {"<text x=\"10\" y=\"20\" font-size=\"10\"><tspan x=\"10\">Quarterly</tspan>"
       "<tspan x=\"10\" dy=\"12\">financial close</tspan></text>",
       0},
      {"<text x=\"80\" y=\"20\" font-size=\"10\" text-anchor=\"middle\">Quarterly financial</text>"
       "<text x=\"80\" y=\"32\" font-size=\"10\" text-anchor=\"middle\">close</text>",
       0},
      // a word cut where the line ends
      {"<text x=\"10\" y=\"20\" font-size=\"10\"><tspan x=\"10\">Quarter</tspan>"
       "<tspan x=\"10\" dy=\"12\">ly financial close</tspan></text>",
       0},
      // turned to read upwards, its lines stacked to the right
      {"<g transform=\"translate(20, 150) rotate(-90)\"><text x=\"0\" y=\"0\" font-size=\"10\">"
       "<tspan x=\"0\">Quarterly</tspan><tspan x=\"0\" dy=\"12\">financial close</tspan></text></g>",
       0},
      {"<text x=\"10\" y=\"20\" font-size=\"10\">arterly financial clo</text>", 1},
      {"<text x=\"250\" y=\"20\" font-size=\"10\">Quarterly financial close</text>", 1},
      // two texts side by side are not one wrapped text
      {"<text x=\"10\" y=\"20\" font-size=\"10\">Quarterly</text><text x=\"200\" y=\"32\" "
       "font-size=\"10\">financial close</text>",
       1},
      {"<text x=\"10\" y=\"20\" font-size=\"10\">Quarterly</text><text x=\"10\" y=\"80\" "
       "font-size=\"10\">financial close</text>",
       1},
  };
  for (const Case& c : cases) {
    const std::vector<test::DrawingFault> faults = test::missing_texts(head + c.body + "</svg>", {wanted});
    EXPECT_EQ(faults.size(), c.missing) << c.body << fault_lines(faults);
  }
  // References are read as the characters they stand for.
  EXPECT_TRUE(test::missing_texts(head + "<text x=\"10\" y=\"20\">Dogs &amp; Cats &#39;n&#x27; more</text></svg>",
                                  {"Dogs & Cats 'n' more"})
                  .empty());
}

}  // namespace
}  // namespace orvex::diagram

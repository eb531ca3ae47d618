// Every kind the renderer draws, from sources as users write them (sweep/user_sources.h): a few
// to fifty and more elements, short and long texts, fixed seeds, in both themes. Each drawing is
// read back (drawing_check.h) and must show none of the four faults: no text on text, nothing
// outside the view, no box on a box, no line through a box it does not join; nor may it be larger
// than the application shows.
//
// ORVEX_SWEEP_DRAWINGS, when set to a folder, receives each drawing that shows a fault (its SVG
// and its source) for a look by eye.
#include <gtest/gtest.h>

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
using test::sweep::Scale;
using test::sweep::SourceRandom;
using test::sweep::SourceShape;

std::vector<KindSweep> every_kind_swept() {
  std::vector<KindSweep> all = test::sweep::graph_sweeps();
  for (auto* more : {&test::sweep::structural_sweeps, &test::sweep::chart_sweeps}) {
    for (KindSweep& k : (*more)()) all.push_back(std::move(k));
  }
  return all;
}

// A seed of its own for each kind, shape and run, the same on every machine.
std::uint32_t seed_of(const std::string& kind, std::size_t shape, int run) {
  std::uint32_t h = 2166136261u;
  for (const char c : kind) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h ^ static_cast<std::uint32_t>(shape * 7919 + static_cast<std::size_t>(run) * 104729);
}

constexpr int kRunsPerShape = 2;

// The largest drawing the application shows: each side at most 16384 units, 32 million in all.
constexpr double kLargestSide = 16384;
constexpr double kLargestArea = 32e6;

class DrawingSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(DrawingSweep, NoTextOnTextNothingOutsideNoBoxOnBoxNoLineThroughABox) {
  const std::vector<KindSweep> kinds = every_kind_swept();
  const KindSweep* kind = nullptr;
  for (const KindSweep& k : kinds) kind = k.kind == GetParam() ? &k : kind;
  ASSERT_NE(kind, nullptr);
  const std::vector<SourceShape> shapes = {{Scale::Few, false},  {Scale::Few, true},  {Scale::Some, false},
                                           {Scale::Some, true},  {Scale::Many, false}, {Scale::Many, true}};
  const char* keep = std::getenv("ORVEX_SWEEP_DRAWINGS");
  std::array<std::size_t, 4> counts{};
  std::size_t drawings = 0, faulty = 0;
  std::string first;
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    for (int run = 0; run < kRunsPerShape; ++run) {
      SourceRandom random(seed_of(kind->kind, s, run));
      const std::string source = kind->source(random, shapes[s]);
      std::vector<MermaidTheme> themes = {MermaidTheme::light()};
      if (kind->themed) themes.push_back(MermaidTheme::dark());
      for (std::size_t t = 0; t < themes.size(); ++t) {
        ++drawings;
        std::string svg;
        try {
          svg = render_mermaid_to_svg(source, &themes[t]);
        } catch (const Error& e) {
          ADD_FAILURE() << kind->kind << " refused a source: " << e.chain() << "\n" << source;
          continue;
        }
        std::vector<test::DrawingFault> faults = test::drawing_faults(svg, kind->reading);
        const test::ViewBox view = test::view_box_of(svg);
        if (view.width > kLargestSide || view.height > kLargestSide || view.width * view.height > kLargestArea) {
          faults.push_back({test::FaultSort::OutsideView, "a drawing too large to show: " + std::to_string(view.width) +
                                                              " by " + std::to_string(view.height)});
        }
        if (faults.empty()) continue;
        ++faulty;
        const std::array<std::size_t, 4> here = test::count_by_sort(faults);
        for (std::size_t k = 0; k < 4; ++k) counts[k] += here[k];
        if (first.empty()) {
          std::vector<std::string> lines;
          for (const test::DrawingFault& f : faults) lines.push_back(std::string(test::fault_sort_name(f.sort)) + ": " + f.what);
          first = "the first (shape " + std::to_string(s) + ", run " + std::to_string(run) + ", theme " +
                  std::to_string(t) + "):" + test::joined(lines, 6) + "\nits source:\n" + source.substr(0, 1500);
        }
        if (keep && *keep) {
          const std::string stem = std::string(keep) + "/" + kind->kind + "-" + std::to_string(s) + "-" +
                                   std::to_string(run) + "-" + std::to_string(t);
          std::ofstream(stem + ".svg") << svg;
          std::ofstream(stem + ".mmd") << source;
        }
      }
    }
  }
  std::string by_sort;
  for (std::size_t k = 0; k < 4; ++k) {
    by_sort += std::string(k ? ", " : "") + test::fault_sort_name(test::kFaultSorts[k]) + " " + std::to_string(counts[k]);
  }
  EXPECT_EQ(faulty, 0u) << kind->kind << ": faults in " << faulty << " of " << drawings << " drawings (" << by_sort
                        << "); " << first;
}

std::vector<std::string> kind_names() {
  std::vector<std::string> names;
  for (const KindSweep& k : every_kind_swept()) names.push_back(k.kind);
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
    std::array<std::size_t, 4> expected;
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
    std::vector<std::string> lines;
    for (const test::DrawingFault& f : faults) lines.push_back(std::string(test::fault_sort_name(f.sort)) + ": " + f.what);
    EXPECT_EQ(test::count_by_sort(faults), c.expected) << c.body << test::joined(lines);
  }
}

}  // namespace
}  // namespace orvex::diagram

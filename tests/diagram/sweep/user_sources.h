// Diagram sources of every kind as users write them, for the sweep that draws them all and reads
// the drawings back (drawing_sweep_test.cpp): each kind has a generator, from a few to fifty and
// more elements, with short names or phrase-length texts, drawn from a fixed seed so that a
// source never changes between runs. Each kind also says how its drawing is read
// (drawing_check.h), where the plain rules do not fit it, which texts of a source its drawing
// must show, and what else the drawing must mean. The sweep (drawing_sweep_test.cpp) and its
// bench (bench/diagram_sweep_bench.cpp) draw the same sources.
//
// The kinds live in three files, one per owner: sweep_graphs.cpp (flowcharts and state
// diagrams), sweep_structural.cpp (class, entity-relationship, requirement and block diagrams)
// and sweep_charts.cpp (every other kind).
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../drawing_check.h"

namespace orvex::diagram::test::sweep {

/// How large a source is and how long its texts are.
enum class Scale { Few, Some, Many };  ///< about 3 to 6, 10 to 20, 50 to 70 elements

struct SourceShape {
  Scale scale = Scale::Few;
  bool long_texts = false;  ///< phrases of several words where a kind has names or labels
};

/// The randomness of one source: a fixed seed gives the same text every time (the standard
/// engine is the same everywhere; its distributions are not, so only the raw numbers are used).
class SourceRandom {
 public:
  explicit SourceRandom(std::uint32_t seed) : engine_(seed) {}

  /// A whole number in [0, n).
  int below(int n) { return n <= 1 ? 0 : static_cast<int>(engine_() % static_cast<std::uint32_t>(n)); }
  /// A whole number in [low, high].
  int between(int low, int high) { return low + below(high - low + 1); }
  /// True about `share` of the time.
  bool chance(double share) { return (engine_() % 10000) < share * 10000; }
  /// A number in [low, high) with two decimals.
  double amount(double low, double high) { return low + (high - low) * below(10000) / 10000.0; }

  template <class T>
  const T& pick(const std::vector<T>& from) { return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))]; }

  /// One plain word (a few are accented or East Asian, as users write them).
  std::string word();
  /// A name of one or two capitalised words.
  std::string name();
  /// A phrase of `low` to `high` words, the first capitalised.
  std::string phrase(int low, int high);
  /// A name or, with long texts, a phrase of three to seven words.
  std::string label(const SourceShape& shape) { return shape.long_texts ? phrase(3, 7) : name(); }
  /// An identifier: letters and digits only, unique by its number.
  std::string id(const std::string& stem, int number) { return stem + std::to_string(number); }

  /// How many elements a source of this scale has.
  int count(Scale scale) {
    switch (scale) {
      case Scale::Few: return between(3, 6);
      case Scale::Some: return between(10, 20);
      case Scale::Many: return between(50, 70);
    }
    return 3;
  }

 private:
  std::mt19937 engine_;
};

/// One kind of the sweep: its name, its source generator and how its drawing is read.
struct KindSweep {
  std::string kind;
  std::function<std::string(SourceRandom&, const SourceShape&)> source;
  DrawingReading reading;
  bool themed = true;  ///< drawn in both themes (kinds whose colours are fixed draw once)
  /// The texts of `source` its drawing must show, each whole and in view (its words in order, in one text or in the lines of one wrapped text).
  std::function<std::vector<std::string>(const std::string& source)> texts;
  /// A kind's own check of what the drawing means (an end text nearer its own end, a frame that holds its title): the faults it finds.
  std::function<std::vector<DrawingFault>(const std::string& source, const std::string& svg)> meaning;
};

std::vector<KindSweep> graph_sweeps();
std::vector<KindSweep> structural_sweeps();
std::vector<KindSweep> chart_sweeps();

/// Every kind, in the order above.
std::vector<KindSweep> every_kind_swept();

/// The shapes every kind is drawn in, and how many sources of each.
const std::vector<SourceShape>& sweep_shapes();
inline constexpr int kRunsPerShape = 2;

/// The seed of one source: its own for each kind, shape and run, the same on every machine.
std::uint32_t sweep_seed(const std::string& kind, std::size_t shape, int run);

/// The sources one kind is drawn from, in the sweep's order (shape by shape, run by run).
std::vector<std::string> sweep_sources(const KindSweep& kind);

/// The lines of a source, each trimmed (blank lines kept): for the kinds' readers of texts.
std::vector<std::string> source_lines_of(const std::string& source);

}  // namespace orvex::diagram::test::sweep

// Routes and label places for the relations of a C4 diagram. A relation runs in level and
// upright segments around every element it does not end on, leaves and meets its elements square
// to their sides at ends of its own (no two ends share a place on a side, so no two arrowheads
// lie on each other), and keeps off the lines already routed where it can: its route is the
// cheapest path over a grid of candidate lines around the elements, charged for its turns and for
// running along or across the lines already drawn. Its texts then go on the place along its line
// (or just beside it) nearest its middle where their box covers no element, no boundary title and
// no other relation's texts, preferring places where no other line or arrowhead runs under them;
// the routes after it keep off them (Router::keep_out).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "diagram/charts/c4_diagram.h"

namespace orvex::diagram::c4_routing {

using c4_diagram::C4Box;
using c4_diagram::C4Point;

/// One side of an element: the coordinate of its outline (x for the left and right sides, y for
/// the top and bottom) and the span along it where a relation may end.
struct Side {
  double border = 0;
  double from = 0;
  double to = 0;
};

/// An element as the router sees it: what it covers and its sides, in the order right, bottom,
/// left, top.
struct Element {
  C4Box covers;
  std::array<Side, 4> sides;
};

/// A straight run already drawn, which new routes keep off (and cross as little as they can).
struct Run {
  C4Point a, b;
  double along = 1;   ///< what running along it costs, relative to another relation's line
  double across = 1;  ///< what crossing it costs, likewise
};

class Router {
 public:
  /// `keep_out`: boxes no route may pass through besides the elements (boundary titles); `rails`:
  /// runs that routes should not follow (boundary frames), though they may cross them.
  Router(std::vector<Element> elements, std::vector<C4Box> keep_out, std::vector<Run> rails);

  /// The route from element `from` to element `to` (the same one for a loop): the first point on
  /// the outline of `from`, the last on that of `to`, every segment level or upright. Nothing
  /// when there is no way that keeps clear of the other elements. An end takes a place of its own
  /// where its side has one, else one nearer the others (still clear of their heads), else one
  /// another end has. Its ends take their places and its runs count for the routes found after it.
  std::optional<std::vector<C4Point>> route(std::size_t from, std::size_t to);

  /// A box the routes found after this call keep off where they can (a relation's texts).
  void keep_out(const C4Box& box) { keep_out_.push_back(box); }

 private:
  /// `spacing`: how near an end may come to one already on the same side (0: on the same place).
  std::optional<std::vector<C4Point>> search(std::size_t from, std::size_t to, bool with_keep_out, bool window,
                                             double spacing) const;

  std::vector<Element> elements_;
  std::vector<C4Box> keep_out_;
  std::vector<Run> runs_;
  /// For every element and side, where ends already meet it.
  std::vector<std::array<std::vector<double>, 4>> used_;
  /// The search's state arrays, kept between searches: a state counts only with this search's stamp.
  struct Scratch {
    std::vector<std::uint32_t> stamp;
    std::vector<double> cost;
    std::vector<std::size_t> previous;
    std::uint32_t generation = 0;
  };
  mutable Scratch scratch_;
};

/// Where to put the texts of one relation: the centre of their box (of `width` by `height`) on
/// its route, clear of `blocked` (elements, boundary titles and the texts placed before), and
/// as far as it can be from the other routes, their arrowheads and the `outlines` (the sides of
/// the boundaries), each of which it would rather not lie across; beside the route, it would rather
/// stand where no other route comes nearer it than its own. `cost`, when given, receives
/// what the place costs: kLabelOverLine or more when the box lies over a line, a head or a side.
/// With `may_leave`, where no place on the route is clear the box stands off it, at the nearest
/// clear place beside some point of it, as near its middle as that allows.
C4Point place_label(const std::vector<C4Point>& route, double width, double height, const std::vector<C4Box>& blocked,
                    const std::vector<std::vector<C4Point>>& other_routes,
                    const std::vector<std::pair<C4Point, C4Point>>& outlines = {}, double* cost = nullptr,
                    bool may_leave = false);

/// The least a label's place costs when its box lies over another line, a head or a side.
inline constexpr double kLabelOverLine = 1e5;

/// Whether the segment a-b passes through the inside of the box.
bool crosses(C4Point a, C4Point b, const C4Box& box);

/// Whether two boxes overlap by more than `slack` (touching does not count).
bool overlaps(const C4Box& a, const C4Box& b, double slack = 0);

}  // namespace orvex::diagram::c4_routing

// The records that the layered layout is given and gives back: the graph label (options in,
// drawing size out), the node label (size in, centre out, plus the steps' working fields), the
// edge label (label size and placement in, routed points and label centre out) and one routed
// point. A caller fills the input fields, runs layout() (layout/layout.h) and reads the outputs.
//
// Numbers are 32-bit floats and ranks 32-bit signed integers; an absent optional value counts as
// 0 wherever a step reads it unless stated otherwise. Default member values give the defaults
// callers start from (GraphConfig{} and GraphEdge{}); a node label starts empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout/graph.h"
#include "layout/ordered_map.h"

namespace orvex::layout {

struct GraphEdgePoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const GraphEdgePoint&, const GraphEdgePoint&) = default;
};

/// The graph label.
struct GraphConfig {
  std::optional<std::string> rank_direction = "tb";  ///< "tb", "bt", "lr" or "rl"
  std::optional<std::string> cycle_breaker;          ///< "greedy" or the depth-first method
  std::optional<std::string> ranker;                 ///< "network-simplex", "tight-tree", "longest-path"
  std::optional<std::string> alignment;              ///< "ul", "ur", "dl" or "dr" fixes one alignment
  std::optional<std::string> nesting_root;           ///< working: root of the nesting graph
  std::optional<std::string> layer_root;             ///< working: root of a layer graph
  std::optional<std::vector<std::string>> dummy_chains;  ///< working: first dummy of each chain
  std::optional<float> node_separation = 50.0f;
  std::optional<float> edge_separation = 20.0f;
  std::optional<float> rank_separation = 50.0f;
  std::optional<float> margin_x;
  std::optional<float> margin_y;
  std::optional<float> node_rank_factor;  ///< working: spacing factor of the nesting graph
  /// working: for each rank, how many empty ranks were closed right above it (each still
  /// counts as one rank separation in the drawing)
  std::optional<std::vector<std::int32_t>> rank_gaps;
  /// working: the position along the rank axis of each closed rank, set with the nodes' y
  std::optional<std::vector<float>> closed_rank_ys;
  float width = 0;                        ///< out: width of the drawing
  float height = 0;                       ///< out: height of the drawing

  friend bool operator==(const GraphConfig&, const GraphConfig&) = default;
};

/// An optional value held on the heap: the node label carries several large fields that few
/// nodes use, and keeping them out of line keeps node labels small to copy. Behaves like
/// std::optional (deep copies, comparison with std::nullopt).
template <class T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}
  HeapOptional(const T& value) : p_(std::make_unique<T>(value)) {}
  HeapOptional(T&& value) : p_(std::make_unique<T>(std::move(value))) {}
  HeapOptional(const HeapOptional& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  HeapOptional& operator=(const T& value) {
    p_ = std::make_unique<T>(value);
    return *this;
  }
  HeapOptional& operator=(T&& value) {
    p_ = std::make_unique<T>(std::move(value));
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }
  template <class... A>
  T& emplace(A&&... args) {
    p_ = std::make_unique<T>(std::forward<A>(args)...);
    return *p_;
  }
  T value_or(T fallback) const { return p_ ? *p_ : std::move(fallback); }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.p_; }

 private:
  std::unique_ptr<T> p_;
};

/// The subgraphs (clusters) an edge leaves at its tail and enters at its head when it is drawn
/// from or to their frames rather than from or to the nodes it is given between: its far end is
/// ranked beyond the border of each (below the one it leaves, above the one it enters) and its
/// label between the two, outside the subgraph, where the drawn edge runs. A bound that would
/// contradict the other edges is not kept.
struct ClusterEnds {
  std::optional<std::string> tail;
  std::optional<std::string> head;

  friend bool operator==(const ClusterEnds&, const ClusterEnds&) = default;
};

/// The edge label.
struct GraphEdge {
  std::optional<std::string> forward_name;         ///< working: own name while turned around
  std::optional<std::string> label_position = "r"; ///< "l", "r" or "c"
  std::optional<std::vector<GraphEdgePoint>> points;  ///< out: route from tail to head
  std::optional<float> min_length = 1.0f;
  std::optional<float> weight = 1.0f;
  std::optional<float> width = 0.0f;   ///< label width
  std::optional<float> height = 0.0f;  ///< label height
  std::optional<std::int32_t> label_rank;
  std::optional<float> label_offset = 0.0f;
  std::optional<float> cut_value;  ///< working: network simplex
  float x = 0;                     ///< out: label centre
  float y = 0;
  std::optional<bool> reversed;      ///< working: turned by cycle breaking
  std::optional<bool> nesting_edge;  ///< working: added by the nesting graph
  /// The least straight run the route keeps out of its tail's rank, and into its head's rank,
  /// before and after a run across the gap next to it (a marker drawn at that end lies along its
  /// line), in whole units; 0: the layout's own. (Small integers, so that they fit in the
  /// record's padding: a large drawing holds many edge records.)
  std::uint16_t tail_run = 0;
  std::uint16_t head_run = 0;
  HeapOptional<ClusterEnds> cluster_ends;  ///< held apart: few edges have one

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

enum class BorderSide { Left, Right };

/// Where a node stands among the other members of its cluster along the ranks: anywhere, on a
/// rank before all of them, or on a rank after all of them.
enum class ClusterPlace : std::uint8_t { Anywhere, First, Last };

/// The node label. Callers set width and height; everything else starts absent, empty or 0.
struct GraphNode {
  float width = 0;
  float height = 0;
  float x = 0;  ///< out: centre
  float y = 0;
  std::optional<std::int32_t> rank;
  std::optional<std::size_t> order;
  std::optional<std::int32_t> min_rank;
  std::optional<std::int32_t> max_rank;
  std::optional<std::string> dummy;  ///< kind of a node the layout added
  std::optional<std::string> label_position;
  HeapOptional<GraphEdge> edge_label;
  HeapOptional<Edge> edge_obj;
  HeapOptional<Edge> proxied_edge;
  HeapOptional<GraphEdge> self_edge_label;
  std::vector<std::pair<Edge, GraphEdge>> self_edges;
  std::optional<std::string> border_top;
  std::optional<std::string> border_bottom;
  HeapOptional<OrderedMap<std::int32_t, std::string>> border_left;
  HeapOptional<OrderedMap<std::int32_t, std::string>> border_right;
  std::optional<std::string> layer_border_left;
  std::optional<std::string> layer_border_right;
  std::optional<BorderSide> border_type;
  ClusterPlace cluster_place = ClusterPlace::Anywhere;  ///< in: see ClusterPlace
  std::optional<std::size_t> low;
  std::optional<std::size_t> lim;
  std::optional<std::string> parent;

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

/// The layout graph: the caller's graph and every working graph of the layout steps.
using Graph = BasicGraph<GraphConfig, GraphNode, GraphEdge>;

}  // namespace orvex::layout

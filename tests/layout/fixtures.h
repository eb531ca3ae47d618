// Small builders shared by the layout tests.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout/records.h"

namespace orvex::layout::testing {

// Fields not named here keep the defaults of GraphEdge.
inline GraphEdge edge_label(float weight, float min_length) {
  GraphEdge label;
  label.weight = weight;
  label.min_length = min_length;
  return label;
}

inline GraphNode sized(float width, float height) {
  GraphNode n;
  n.width = width;
  n.height = height;
  return n;
}

inline GraphNode ranked(std::int32_t rank) {
  GraphNode n;
  n.rank = rank;
  return n;
}

// The three flags are directed, multigraph and compound, in that order.
inline Graph compound_graph() { return Graph(GraphOption{true, true, true}); }

inline std::vector<std::string> ids(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

inline std::vector<std::string> edge_names(const std::vector<Edge>& edges) {
  std::vector<std::string> out;
  // An edge a→b named x reads "a>b:x" and an unnamed one "a>b", so an empty name still shows as a
  // trailing colon.
  for (const Edge& e : edges) out.push_back(e.v + ">" + e.w + (e.name ? ":" + *e.name : ""));
  return out;
}

/// prefix followed by n in decimal ("n" and 7 give "n7").
inline std::string numbered(const char* prefix, long long n) {
  std::string name(prefix);
  name += std::to_string(n);
  return name;
}

// A node without a rank gives -999, which keeps it apart from rank 0. The node itself must exist,
// since the lookup of a missing one returns a null pointer.
inline std::int32_t rank_of(const Graph& g, const std::string& v) { return g.node(v)->rank.value_or(-999); }

}  // namespace orvex::layout::testing

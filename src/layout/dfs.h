// Depth-first search over a layout graph, in pre-order or post-order, from a list of roots. The
// network simplex uses the post-order of its spanning tree to compute cut values bottom-up.
// Both traversals keep an explicit stack, so the depth of a search is bounded by memory only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "layout/graph.h"
#include "layout/ordered_map.h"

namespace orvex::layout {

/// Visits `graph` from each root in turn ("post" selects post-order, any other text pre-order)
/// and returns the visited ids. A directed graph is walked along successors, an undirected one
/// along neighbours. Throws orvex::Error "Graph does not have node: <id>" for a missing root.
template <class G>
std::vector<std::string> dfs(const G& graph, const std::vector<std::string>& roots, std::string_view order) {
  const bool post = order == "post";
  auto next = [&](const std::string& v) {
    auto found = graph.is_directed() ? graph.successors(v) : graph.neighbors(v);
    return found ? std::move(*found) : std::vector<std::string>{};
  };
  OrderedSet<std::string> visited;
  std::vector<std::string> result;
  for (const std::string& root : roots) {
    if (!graph.has_node(root)) throw Error(fmt::format("Graph does not have node: {}", root));
    if (!post) {
      std::vector<std::string> stack{root};
      while (!stack.empty()) {
        std::string v = std::move(stack.back());
        stack.pop_back();
        if (!visited.insert(v)) continue;
        result.push_back(v);
        std::vector<std::string> ns = next(v);
        for (auto it = ns.rbegin(); it != ns.rend(); ++it) stack.push_back(std::move(*it));
      }
    } else {
      std::vector<std::pair<std::string, bool>> stack{{root, false}};
      while (!stack.empty()) {
        auto [v, expanded] = std::move(stack.back());
        stack.pop_back();
        if (expanded) {
          result.push_back(std::move(v));
          continue;
        }
        if (!visited.insert(v)) continue;
        std::vector<std::string> ns = next(v);
        stack.emplace_back(std::move(v), true);
        for (auto it = ns.rbegin(); it != ns.rend(); ++it) stack.emplace_back(std::move(*it), false);
      }
    }
  }
  return result;
}

}  // namespace orvex::layout

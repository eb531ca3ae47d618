// The graph structure of the layered layout: text-named nodes, directed or undirected edges,
// optionally several edges between two nodes (told apart by name) and optionally a tree of parent
// nodes. Every node, every edge and the graph itself carry a label of a type chosen by the
// instance. Every listing except `neighbors` is in insertion order; the layout steps take their
// tie-breaks from it. A graph is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "layout/ordered_map.h"

namespace orvex::layout {

/// Three creation flags; an absent flag takes the default shown.
struct GraphOption {
  std::optional<bool> directed;    // absent: true
  std::optional<bool> multigraph;  // absent: false
  std::optional<bool> compound;    // absent: false
};

/// The key of an edge: tail, head and optional name.
struct Edge {
  std::string v;
  std::string w;
  std::optional<std::string> name;

  friend bool operator==(const Edge& a, const Edge& b) = default;
};

/// Key of the invisible root of the node tree of a compound graph (a single U+0000) in the calls
/// that name it. The graph itself keeps the root apart from the nodes, so a node may have any
/// name, this one included; top_level() names the root's children without ambiguity.
inline const std::string& graph_root() {
  static const std::string root(1, '\0');
  return root;
}

/// The key under which an edge is stored; an undirected edge has its endpoints ordered first.
std::string edge_args_to_id(bool directed, const std::string& v, const std::string& w,
                            const std::optional<std::string>& name);
Edge edge_args_to_obj(bool directed, const std::string& v, const std::string& w,
                      const std::optional<std::string>& name);
std::string edge_obj_to_id(bool directed, const Edge& edge);

/// The same id, built in a buffer of the calling thread that the next call overwrites: for
/// lookups, which need no id of their own.
const std::string& edge_lookup_id(bool directed, const std::string& v, const std::string& w,
                                  const std::optional<std::string>& name);

/// A graph with graph label GL, node label NL and edge label EL. Labels are owned by the graph;
/// pointers returned by lookups stay valid until that node or edge is removed.
template <class GL, class NL, class EL>
class BasicGraph {
 public:
  explicit BasicGraph(const GraphOption& options = {})
      : directed_(options.directed.value_or(true)),
        multigraph_(options.multigraph.value_or(false)),
        compound_(options.compound.value_or(false)) {}

  BasicGraph(const BasicGraph& other)
      : directed_(other.directed_),
        multigraph_(other.multigraph_),
        compound_(other.compound_),
        label_(other.label_),
        nodes_(other.nodes_),
        edges_(other.edges_),
        root_children_(other.root_children_) {
    relink();
  }
  BasicGraph(BasicGraph&&) noexcept = default;
  BasicGraph& operator=(const BasicGraph& other) {
    if (this != &other) {
      BasicGraph copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  BasicGraph& operator=(BasicGraph&&) noexcept = default;

  bool is_directed() const { return directed_; }
  bool is_multigraph() const { return multigraph_; }
  bool is_compound() const { return compound_; }

  GL& graph() { return label_; }
  const GL& graph() const { return label_; }

  // ----- nodes -----

  /// Adds `v` (with `label`, or the default label) or, when it exists and a label is given,
  /// replaces its label in place.
  BasicGraph& set_node(const std::string& v, std::optional<NL> label = std::nullopt) {
    if (NodeData* existing = nodes_.find(v)) {
      if (label) existing->label = std::move(*label);
      return *this;
    }
    if (compound_) root_children_.insert(v);
    NodeData& data = nodes_.emplace_new(v);
    if (label) data.label = std::move(*label);
    return *this;
  }

  const NL* node(const std::string& v) const {
    const NodeData* data = nodes_.find(v);
    return data ? &data->label : nullptr;
  }
  NL* node_mut(const std::string& v) {
    NodeData* data = nodes_.find(v);
    return data ? &data->label : nullptr;
  }
  bool has_node(const std::string& v) const { return nodes_.contains(v); }
  std::vector<std::string> nodes() const { return nodes_.keys(); }
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t edge_count() const { return edges_.size(); }

  /// Calls f(id, label) for every node in node order. The graph must not change meanwhile.
  template <class F>
  void for_each_node(F&& f) const {
    for (const auto& [id, data] : nodes_) f(id, data.label);
  }
  template <class F>
  void for_each_node_mut(F&& f) {
    for (auto& [id, data] : nodes_) f(id, data.label);
  }

  // ----- the node tree -----

  /// Makes `parent` (the root when absent) the parent of `v`, creating missing nodes. Throws
  /// orvex::Error for a non-compound graph or when the change would make a cycle.
  BasicGraph& set_parent(const std::string& v, const std::optional<std::string>& parent = std::nullopt) {
    if (!compound_) throw Error("Cannot set parent in a non-compound graph");
    if (parent) {
      // Only an ancestor of `parent` can close a cycle, and a node without children is nobody's
      // ancestor: then the walk up the tree is needed only to compare with `parent` itself.
      const NodeData* self = nodes_.find(v);
      const bool may_be_ancestor = self && !self->children.empty();
      if (*parent == v) {
        throw Error(fmt::format("Setting {} as parent of {} would create a cycle", *parent, v));
      }
      std::string current = *parent;
      while (may_be_ancestor) {
        if (current == v) {
          throw Error(fmt::format("Setting {} as parent of {} would create a cycle", *parent, v));
        }
        const NodeData* data = nodes_.find(current);
        if (!data || data->top) break;
        current = data->parent;
      }
      set_node(*parent);
    }
    set_node(v);
    NodeData& data = *nodes_.find(v);
    children_of(data).erase(v);
    data.top = !parent;
    data.parent = parent ? *parent : std::string();
    children_of(data).insert(v);
    return *this;
  }

  /// The parent of `v`; absent for a top-level node, a missing node or a non-compound graph.
  std::optional<std::string> parent(const std::string& v) const {
    if (!compound_) return std::nullopt;
    const NodeData* data = nodes_.find(v);
    if (!data || data->top) return std::nullopt;
    return data->parent;
  }

  /// The children of node `v` in insertion order, or of the root when `v` is graph_root() and no
  /// node has that name; a non-compound graph answers all nodes for the root and nothing
  /// otherwise.
  std::vector<std::string> children(const std::string& v) const {
    const NodeData* data = nodes_.find(v);
    if (!data) return v == graph_root() ? top_level() : std::vector<std::string>{};
    return compound_ ? data->children.values() : std::vector<std::string>{};
  }

  /// The nodes without a parent, in order: the root's children (every node when not compound).
  std::vector<std::string> top_level() const {
    return compound_ ? root_children_.values() : nodes();
  }

  /// True when `v` has at least one child (cheaper than children(v).empty()).
  bool has_children(const std::string& v) const {
    const NodeData* data = nodes_.find(v);
    if (!data) return v == graph_root() && (compound_ ? !root_children_.empty() : !nodes_.empty());
    return compound_ && !data->children.empty();
  }

  // ----- edges -----

  /// Adds the edge v→w (with `label` or the default label), creating missing endpoints, or
  /// replaces the label of an existing one. Throws orvex::Error for a named edge in a graph that
  /// is not a multigraph.
  BasicGraph& set_edge(const std::string& v, const std::string& w, std::optional<EL> label = std::nullopt,
                       const std::optional<std::string>& name = std::nullopt) {
    const std::string& lookup = edge_lookup_id(directed_, v, w, name);
    if (EdgeData* existing = edges_.find(lookup)) {
      if (label) existing->label = std::move(*label);
      return *this;
    }
    if (name && !multigraph_) throw Error("Cannot set a named edge when isMultigraph = false");
    // The id is still in the thread's buffer: nothing since has built another.
    std::string id = lookup;
    NodeData* v_data = &ensure_node(v);
    NodeData* w_data = &ensure_node(w);
    Edge key = edge_args_to_obj(directed_, v, w, name);
    // An undirected edge may have had its ends swapped into order.
    if (!directed_ && key.v != v) std::swap(v_data, w_data);
    EdgeData* stored = label ? &edges_.emplace_new(std::move(id), std::move(key), std::move(*label))
                             : &edges_.emplace_new(std::move(id), std::move(key));
    NodeData& tail = *v_data;
    tail.successors[stored->key.w] += 1;
    tail.out_edges.insert(stored);
    NodeData& head = *w_data;
    head.predecessors[stored->key.v] += 1;
    head.in_edges.insert(stored);
    return *this;
  }

  const EL* edge(const std::string& v, const std::string& w,
                 const std::optional<std::string>& name = std::nullopt) const {
    const EdgeData* data = edges_.find(edge_lookup_id(directed_, v, w, name));
    return data ? &data->label : nullptr;
  }
  EL* edge_mut(const std::string& v, const std::string& w, const std::optional<std::string>& name = std::nullopt) {
    EdgeData* data = edges_.find(edge_lookup_id(directed_, v, w, name));
    return data ? &data->label : nullptr;
  }
  const EL* edge_with_obj(const Edge& e) const { return edge(e.v, e.w, e.name); }
  EL* edge_with_obj_mut(const Edge& e) { return edge_mut(e.v, e.w, e.name); }
  bool has_edge(const std::string& v, const std::string& w,
                const std::optional<std::string>& name = std::nullopt) const {
    return edges_.contains(edge_lookup_id(directed_, v, w, name));
  }

  std::vector<Edge> edges() const {
    std::vector<Edge> out;
    out.reserve(edges_.size());
    for (const auto& [id, data] : edges_) out.push_back(data.key);
    return out;
  }

  /// Calls f(edge, label) for every edge in edge order. The graph must not change meanwhile.
  template <class F>
  void for_each_edge(F&& f) const {
    for (const auto& [id, data] : edges_) f(data.key, data.label);
  }
  template <class F>
  void for_each_edge_mut(F&& f) {
    for (auto& [id, data] : edges_) f(data.key, data.label);
  }

  BasicGraph& remove_edge(const std::string& v, const std::string& w,
                          const std::optional<std::string>& name = std::nullopt) {
    const std::string& id = edge_lookup_id(directed_, v, w, name);
    EdgeData* data = edges_.find(id);
    if (!data) return *this;
    const Edge& key = data->key;
    NodeData& tail = *nodes_.find(key.v);
    NodeData& head = *nodes_.find(key.w);
    decrement(head.predecessors, key.v);
    decrement(tail.successors, key.w);
    head.in_edges.erase(data);
    tail.out_edges.erase(data);
    // `id` still holds this edge's id: nothing above builds another.
    edges_.erase(id);
    return *this;
  }
  BasicGraph& remove_edge(const Edge& e) { return remove_edge(e.v, e.w, e.name); }

  /// Removes `v` with all its edges; its children (compound) move to the top level.
  BasicGraph& remove_node(const std::string& v) {
    NodeData* data = nodes_.find(v);
    if (!data) return *this;
    if (compound_) {
      children_of(*data).erase(v);
      for (const std::string& child : data->children.values()) {
        NodeData& c = *nodes_.find(child);
        c.top = true;
        c.parent.clear();
        root_children_.insert(child);
      }
      data->children.clear();
    }
    for (const EdgeData* e : data->in_edges.values()) remove_edge(Edge(e->key));
    for (const EdgeData* e : data->out_edges.values()) remove_edge(Edge(e->key));
    nodes_.erase(v);
    return *this;
  }

  /// Edges into `v` (only those from `u` when given); absent for a missing node.
  std::optional<std::vector<Edge>> in_edges(const std::string& v,
                                            const std::optional<std::string>& u = std::nullopt) const {
    const NodeData* data = nodes_.find(v);
    if (!data) return std::nullopt;
    return collect(data->in_edges, u, /*match_tail=*/true);
  }
  /// Edges out of `v` (only those into `w` when given); absent for a missing node.
  std::optional<std::vector<Edge>> out_edges(const std::string& v,
                                             const std::optional<std::string>& w = std::nullopt) const {
    const NodeData* data = nodes_.find(v);
    if (!data) return std::nullopt;
    return collect(data->out_edges, w, /*match_tail=*/false);
  }
  /// The in-edges and then the out-edges of `v`, filtered by the other end when given.
  std::optional<std::vector<Edge>> node_edges(const std::string& v,
                                              const std::optional<std::string>& other = std::nullopt) const {
    const NodeData* data = nodes_.find(v);
    if (!data) return std::nullopt;
    std::vector<Edge> out = collect(data->in_edges, other, true);
    std::vector<Edge> outs = collect(data->out_edges, other, false);
    out.insert(out.end(), std::make_move_iterator(outs.begin()), std::make_move_iterator(outs.end()));
    return out;
  }

  std::optional<std::vector<std::string>> predecessors(const std::string& v) const {
    const NodeData* data = nodes_.find(v);
    if (!data) return std::nullopt;
    return data->predecessors.keys();
  }
  std::optional<std::vector<std::string>> successors(const std::string& v) const {
    const NodeData* data = nodes_.find(v);
    if (!data) return std::nullopt;
    return data->successors.keys();
  }
  /// The first successor of `v`, or nullptr for a missing node or one without successors; valid
  /// until the graph changes.
  const std::string* first_successor(const std::string& v) const {
    const NodeData* data = nodes_.find(v);
    if (!data || data->successors.empty()) return nullptr;
    return &data->successors.front().first;
  }
  /// Every distinct predecessor and successor once: the predecessors, then the successors not
  /// already listed. Callers must not rely on this order.
  std::optional<std::vector<std::string>> neighbors(const std::string& v) const {
    const NodeData* data = nodes_.find(v);
    if (!data) return std::nullopt;
    std::vector<std::string> out = data->predecessors.keys();
    for (const auto& [s, count] : data->successors) {
      if (!data->predecessors.contains(s)) out.push_back(s);
    }
    return out;
  }

  /// Nodes without in-edges, in node order.
  std::vector<std::string> sources() const {
    std::vector<std::string> out;
    for (const auto& [id, data] : nodes_) {
      if (data.in_edges.empty()) out.push_back(id);
    }
    return out;
  }

  /// Calls f(edge, label) for every in-edge (out-edge) of `v`, in order, without copying. The
  /// graph must not change meanwhile.
  template <class F>
  void for_each_in_edge(const std::string& v, F&& f) const {
    if (const NodeData* data = nodes_.find(v)) {
      for (const EdgeData* e : data->in_edges) f(e->key, e->label);
    }
  }
  template <class F>
  void for_each_out_edge(const std::string& v, F&& f) const {
    if (const NodeData* data = nodes_.find(v)) {
      for (const EdgeData* e : data->out_edges) f(e->key, e->label);
    }
  }
  /// Calls f(id) for every predecessor (successor) of `v`, in order, without copying.
  template <class F>
  void for_each_predecessor(const std::string& v, F&& f) const {
    if (const NodeData* data = nodes_.find(v)) {
      for (const auto& [u, count] : data->predecessors) f(u);
    }
  }
  template <class F>
  void for_each_successor(const std::string& v, F&& f) const {
    if (const NodeData* data = nodes_.find(v)) {
      for (const auto& [w, count] : data->successors) f(w);
    }
  }

  /// Number of in-edges and out-edges of an existing node (0 for a missing one).
  std::size_t in_degree(const std::string& v) const {
    const NodeData* data = nodes_.find(v);
    return data ? data->in_edges.size() : 0;
  }
  std::size_t out_degree(const std::string& v) const {
    const NodeData* data = nodes_.find(v);
    return data ? data->out_edges.size() : 0;
  }

 private:
  struct EdgeData;
  struct NodeData {
    NL label{};
    OrderedSet<EdgeData*> in_edges;   // edges whose head is this node
    OrderedSet<EdgeData*> out_edges;  // edges whose tail is this node
    OrderedMap<std::string, unsigned> predecessors;
    OrderedMap<std::string, unsigned> successors;
    bool top = true;                    // compound only: the root is the parent
    std::string parent;                 // compound only, when not top
    OrderedSet<std::string> children;   // compound only
  };
  struct EdgeData {
    // Constructors of its own, so that a record is built in place in its map by any compiler.
    explicit EdgeData(Edge k) : key(std::move(k)) {}
    EdgeData(Edge k, EL l) : key(std::move(k)), label(std::move(l)) {}
    Edge key;
    EL label{};
  };

  // The data of `v`, added with the default label when missing.
  NodeData& ensure_node(const std::string& v) {
    if (NodeData* existing = nodes_.find(v)) return *existing;
    if (compound_) root_children_.insert(v);
    return nodes_.emplace_new(v);
  }

  static void decrement(OrderedMap<std::string, unsigned>& counts, const std::string& key) {
    unsigned* count = counts.find(key);
    if (!count) return;
    if (--*count == 0) counts.erase(key);
  }

  // The children set that holds `data`: the root's or its parent node's.
  OrderedSet<std::string>& children_of(const NodeData& data) {
    if (data.top) return root_children_;
    return nodes_.find(data.parent)->children;
  }

  std::vector<Edge> collect(const OrderedSet<EdgeData*>& edges, const std::optional<std::string>& other,
                            bool match_tail) const {
    std::vector<Edge> out;
    out.reserve(edges.size());
    for (const EdgeData* data : edges) {
      const Edge& e = data->key;
      if (other && (match_tail ? e.v : e.w) != *other) continue;
      out.push_back(e);
    }
    return out;
  }

  // The adjacency sets hold the edges themselves; a copy files its own edges again. Within a
  // node the edges keep their order, which is always their order in the graph's edge list.
  void relink() {
    for (auto& [id, node] : nodes_) {
      node.in_edges.clear();
      node.out_edges.clear();
    }
    for (auto& [id, data] : edges_) {
      nodes_.find(data.key.v)->out_edges.insert(&data);
      nodes_.find(data.key.w)->in_edges.insert(&data);
    }
  }

  bool directed_;
  bool multigraph_;
  bool compound_;
  GL label_{};
  OrderedMap<std::string, NodeData> nodes_;
  OrderedMap<std::string, EdgeData> edges_;
  OrderedSet<std::string> root_children_;
};

}  // namespace orvex::layout

#include "layout/graph.h"

#include <algorithm>

namespace orvex::layout {
namespace {

// Byte-wise order on UTF-8 text, a proper prefix comparing smaller (std::string's compare on
// char may be signed, so compare as unsigned bytes).
bool bytes_greater(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x > y;
  }
  return a.size() > b.size();
}

// Appends `part` with the bytes U+0000, U+0001 and U+0002 escaped by a U+0002 in front, so that
// the separators below stay unambiguous whatever the names hold: two different edges never get
// the same id. Names without those bytes are copied as they are.
void append_escaped(std::string& id, const std::string& part) {
  const auto needs_escape = [](char c) { return static_cast<unsigned char>(c) <= 2; };
  if (std::none_of(part.begin(), part.end(), needs_escape)) {
    id.append(part);
    return;
  }
  for (const char c : part) {
    if (needs_escape(c)) id += '\x02';
    id += c;
  }
}

void build_id(std::string& id, bool directed, const std::string& v, const std::string& w,
              const std::optional<std::string>& name) {
  const bool swap = !directed && bytes_greater(v, w);
  const std::string& tail = swap ? w : v;
  const std::string& head = swap ? v : w;
  id.clear();
  id.reserve(tail.size() + head.size() + 3 + (name ? name->size() : 0));
  append_escaped(id, tail);
  id += '\x01';
  append_escaped(id, head);
  id += '\x01';
  if (name) {
    append_escaped(id, *name);
  } else {
    id += '\0';
  }
}

}  // namespace

std::string edge_args_to_id(bool directed, const std::string& v, const std::string& w,
                            const std::optional<std::string>& name) {
  std::string id;
  build_id(id, directed, v, w, name);
  return id;
}

const std::string& edge_lookup_id(bool directed, const std::string& v, const std::string& w,
                                  const std::optional<std::string>& name) {
  thread_local std::string id;
  build_id(id, directed, v, w, name);
  return id;
}

Edge edge_args_to_obj(bool directed, const std::string& v, const std::string& w,
                      const std::optional<std::string>& name) {
  if (!directed && bytes_greater(v, w)) return Edge{w, v, name};
  return Edge{v, w, name};
}

std::string edge_obj_to_id(bool directed, const Edge& edge) {
  return edge_args_to_id(directed, edge.v, edge.w, edge.name);
}

}  // namespace orvex::layout

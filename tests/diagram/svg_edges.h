// Reads back, from an SVG document as the diagram renderers write it, the boxes it draws and the
// edges that carry a marker (an arrowhead, a class marker), and checks how each edge meets its
// box: the last drawn segment has a length and a direction, and runs into the box it ends at; a
// marker's tip (its farthest point along the line) lies on the box's border. Group translations
// count. For tests; not a general SVG reader.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "svg_text_boxes.h"

namespace orvex::diagram::test {

struct Xy {
  double x = 0, y = 0;
};

struct DrawnBox {
  double left, top, right, bottom;
  std::string what;      // the element and where it is, for messages
  std::vector<Xy> outline;  // a polygon's corners; empty for a rectangle or an ellipse
  bool ellipse = false;
};

// One drawn path or line: its points (curves sampled) and the direction it leaves its first
// point and reaches its last, nothing where that drawn segment has no length.
struct DrawnEdge {
  std::vector<Xy> points;
  std::optional<Xy> start_direction;  // unit, pointing into the path
  std::optional<Xy> end_direction;    // unit, along the path at its end
  std::string marker_start, marker_end;  // marker ids, empty for none
  std::string d;
};

struct MarkerShape {
  double ref_x = 0;
  double scale = 1;  // user units per marker unit
  double least_x = 0, most_x = 0;
};

namespace svg_edges_detail {

using svg_text_detail::numbers;

inline std::optional<Xy> unit(double dx, double dy) {
  const double length = std::hypot(dx, dy);
  if (length < 0.05) return std::nullopt;
  return Xy{dx / length, dy / length};
}

// The points of path data (absolute M, L, H, V, C, Q and Z), curves sampled, with the direction
// of its first and its last drawn segment as SVG takes it for a marker.
inline DrawnEdge read_path(const std::string& d) {
  DrawnEdge e;
  e.d = d;
  std::vector<std::pair<char, std::vector<double>>> commands;
  for (std::size_t at = 0; at < d.size();) {
    const std::size_t start = d.find_first_of("MLHVCQZ", at);
    if (start == std::string::npos) break;
    const std::size_t next = d.find_first_of("MLHVCQZ", start + 1);
    commands.emplace_back(d[start], numbers(d.substr(start + 1, (next == std::string::npos ? d.size() : next) - start - 1)));
    at = next == std::string::npos ? d.size() : next;
  }
  Xy at{}, first{};
  bool started = false;
  std::optional<Xy> last_direction;
  auto segment = [&](Xy to, Xy tangent_from_start, Xy tangent_into_end) {
    const std::optional<Xy> out = unit(tangent_from_start.x, tangent_from_start.y);
    if (!e.start_direction && e.points.size() == 1) e.start_direction = out;
    last_direction = unit(tangent_into_end.x, tangent_into_end.y);
    at = to;
  };
  for (const auto& [c, v] : commands) {
    if (c == 'M' && v.size() >= 2) {
      at = first = {v[0], v[1]};
      if (!started) e.points.push_back(at);
      started = true;
    } else if ((c == 'L' || c == 'H' || c == 'V') && !v.empty()) {
      const Xy to = c == 'L' && v.size() >= 2 ? Xy{v[0], v[1]} : c == 'H' ? Xy{v[0], at.y} : c == 'V' ? Xy{at.x, v[0]} : at;
      const Xy delta{to.x - at.x, to.y - at.y};
      segment(to, delta, delta);
      e.points.push_back(to);
    } else if (c == 'C' && v.size() >= 6) {
      const Xy p0 = at, c1{v[0], v[1]}, c2{v[2], v[3]}, p3{v[4], v[5]};
      for (int k = 1; k <= 16; ++k) {
        const double t = k / 16.0, u = 1 - t;
        e.points.push_back({u * u * u * p0.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * p3.x,
                            u * u * u * p0.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * p3.y});
      }
      // A marker takes the curve's tangent: from a control point that differs from the end.
      const Xy start_tangent = unit(c1.x - p0.x, c1.y - p0.y) ? Xy{c1.x - p0.x, c1.y - p0.y} : Xy{c2.x - p0.x, c2.y - p0.y};
      const Xy end_tangent = unit(p3.x - c2.x, p3.y - c2.y) ? Xy{p3.x - c2.x, p3.y - c2.y} : Xy{p3.x - c1.x, p3.y - c1.y};
      segment(p3, start_tangent, end_tangent);
    } else if (c == 'Q' && v.size() >= 4) {
      const Xy p0 = at, c1{v[0], v[1]}, p2{v[2], v[3]};
      for (int k = 1; k <= 16; ++k) {
        const double t = k / 16.0, u = 1 - t;
        e.points.push_back({u * u * p0.x + 2 * u * t * c1.x + t * t * p2.x, u * u * p0.y + 2 * u * t * c1.y + t * t * p2.y});
      }
      segment(p2, {c1.x - p0.x, c1.y - p0.y}, {p2.x - c1.x, p2.y - c1.y});
    } else if (c == 'Z') {
      segment(first, {first.x - at.x, first.y - at.y}, {first.x - at.x, first.y - at.y});
      e.points.push_back(first);
    }
  }
  e.end_direction = last_direction;
  return e;
}

inline std::string marker_id(const svg_text_detail::Attributes& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end()) return {};
  const std::size_t hash = it->second.find('#');
  const std::size_t close = it->second.find(')');
  return hash == std::string::npos ? std::string() : it->second.substr(hash + 1, close - hash - 1);
}

inline double attribute(const svg_text_detail::Attributes& a, const char* key, double fallback) {
  auto it = a.find(key);
  return it == a.end() ? fallback : std::atof(it->second.c_str());
}

}  // namespace svg_edges_detail

struct DrawnDiagram {
  std::vector<DrawnBox> boxes;
  std::vector<DrawnBox> labels;  // the boxes drawn under edge labels
  std::vector<DrawnEdge> edges;  // paths and lines with a marker
  std::map<std::string, MarkerShape> markers;
};

/// The boxes (rectangles, polygons, circles and ellipses that are neither the background, a
/// label's box nor inside a marker), the labels' boxes and the edges with markers of a document.
inline DrawnDiagram read_drawing(const std::string& svg) {
  using namespace svg_text_detail;
  using namespace svg_edges_detail;
  DrawnDiagram out;
  const ViewBox view = view_box_of(svg);
  std::vector<Matrix> stack{Matrix{}};
  std::string marker;  // the marker being read
  auto add_box = [&](double x0, double y0, double x1, double y1, const std::string& what,
                     std::vector<DrawnBox>& to) -> DrawnBox& {
    const auto [ax, ay] = stack.back().apply(x0, y0);
    const auto [bx, by] = stack.back().apply(x1, y1);
    to.push_back({std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by), what, {}, false});
    return to.back();
  };
  for (const Tag& tag : tags(svg)) {
    if (tag.name.empty()) continue;
    if (tag.name[0] == '/') {
      if (tag.name == "/marker") marker.clear();
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    const Attributes& a = tag.attributes;
    Matrix m = stack.back();
    if (auto it = a.find("transform"); it != a.end()) m = m.then(parse_transform(it->second));
    if (!tag.self_closing) stack.push_back(m);
    if (tag.name == "marker") {
      marker = a.count("id") ? a.at("id") : "";
      MarkerShape shape;
      shape.ref_x = attribute(a, "refX", 0);
      if (auto vb = a.find("viewBox"); vb != a.end()) {
        const std::vector<double> v = numbers(vb->second);
        if (v.size() == 4 && v[2] > 0) shape.scale = attribute(a, "markerWidth", 3) / v[2];
      }
      shape.least_x = 1e300;
      shape.most_x = -1e300;
      out.markers[marker] = shape;
      continue;
    }
    if (!marker.empty()) {
      MarkerShape& shape = out.markers[marker];
      std::vector<double> xs;
      if (tag.name == "path" && a.count("d")) {
        for (const Xy& p : read_path(a.at("d")).points) xs.push_back(p.x);
      } else if (tag.name == "circle") {
        xs = {attribute(a, "cx", 0) - attribute(a, "r", 0), attribute(a, "cx", 0) + attribute(a, "r", 0)};
      }
      for (double x : xs) {
        shape.least_x = std::min(shape.least_x, x);
        shape.most_x = std::max(shape.most_x, x);
      }
      continue;
    }
    const bool label_box = (a.count("stroke") && a.at("stroke") == "#d0d5dd") || a.count("opacity") ||
                           (a.count("class") && a.at("class").find("labelBkg") != std::string::npos) ||
                           (a.count("fill") && (a.at("fill") == "#E8E8E8" || a.at("fill") == "#ffffff" ||
                                                a.at("fill") == "white"));
    if (tag.name == "rect") {
      const double x = attribute(a, "x", 0), y = attribute(a, "y", 0);
      const double w = attribute(a, "width", 0), h = attribute(a, "height", 0);
      const bool background = w >= view.width - 1 && h >= view.height - 1;
      const std::string where = std::to_string(x) + "," + std::to_string(y);
      if (!background && w > 0 && h > 0) {
        add_box(x, y, x + w, y + h, (label_box ? "label at " : "rect at ") + where, label_box ? out.labels : out.boxes);
      }
    } else if (tag.name == "polygon" && a.count("points")) {
      const std::vector<double> v = numbers(a.at("points"));
      double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
      for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
        x0 = std::min(x0, v[i]);
        x1 = std::max(x1, v[i]);
        y0 = std::min(y0, v[i + 1]);
        y1 = std::max(y1, v[i + 1]);
      }
      if (x0 < x1) {
        DrawnBox& box = add_box(x0, y0, x1, y1, "polygon at " + std::to_string(x0) + "," + std::to_string(y0), out.boxes);
        for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
          const auto [px, py] = stack.back().apply(v[i], v[i + 1]);
          box.outline.push_back({px, py});
        }
      }
    } else if ((tag.name == "circle" || tag.name == "ellipse") && !label_box) {
      const double cx = attribute(a, "cx", 0), cy = attribute(a, "cy", 0);
      const double rx = attribute(a, tag.name == "circle" ? "r" : "rx", 0);
      const double ry = attribute(a, tag.name == "circle" ? "r" : "ry", 0);
      if (rx > 0 && ry > 0) {
        add_box(cx - rx, cy - ry, cx + rx, cy + ry, tag.name + " at " + std::to_string(cx) + "," + std::to_string(cy),
                out.boxes)
            .ellipse = true;
      }
    }
    const std::string start = marker_id(a, "marker-start"), end = marker_id(a, "marker-end");
    if (start.empty() && end.empty()) continue;
    DrawnEdge e;
    if (tag.name == "path" && a.count("d")) {
      e = read_path(a.at("d"));
    } else if (tag.name == "line") {
      e = read_path("M" + a.at("x1") + "," + a.at("y1") + "L" + a.at("x2") + "," + a.at("y2"));
    } else {
      continue;
    }
    for (Xy& p : e.points) {
      const auto [px, py] = m.apply(p.x, p.y);
      p = {px, py};
    }
    e.marker_start = start;
    e.marker_end = end;
    out.edges.push_back(std::move(e));
  }
  return out;
}

/// Whether p lies inside the shape, at least `margin` from its outline.
inline bool inside_shape(const DrawnBox& b, Xy p, double margin = 0.5);

/// How far p lies from the shape's outline (0 on it).
inline double outline_distance(const DrawnBox& b, Xy p) {
  if (b.ellipse) {
    const double cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
    const double r = (b.right - b.left) / 2, ry = (b.bottom - b.top) / 2;
    // Distance to the ellipse, taken on the circle it scales to.
    const double dx = p.x - cx, dy = (p.y - cy) * (ry > 0 ? r / ry : 1);
    return std::fabs(std::hypot(dx, dy) - r);
  }
  if (!b.outline.empty()) {
    double best = 1e300;
    for (std::size_t i = 0; i < b.outline.size(); ++i) {
      const Xy a = b.outline[i], c = b.outline[(i + 1) % b.outline.size()];
      const double lx = c.x - a.x, ly = c.y - a.y;
      const double length2 = lx * lx + ly * ly;
      const double t = length2 > 0 ? std::clamp(((p.x - a.x) * lx + (p.y - a.y) * ly) / length2, 0.0, 1.0) : 0;
      best = std::min(best, std::hypot(p.x - a.x - lx * t, p.y - a.y - ly * t));
    }
    return best;
  }
  const double dx = std::max({b.left - p.x, 0.0, p.x - b.right});
  const double dy = std::max({b.top - p.y, 0.0, p.y - b.bottom});
  if (dx > 0 || dy > 0) return std::hypot(dx, dy);
  return std::min({p.x - b.left, b.right - p.x, p.y - b.top, b.bottom - p.y});
}

inline bool inside_shape(const DrawnBox& b, Xy p, double margin) {
  if (!(p.x > b.left && p.x < b.right && p.y > b.top && p.y < b.bottom)) return false;
  if (b.ellipse || !b.outline.empty()) {
    bool in = !b.outline.empty() ? false : true;
    if (!b.outline.empty()) {
      for (std::size_t i = 0, j = b.outline.size() - 1; i < b.outline.size(); j = i++) {
        const Xy a = b.outline[i], c = b.outline[j];
        if ((a.y > p.y) != (c.y > p.y) && p.x < (c.x - a.x) * (p.y - a.y) / (c.y - a.y) + a.x) in = !in;
      }
    } else {
      const double cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
      const double rx = (b.right - b.left) / 2, ry = (b.bottom - b.top) / 2;
      in = (p.x - cx) * (p.x - cx) / (rx * rx) + (p.y - cy) * (p.y - cy) / (ry * ry) < 1;
    }
    return in && outline_distance(b, p) >= margin;
  }
  return outline_distance(b, p) >= margin;
}

/// The box whose outline lies nearest to p, when one lies within `reach`.
inline const DrawnBox* box_at(const DrawnDiagram& d, Xy p, double reach) {
  const DrawnBox* best = nullptr;
  double nearest = reach;
  for (const DrawnBox& b : d.boxes) {
    const double distance = outline_distance(b, p);
    if (distance <= nearest) {
      nearest = distance;
      best = &b;
    }
  }
  return best;
}

/// Edges whose drawn end (or start, when the marker is there) has no direction, or does not run
/// into the box it ends at: the line from the end onwards along its last direction must enter
/// that box within `reach`. Ends that meet no box (a sequence diagram's lifeline) are left out.
inline std::vector<std::string> ends_not_pointing_in(const DrawnDiagram& d, double reach = 14) {
  std::vector<std::string> out;
  for (const DrawnEdge& e : d.edges) {
    if (e.points.size() < 2) continue;
    for (const bool at_end : {true, false}) {
      if ((at_end ? e.marker_end : e.marker_start).empty()) continue;
      const std::optional<Xy> direction = at_end ? e.end_direction : e.start_direction;
      if (!direction) {
        out.push_back("an edge whose drawn " + std::string(at_end ? "last" : "first") +
                      " segment has no length: " + e.d.substr(0, 120));
        continue;
      }
      // Along the line into the box: onwards from the end, backwards from the start.
      const Xy p = at_end ? e.points.back() : e.points.front();
      const Xy into = at_end ? *direction : Xy{-direction->x, -direction->y};
      const DrawnBox* box = box_at(d, p, reach);
      if (!box) continue;
      // Into the nearest box, or another as near (two boxes a small gap apart).
      bool enters = false;
      for (const DrawnBox& b : d.boxes) {
        if (outline_distance(b, p) > reach) continue;
        for (double t = 0; t <= reach && !enters; t += 0.5) enters = inside_shape(b, {p.x + into.x * t, p.y + into.y * t});
      }
      if (!enters) {
        out.push_back("an edge that does not point into " + box->what + " at its " +
                      (at_end ? "end" : "start") + ": " + e.d.substr(0, 120));
      }
    }
  }
  return out;
}

/// Markers whose tip (the marker's point farthest along the line, towards the box) lies farther
/// than `tolerance` from the outline of every box.
inline std::vector<std::string> markers_off_their_border(const DrawnDiagram& d, double tolerance = 1.5) {
  std::vector<std::string> out;
  for (const DrawnEdge& e : d.edges) {
    for (const bool at_end : {true, false}) {
      const std::string& id = at_end ? e.marker_end : e.marker_start;
      auto shape = d.markers.find(id);
      const std::optional<Xy> direction = at_end ? e.end_direction : e.start_direction;
      if (id.empty() || shape == d.markers.end() || !direction || e.points.empty()) continue;
      const MarkerShape& m = shape->second;
      const double offset = ((at_end ? m.most_x : m.least_x) - m.ref_x) * m.scale;
      const Xy p = at_end ? e.points.back() : e.points.front();
      const Xy tip{p.x + direction->x * offset, p.y + direction->y * offset};
      const DrawnBox* box = box_at(d, tip, tolerance);
      if (!box) {
        out.push_back("marker " + id + " with its tip at " + std::to_string(tip.x) + "," +
                      std::to_string(tip.y) + " off every border: " + e.d.substr(0, 120));
      }
    }
  }
  return out;
}

/// Whether the drawn line of the edge enters the shape by more than `margin`.
inline bool runs_through(const DrawnBox& b, const DrawnEdge& e, double margin = 1.0) {
  for (std::size_t i = 0; i + 1 < e.points.size(); ++i) {
    const Xy a = e.points[i], c = e.points[i + 1];
    if (std::max(a.x, c.x) <= b.left || std::min(a.x, c.x) >= b.right || std::max(a.y, c.y) <= b.top ||
        std::min(a.y, c.y) >= b.bottom) {
      continue;
    }
    const int steps = std::max(1, static_cast<int>(std::hypot(c.x - a.x, c.y - a.y) / 2));
    for (int k = 0; k <= steps; ++k) {
      if (inside_shape(b, {a.x + (c.x - a.x) * k / steps, a.y + (c.y - a.y) * k / steps}, margin)) return true;
    }
  }
  return false;
}

/// How far the drawn line of the edge passes from p.
inline double distance_to_edge(const DrawnEdge& e, Xy p) {
  double best = 1e300;
  for (std::size_t i = 0; i + 1 < e.points.size(); ++i) {
    const Xy a = e.points[i], c = e.points[i + 1];
    const double lx = c.x - a.x, ly = c.y - a.y, length2 = lx * lx + ly * ly;
    const double t = length2 > 0 ? std::clamp(((p.x - a.x) * lx + (p.y - a.y) * ly) / length2, 0.0, 1.0) : 0;
    best = std::min(best, std::hypot(p.x - a.x - lx * t, p.y - a.y - ly * t));
  }
  return best;
}

/// Labels whose box an edge runs through (by more than a unit) other than the label's own edge,
/// taken to be the edge drawn nearest to the label's centre (a label sits on its edge). One line
/// per label.
inline std::vector<std::string> edges_through_labels(const DrawnDiagram& d) {
  std::vector<std::string> out;
  for (const DrawnBox& label : d.labels) {
    const Xy centre{(label.left + label.right) / 2, (label.top + label.bottom) / 2};
    const DrawnEdge* own = nullptr;
    double nearest = 1e300;
    for (const DrawnEdge& e : d.edges) {
      const double distance = distance_to_edge(e, centre);
      if (distance < nearest) {
        nearest = distance;
        own = &e;
      }
    }
    for (const DrawnEdge& e : d.edges) {
      if (&e != own && runs_through(label, e)) {
        out.push_back("an edge through the " + label.what + ": " + e.d.substr(0, 120));
        break;
      }
    }
  }
  return out;
}

/// Edges whose drawn line enters a box (by more than a unit) other than the boxes at its two
/// ends; boxes that hold other boxes (a subgraph's frame, a boundary) are passed through freely.
inline std::vector<std::string> edges_through_boxes(const DrawnDiagram& d, double reach = 14) {
  std::vector<const DrawnBox*> solid;
  for (const DrawnBox& b : d.boxes) {
    bool holds = false;
    for (const DrawnBox& other : d.boxes) {
      holds = holds || (&other != &b && other.left >= b.left && other.right <= b.right &&
                        other.top >= b.top && other.bottom <= b.bottom);
    }
    if (!holds) solid.push_back(&b);
  }
  std::vector<std::string> out;
  for (const DrawnEdge& e : d.edges) {
    if (e.points.size() < 2) continue;
    const DrawnBox* first = box_at(d, e.points.front(), reach);
    const DrawnBox* last = box_at(d, e.points.back(), reach);
    for (const DrawnBox* b : solid) {
      if (b == first || b == last) continue;
      if (runs_through(*b, e)) out.push_back("an edge through " + b->what + ": " + e.d.substr(0, 120));
    }
  }
  return out;
}

/// The ends of edges whose marker (an arrowhead at the end, a class or cardinality marker at the
/// start) turns away from its line: the direction from the point `run` units back along the drawn
/// line (or as far as the marker lies over its line, when that is longer) to the end differs from
/// the marker's by more than `degrees` (a long flat run ending in a short turn into the box).
inline std::vector<std::string> hooked_heads(const DrawnDiagram& d, double run = 12, double degrees = 30) {
  std::vector<std::string> out;
  for (const DrawnEdge& e : d.edges) {
    if (e.points.size() < 2) continue;
    for (const bool at_end : {true, false}) {
      const std::string& id = at_end ? e.marker_end : e.marker_start;
      const std::optional<Xy> direction = at_end ? e.end_direction : e.start_direction;
      if (id.empty() || !direction) continue;
      // How far the marker reaches back over its line from the end (on from the start).
      double reach = run;
      if (auto shape = d.markers.find(id); shape != d.markers.end() && shape->second.least_x <= shape->second.most_x) {
        const MarkerShape& m = shape->second;
        reach = std::max(reach, (at_end ? m.ref_x - m.least_x : m.most_x - m.ref_x) * m.scale);
      }
      // The points from the marked end inwards.
      std::vector<Xy> line(e.points.begin(), e.points.end());
      if (!at_end) std::reverse(line.begin(), line.end());
      double left = reach;
      Xy back = line.front();
      for (std::size_t i = line.size() - 1; i > 0; --i) {
        const Xy a = line[i - 1], b = line[i];
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        if (length >= left) {
          back = {b.x + (a.x - b.x) * left / length, b.y + (a.y - b.y) * left / length};
          break;
        }
        left -= length;
      }
      const Xy tip = line.back();
      const double length = std::hypot(tip.x - back.x, tip.y - back.y);
      if (length < 0.05) continue;
      // The marker's direction towards its end: along the line at the end, against it at the start.
      const Xy towards = at_end ? *direction : Xy{-direction->x, -direction->y};
      const double cosine = ((tip.x - back.x) * towards.x + (tip.y - back.y) * towards.y) / length;
      if (cosine < std::cos(degrees * M_PI / 180)) {
        out.push_back("a " + std::string(at_end ? "head" : "start marker") + " " +
                      std::to_string(std::acos(std::clamp(cosine, -1.0, 1.0)) * 180 / M_PI) +
                      " degrees off its line at " + std::to_string(tip.x) + "," + std::to_string(tip.y) + ": " +
                      e.d.substr(0, 120));
      }
    }
  }
  return out;
}

/// An end marker drawn as an arrowhead: a triangle from the marker's least to its most x along
/// the line, as wide as it is long.
struct DrawnHead {
  Xy tip, left, right;
  const DrawnEdge* edge = nullptr;

  /// Whether q lies inside the triangle by more than a hair.
  bool holds(Xy q) const {
    auto side = [&](Xy a, Xy b) { return (b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x); };
    const double s1 = side(tip, left), s2 = side(left, right), s3 = side(right, tip);
    return (s1 > 0.25 && s2 > 0.25 && s3 > 0.25) || (s1 < -0.25 && s2 < -0.25 && s3 < -0.25);
  }
  /// Points spread over the triangle, its corners included.
  std::vector<Xy> samples() const {
    std::vector<Xy> out;
    for (int a = 0; a <= 8; ++a) {
      for (int b = 0; a + b <= 8; ++b) {
        const double u = a / 8.0, v = b / 8.0, w = 1 - u - v;
        out.push_back({tip.x * u + left.x * v + right.x * w, tip.y * u + left.y * v + right.y * w});
      }
    }
    return out;
  }
};

/// The arrowheads at the ends of the drawn edges.
inline std::vector<DrawnHead> end_heads(const DrawnDiagram& d) {
  std::vector<DrawnHead> heads;
  for (const DrawnEdge& e : d.edges) {
    auto shape = d.markers.find(e.marker_end);
    if (e.marker_end.empty() || shape == d.markers.end() || !e.end_direction || e.points.empty()) continue;
    const MarkerShape& m = shape->second;
    const Xy dir = *e.end_direction, across{-dir.y, dir.x}, p = e.points.back();
    const double front = (m.most_x - m.ref_x) * m.scale, rear = (m.least_x - m.ref_x) * m.scale;
    const double half = (m.most_x - m.least_x) * m.scale / 2;
    const Xy base{p.x + dir.x * rear, p.y + dir.y * rear};
    heads.push_back({{p.x + dir.x * front, p.y + dir.y * front},
                     {base.x + across.x * half, base.y + across.y * half},
                     {base.x - across.x * half, base.y - across.y * half},
                     &e});
  }
  return heads;
}

/// Pairs of arrowheads that overlap.
inline std::vector<std::string> overlapping_heads(const DrawnDiagram& d) {
  const std::vector<DrawnHead> heads = end_heads(d);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    for (std::size_t j = i + 1; j < heads.size(); ++j) {
      bool overlap = false;
      for (const Xy& q : heads[i].samples()) overlap = overlap || heads[j].holds(q);
      if (overlap) {
        out.push_back("heads overlap at " + std::to_string(heads[i].tip.x) + "," + std::to_string(heads[i].tip.y) +
                      " and " + std::to_string(heads[j].tip.x) + "," + std::to_string(heads[j].tip.y));
      }
    }
  }
  return out;
}

/// Arrowheads on which a label's box is drawn: any part of the head inside the box by more than
/// a hair (with `whole`, only heads the box hides entirely).
inline std::vector<std::string> heads_under_labels(const DrawnDiagram& d, bool whole = false) {
  std::vector<std::string> out;
  for (const DrawnHead& head : end_heads(d)) {
    for (const DrawnBox& label : d.labels) {
      std::size_t covered = 0;
      const std::vector<Xy> samples = head.samples();
      for (const Xy& q : samples) {
        covered += q.x > label.left + 0.25 && q.x < label.right - 0.25 && q.y > label.top + 0.25 &&
                   q.y < label.bottom - 0.25;
      }
      if (whole ? covered == samples.size() : covered > 0) {
        out.push_back("the " + label.what + " on the head at " + std::to_string(head.tip.x) + "," +
                      std::to_string(head.tip.y) + ": " + head.edge->d.substr(0, 80));
      }
    }
  }
  return out;
}

/// Pairs of edges that run within `apart` of each other for more than `share` of the shorter
/// one's drawn length (the lines sampled every unit).
inline std::vector<std::string> edges_running_together(const DrawnDiagram& d, double apart = 2, double share = 0.5) {
  struct Sample {
    Xy p;
    std::size_t edge;
  };
  std::vector<Sample> samples;
  std::vector<std::size_t> count(d.edges.size(), 0);
  for (std::size_t e = 0; e < d.edges.size(); ++e) {
    const std::vector<Xy>& points = d.edges[e].points;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
      const Xy a = points[i], b = points[i + 1];
      const int steps = std::max(1, static_cast<int>(std::hypot(b.x - a.x, b.y - a.y)));
      for (int k = 0; k < steps; ++k) samples.push_back({{a.x + (b.x - a.x) * k / steps, a.y + (b.y - a.y) * k / steps}, e});
    }
  }
  for (const Sample& s : samples) ++count[s.edge];
  std::map<std::pair<long, long>, std::vector<std::size_t>> grid;
  auto cell = [&](Xy p) { return std::pair<long, long>{std::lround(std::floor(p.x / apart)), std::lround(std::floor(p.y / apart))}; };
  for (std::size_t i = 0; i < samples.size(); ++i) grid[cell(samples[i].p)].push_back(i);
  // For each pair, how many samples of the first lie near the second.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> near;
  for (const Sample& s : samples) {
    const auto [cx, cy] = cell(s.p);
    std::vector<std::size_t> seen;
    for (long x = cx - 1; x <= cx + 1; ++x) {
      for (long y = cy - 1; y <= cy + 1; ++y) {
        auto it = grid.find({x, y});
        if (it == grid.end()) continue;
        for (std::size_t k : it->second) {
          const Sample& o = samples[k];
          if (o.edge == s.edge || std::find(seen.begin(), seen.end(), o.edge) != seen.end()) continue;
          if (std::hypot(o.p.x - s.p.x, o.p.y - s.p.y) <= apart) seen.push_back(o.edge);
        }
      }
    }
    for (std::size_t other : seen) ++near[{s.edge, other}];
  }
  std::vector<std::string> out;
  for (const auto& [pair, n] : near) {
    const auto [a, b] = pair;
    if (a > b && near.count({b, a})) continue;  // each pair once
    const std::size_t shorter = std::min(count[a], count[b]);
    const std::size_t together = std::max(n, near.count({b, a}) ? near.at({b, a}) : 0);
    if (shorter > 0 && static_cast<double>(together) > share * static_cast<double>(shorter)) {
      out.push_back("edges within " + std::to_string(apart) + " of each other for " + std::to_string(together) +
                    " of " + std::to_string(shorter) + " units: " + d.edges[a].d.substr(0, 80) + " and " +
                    d.edges[b].d.substr(0, 80));
    }
  }
  return out;
}

}  // namespace orvex::diagram::test

// Reads a drawing back from its SVG and finds the four faults a reader sees at a glance: a text
// on another text, anything (a text, a shape, a line) outside the view box, a box partly on
// another box (a text partly on a box, or a box under a text, counts so too), and a line through
// a box it does not join; and, beside those, a text of the source that the drawing does not show
// whole and in view (missing_texts), and a drawing whose kind's own reading finds it says
// something else than its source (a fault of the sort WrongMeaning, found by that kind). What each drawn element is to the reader (a box, a frame that holds
// boxes, a line between boxes, a label's backdrop, or ground such as the page, the axes and the
// data lines) follows plain rules that a kind may override (DrawingReading). Texts are measured
// as svg_text_boxes.h measures them; colours and styles are resolved by svg_paint.h. For tests;
// not a general SVG reader.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "svg_edges.h"
#include "svg_paint.h"
#include "svg_text_boxes.h"

namespace orvex::diagram::test {

enum class FaultSort { TextOnText, OutsideView, BoxOnBox, LineThroughBox, TextNotShown, WrongMeaning };
inline constexpr std::array<FaultSort, 6> kFaultSorts = {FaultSort::TextOnText,     FaultSort::OutsideView,
                                                         FaultSort::BoxOnBox,       FaultSort::LineThroughBox,
                                                         FaultSort::TextNotShown,   FaultSort::WrongMeaning};
using FaultCounts = std::array<std::size_t, kFaultSorts.size()>;

inline const char* fault_sort_name(FaultSort sort) {
  switch (sort) {
    case FaultSort::TextOnText: return "text on text";
    case FaultSort::OutsideView: return "outside the view";
    case FaultSort::BoxOnBox: return "box on box";
    case FaultSort::LineThroughBox: return "line through a box";
    case FaultSort::TextNotShown: return "source text not shown";
    case FaultSort::WrongMeaning: return "wrong meaning";
  }
  return "";
}

struct DrawingFault {
  FaultSort sort;
  std::string what;
};

/// What a drawn element is to the reader.
enum class Role {
  Box,       ///< stands for something: a node, a bar, a dot, a card
  Frame,     ///< holds boxes (a boundary, a column, a band): boxes lie inside it, lines cross it
  Backdrop,  ///< the opaque box under a label: its own line may run under it
  Line,      ///< joins two boxes
  Ground,    ///< drawn, but none of these: the page, axes, grid and data lines, decorations
  Unseen,    ///< not drawn at all (no fill and no stroke)
};

/// One drawn element as a reading rule sees it.
struct DrawnShape {
  std::size_t tag = 0;
  std::string name;                       ///< "rect", "circle", "path", ...
  const svg_text_detail::Attributes* attributes = nullptr;
  const std::vector<std::string>* classes = nullptr;
  std::string fill, stroke;               ///< as resolved ("none" when not painted)
  bool filled = false, stroked = false, marked = false, closed = false;
  std::vector<std::vector<Xy>> rings;     ///< the outline (a line's points) on the canvas
  double left = 1e300, top = 1e300, right = -1e300, bottom = -1e300;
  Role role = Role::Ground;

  bool has_class(const std::string& name_part) const {
    if (!classes) return false;
    for (const std::string& c : *classes) {
      if (c.find(name_part) != std::string::npos) return true;
    }
    return false;
  }
  std::string attribute(const char* key) const {
    if (!attributes) return {};
    auto it = attributes->find(key);
    return it == attributes->end() ? std::string() : it->second;
  }
  std::string where() const {
    return name + " at " + std::to_string(static_cast<int>(std::lround(left))) + "," +
           std::to_string(static_cast<int>(std::lround(top))) + " to " +
           std::to_string(static_cast<int>(std::lround(right))) + "," +
           std::to_string(static_cast<int>(std::lround(bottom)));
  }
};

/// How a kind's drawing is read: a rule that gives the role of the elements it knows (nothing
/// for the plain rules), and the texts left out of the checks (none unless a kind says).
struct DrawingReading {
  std::function<std::optional<Role>(const DrawnShape&)> role;
  std::function<bool(const TextBox&)> skip_text;
  /// Pairs of boxes that may lie on each other (marks whose place is the data, as two dots of
  /// a chart at nearly the same values).
  std::function<bool(const DrawnShape&, const DrawnShape&)> may_overlap;
  /// Lines that may cross a box they do not join (a message past another participant's
  /// activation, which no drawing can route round).
  std::function<bool(const DrawnShape& line, const DrawnShape& box)> may_cross;
};

namespace drawing_check_detail {

inline bool axis_aligned_rectangle(const DrawnShape& s) {
  if (s.rings.size() != 1 || s.rings[0].size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const Xy a = s.rings[0][i], b = s.rings[0][(i + 1) % 4];
    if (std::fabs(a.x - b.x) > 1e-6 && std::fabs(a.y - b.y) > 1e-6) return false;
  }
  return true;
}

// Whether p lies inside the closed outline (nonzero winding over every ring).
inline bool inside(const std::vector<std::vector<Xy>>& rings, Xy p) {
  int winding = 0;
  for (const auto& ring : rings) {
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const Xy a = ring[i], b = ring[(i + 1) % ring.size()];
      const double side = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
      if (a.y <= p.y && b.y > p.y && side > 0) ++winding;
      if (a.y > p.y && b.y <= p.y && side < 0) --winding;
    }
  }
  return winding != 0;
}

inline double segment_distance(Xy a, Xy b, Xy p) {
  const double lx = b.x - a.x, ly = b.y - a.y, length2 = lx * lx + ly * ly;
  const double t = length2 > 0 ? std::clamp(((p.x - a.x) * lx + (p.y - a.y) * ly) / length2, 0.0, 1.0) : 0;
  return std::hypot(p.x - a.x - lx * t, p.y - a.y - ly * t);
}

inline double outline_distance(const std::vector<std::vector<Xy>>& rings, Xy p, bool closed = true) {
  double best = 1e300;
  for (const auto& ring : rings) {
    const std::size_t n = ring.size();
    if (n == 1) best = std::min(best, std::hypot(p.x - ring[0].x, p.y - ring[0].y));
    for (std::size_t i = 0; i + 1 < n + (closed ? 1 : 0) && n > 1; ++i) {
      best = std::min(best, segment_distance(ring[i], ring[(i + 1) % n], p));
    }
  }
  return best;
}

// Points along the outline, about `step` apart (each corner included).
inline std::vector<Xy> outline_samples(const std::vector<std::vector<Xy>>& rings, bool closed, double step = 2) {
  std::vector<Xy> out;
  for (const auto& ring : rings) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(ring[i]);
      if (!closed && i + 1 == n) break;
      const Xy a = ring[i], b = ring[(i + 1) % n];
      const int pieces = std::min(400, static_cast<int>(std::hypot(b.x - a.x, b.y - a.y) / step));
      for (int k = 1; k < pieces; ++k) out.push_back({a.x + (b.x - a.x) * k / pieces, a.y + (b.y - a.y) * k / pieces});
    }
  }
  return out;
}

// Whether some of `points` lie inside the outline by more than `tolerance`, and some outside it
// by more than `tolerance`.
inline bool straddles(const std::vector<Xy>& points, const std::vector<std::vector<Xy>>& rings, double tolerance) {
  bool in = false, out = false;
  for (const Xy& p : points) {
    const bool within = inside(rings, p);
    if (within ? in : out) continue;
    if (outline_distance(rings, p) <= tolerance) continue;
    (within ? in : out) = true;
    if (in && out) return true;
  }
  return false;
}

template <class A, class B>
bool bounds_meet(const A& a, const B& b, double tolerance) {
  return std::min(a.right, b.right) - std::max(a.left, b.left) > tolerance &&
         std::min(a.bottom, b.bottom) - std::max(a.top, b.top) > tolerance;
}

template <class A, class B>
bool bounds_hold(const A& outer, const B& inner, double tolerance) {
  return inner.left >= outer.left - tolerance && inner.top >= outer.top - tolerance &&
         inner.right <= outer.right + tolerance && inner.bottom <= outer.bottom + tolerance;
}

// Whether two shapes lie partly on each other: they overlap, and neither holds the other.
inline bool partly_on(const DrawnShape& a, const DrawnShape& b, double tolerance = 1) {
  if (!bounds_meet(a, b, tolerance)) return false;
  if (axis_aligned_rectangle(a) && axis_aligned_rectangle(b)) {
    return !bounds_hold(a, b, tolerance) && !bounds_hold(b, a, tolerance);
  }
  return straddles(outline_samples(a.rings, true), b.rings, tolerance) ||
         straddles(outline_samples(b.rings, true), a.rings, tolerance);
}

// Whether the shape holds the other whole.
inline bool holds(const DrawnShape& outer, const DrawnShape& inner, double tolerance = 1) {
  if (!bounds_hold(outer, inner, tolerance)) return false;
  if (axis_aligned_rectangle(outer)) return true;
  for (const Xy& p : outline_samples(inner.rings, true, 4)) {
    if (!inside(outer.rings, p) && outline_distance(outer.rings, p) > tolerance) return false;
  }
  return true;
}

inline std::vector<std::vector<Xy>> text_outline(const TextBox& t) {
  std::vector<Xy> ring;
  for (const auto& [x, y] : t.corners) ring.push_back({x, y});
  return {ring};
}

// Whether two lines of text overlap by more than `tolerance`: their (turned) boxes have no
// separating side.
inline bool texts_overlap(const TextBox& a, const TextBox& b, double tolerance = 0.5) {
  if (!bounds_meet(a, b, tolerance)) return false;
  for (const TextBox* box : {&a, &b}) {
    for (std::size_t i = 0; i < 4; ++i) {
      const auto [x1, y1] = box->corners[i];
      const auto [x2, y2] = box->corners[(i + 1) % 4];
      const double nx = y2 - y1, ny = x1 - x2, length = std::hypot(nx, ny);
      if (length == 0) continue;
      double a_lo = 1e300, a_hi = -1e300, b_lo = 1e300, b_hi = -1e300;
      for (const auto& [x, y] : a.corners) {
        const double v = (nx * x + ny * y) / length;
        a_lo = std::min(a_lo, v), a_hi = std::max(a_hi, v);
      }
      for (const auto& [x, y] : b.corners) {
        const double v = (nx * x + ny * y) / length;
        b_lo = std::min(b_lo, v), b_hi = std::max(b_hi, v);
      }
      if (std::min(a_hi, b_hi) - std::max(a_lo, b_lo) <= tolerance) return false;
    }
  }
  return true;
}

// Whether the line runs inside the shape by more than `margin` somewhere.
inline bool line_through(const DrawnShape& line, const DrawnShape& box, double margin = 1) {
  for (const auto& ring : line.rings) {
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
      const Xy a = ring[i], c = ring[i + 1];
      if (std::max(a.x, c.x) <= box.left || std::min(a.x, c.x) >= box.right || std::max(a.y, c.y) <= box.top ||
          std::min(a.y, c.y) >= box.bottom) {
        continue;
      }
      const int steps = std::max(1, static_cast<int>(std::hypot(c.x - a.x, c.y - a.y) / 1.5));
      for (int k = 0; k <= steps; ++k) {
        const Xy p{a.x + (c.x - a.x) * k / steps, a.y + (c.y - a.y) * k / steps};
        if (inside(box.rings, p) && outline_distance(box.rings, p) > margin) return true;
      }
    }
  }
  return false;
}

inline std::string quoted(const TextBox& t) { return "\"" + t.text + "\""; }

inline std::vector<std::vector<Xy>> ellipse_ring(const svg_text_detail::Matrix& m, double cx, double cy, double rx,
                                                 double ry) {
  std::vector<Xy> ring;
  for (int k = 0; k < 32; ++k) {
    const double t = 2 * M_PI * k / 32;
    const auto [x, y] = m.apply(cx + rx * std::cos(t), cy + ry * std::sin(t));
    ring.push_back({x, y});
  }
  return {ring};
}

inline double number_of(const svg_text_detail::Attributes& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? 0 : std::atof(it->second.c_str());
}

}  // namespace drawing_check_detail

/// The drawn elements of the document with their roles.
inline std::vector<DrawnShape> drawn_shapes(const PaintedSvg& painted, const ViewBox& view,
                                            const DrawingReading& reading = {}) {
  using namespace drawing_check_detail;
  std::vector<DrawnShape> out;
  const auto& elements = painted.elements();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const svg_paint_detail::Element& e = elements[i];
    if (e.name.empty() || e.hidden) continue;
    static const std::vector<std::string> kShapes = {"rect", "circle", "ellipse", "polygon", "polyline", "line", "path"};
    if (std::find(kShapes.begin(), kShapes.end(), e.name) == kShapes.end()) continue;
    DrawnShape s;
    s.tag = i;
    s.name = e.name;
    s.attributes = &e.attributes;
    s.classes = &e.classes;
    const Paint fill = painted.fill(static_cast<int>(i));
    s.fill = fill.text;
    s.filled = !fill.colours.empty() && std::any_of(fill.colours.begin(), fill.colours.end(),
                                                    [](const Rgba& c) { return c.a > 0.02; });
    const std::string stroke = svg_paint_detail::trimmed(painted.inherited(static_cast<int>(i), "stroke").value_or("none"));
    s.stroke = stroke;
    const std::string stroke_width = painted.inherited(static_cast<int>(i), "stroke-width").value_or("1");
    s.stroked = svg_paint_detail::lower(stroke) != "none" && std::atof(stroke_width.c_str()) > 0 &&
                svg_paint_detail::lower(stroke) != "transparent";
    s.marked = e.attributes.count("marker-end") || e.attributes.count("marker-start");
    const auto& a = e.attributes;
    const auto& m = e.matrix;
    auto mapped = [&](double x, double y) {
      const auto [px, py] = m.apply(x, y);
      return Xy{px, py};
    };
    if (e.name == "rect") {
      const double x = number_of(a, "x"), y = number_of(a, "y"), w = number_of(a, "width"), h = number_of(a, "height");
      if (w <= 0 || h <= 0) continue;
      s.rings = {{mapped(x, y), mapped(x + w, y), mapped(x + w, y + h), mapped(x, y + h)}};
      s.closed = true;
    } else if (e.name == "circle" || e.name == "ellipse") {
      const double rx = number_of(a, e.name == "circle" ? "r" : "rx"), ry = number_of(a, e.name == "circle" ? "r" : "ry");
      if (rx <= 0 || ry <= 0) continue;
      s.rings = ellipse_ring(m, number_of(a, "cx"), number_of(a, "cy"), rx, ry);
      s.closed = true;
    } else if (e.name == "polygon" || e.name == "polyline") {
      const std::vector<double> v = svg_text_detail::numbers(a.count("points") ? a.at("points") : "");
      std::vector<Xy> ring;
      for (std::size_t k = 0; k + 1 < v.size(); k += 2) ring.push_back(mapped(v[k], v[k + 1]));
      if (ring.size() < 2) continue;
      s.rings = {ring};
      s.closed = e.name == "polygon";
    } else if (e.name == "line") {
      s.rings = {{mapped(number_of(a, "x1"), number_of(a, "y1")), mapped(number_of(a, "x2"), number_of(a, "y2"))}};
    } else {
      const std::string d = a.count("d") ? a.at("d") : "";
      for (auto& ring : PaintedSvg::path_rings(d)) {
        std::vector<Xy> points;
        for (const auto& [x, y] : ring) points.push_back(mapped(x, y));
        if (!points.empty()) s.rings.push_back(std::move(points));
      }
      if (s.rings.empty()) continue;
      s.closed = d.find_first_of("Zz") != std::string::npos;
    }
    for (const auto& ring : s.rings) {
      for (const Xy& p : ring) {
        s.left = std::min(s.left, p.x), s.right = std::max(s.right, p.x);
        s.top = std::min(s.top, p.y), s.bottom = std::max(s.bottom, p.y);
      }
    }
    // The plain rules.
    const bool area_shape = s.name == "rect" || s.name == "circle" || s.name == "ellipse" || s.name == "polygon";
    const bool backdrop = (s.stroke == "#d0d5dd") || s.has_class("labelBkg") || s.has_class("label-bkg") ||
                          s.has_class("-bkg") || s.has_class("Bkg");
    if (!s.filled && !s.stroked) {
      s.role = Role::Unseen;
    } else if (area_shape || (s.name == "path" && s.closed && s.filled && !s.marked)) {
      const bool page = s.left <= view.x + 1 && s.top <= view.y + 1 && s.right >= view.x + view.width - 1 &&
                        s.bottom >= view.y + view.height - 1;
      s.role = page ? Role::Ground : backdrop ? Role::Backdrop : Role::Box;
    } else if (s.marked) {
      s.role = Role::Line;
    } else {
      s.role = Role::Ground;
    }
    if (reading.role) {
      if (std::optional<Role> given = reading.role(s)) s.role = *given;
    }
    out.push_back(std::move(s));
  }
  return out;
}

/// Every fault of the four sorts in the drawing, read with `reading`.
inline std::vector<DrawingFault> drawing_faults(const std::string& svg, const DrawingReading& reading = {},
                                                const Rgba& page = {1, 1, 1, 1}) {
  using namespace drawing_check_detail;
  const PaintedSvg painted(svg, page);
  const ViewBox view = view_box_of(svg);
  std::vector<TextBox> texts;
  for (TextBox& t : text_boxes(svg)) {
    if (!reading.skip_text || !reading.skip_text(t)) texts.push_back(std::move(t));
  }
  const std::vector<DrawnShape> shapes = drawn_shapes(painted, view, reading);
  std::vector<DrawingFault> out;
  auto add = [&](FaultSort sort, std::string what) { out.push_back({sort, std::move(what)}); };

  // Nothing outside the view.
  const double kOutside = 1;
  auto outside = [&](double l, double t, double r, double b) {
    return l < view.x - kOutside || t < view.y - kOutside || r > view.x + view.width + kOutside ||
           b > view.y + view.height + kOutside;
  };
  for (const TextBox& t : texts) {
    if (outside(t.left, t.top, t.right, t.bottom)) {
      add(FaultSort::OutsideView, quoted(t) + " at " + std::to_string(t.left) + "," + std::to_string(t.top) + " to " +
                                      std::to_string(t.right) + "," + std::to_string(t.bottom));
    }
  }
  for (const DrawnShape& s : shapes) {
    if (s.role != Role::Unseen && outside(s.left, s.top, s.right, s.bottom)) add(FaultSort::OutsideView, s.where());
  }

  // No text on text.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      if (texts_overlap(texts[i], texts[j])) add(FaultSort::TextOnText, quoted(texts[i]) + " on " + quoted(texts[j]));
    }
  }

  // No box partly on a box, no text partly on a box, no box under a text.
  std::vector<const DrawnShape*> solid;
  for (const DrawnShape& s : shapes) {
    if (s.role == Role::Box || s.role == Role::Frame || s.role == Role::Backdrop) solid.push_back(&s);
  }
  for (std::size_t i = 0; i < solid.size(); ++i) {
    for (std::size_t j = i + 1; j < solid.size(); ++j) {
      if (reading.may_overlap && reading.may_overlap(*solid[i], *solid[j])) continue;
      if (partly_on(*solid[i], *solid[j])) add(FaultSort::BoxOnBox, solid[i]->where() + " partly on " + solid[j]->where());
    }
  }
  for (const TextBox& t : texts) {
    const std::vector<std::vector<Xy>> outline = text_outline(t);
    std::vector<Xy> samples;
    // A box drawn over another hides it: a text wholly on the upper one is not on the lower.
    auto hidden = [&](const DrawnShape* lower) {
      return std::any_of(solid.begin(), solid.end(), [&](const DrawnShape* upper) {
        return upper->tag > lower->tag && upper->filled && bounds_hold(*upper, t, 0);
      });
    };
    for (const DrawnShape* s : solid) {
      if (!bounds_meet(t, *s, 1)) continue;
      if (samples.empty()) samples = outline_samples(outline, true);
      if (straddles(samples, s->rings, 1) && !hidden(s)) {
        add(FaultSort::BoxOnBox, quoted(t) + " partly on " + s->where());
      } else if (s->role != Role::Frame && bounds_hold(t, *s, 0)) {
        bool under = true;
        for (const Xy& p : outline_samples(s->rings, true, 4)) under = under && inside(outline, p);
        if (under) add(FaultSort::BoxOnBox, s->where() + " under " + quoted(t));
      }
    }
  }

  // No line through a box it does not join. A line joins the boxes its ends lie on or in, and
  // may cross the frames that hold them and run under its own label's backdrop; it may cross any
  // frame that holds a box some line joins.
  struct Joined {
    const DrawnShape* line;
    std::vector<const DrawnShape*> ends;
  };
  std::vector<Joined> lines;
  for (const DrawnShape& s : shapes) {
    if (s.role != Role::Line || s.rings.empty() || s.rings.front().empty()) continue;
    Joined j{&s, {}};
    const Xy first = s.rings.front().front(), last = s.rings.back().back();
    for (const DrawnShape* b : solid) {
      for (const Xy p : {first, last}) {
        if (inside(b->rings, p) || outline_distance(b->rings, p) <= 14) {
          j.ends.push_back(b);
          break;
        }
      }
    }
    lines.push_back(std::move(j));
  }
  auto holds_an_end = [&](const DrawnShape* b, const Joined& j) {
    for (const DrawnShape* e : j.ends) {
      if (e != b && holds(*b, *e)) return true;
    }
    return false;
  };
  std::vector<const DrawnShape*> frames;
  for (const DrawnShape* b : solid) {
    bool frame = b->role == Role::Frame;
    for (const Joined& j : lines) {
      if (frame) break;
      frame = std::find(j.ends.begin(), j.ends.end(), b) == j.ends.end() && holds_an_end(b, j);
    }
    if (frame) frames.push_back(b);
  }
  // A backdrop's own line: the one drawn nearest its middle.
  auto own_line = [&](const DrawnShape* b) -> const DrawnShape* {
    const Xy centre{(b->left + b->right) / 2, (b->top + b->bottom) / 2};
    const DrawnShape* best = nullptr;
    double nearest = 1e300;
    for (const Joined& j : lines) {
      const double d = outline_distance(j.line->rings, centre, false);
      if (d < nearest) nearest = d, best = j.line;
    }
    return best;
  };
  std::vector<const DrawnShape*> owners(solid.size(), nullptr);
  for (std::size_t i = 0; i < solid.size(); ++i) {
    if (solid[i]->role == Role::Backdrop) owners[i] = own_line(solid[i]);
  }
  for (const Joined& j : lines) {
    for (std::size_t i = 0; i < solid.size(); ++i) {
      const DrawnShape* b = solid[i];
      if (!bounds_meet(*j.line, *b, -1)) continue;  // a level or upright line has no height or width
      if (std::find(j.ends.begin(), j.ends.end(), b) != j.ends.end()) continue;
      if (std::find(frames.begin(), frames.end(), b) != frames.end()) continue;
      if (owners[i] == j.line) continue;
      if (reading.may_cross && reading.may_cross(*j.line, *b)) continue;
      if (holds_an_end(b, j)) continue;
      if (line_through(*j.line, *b)) add(FaultSort::LineThroughBox, j.line->where() + " through " + b->where());
    }
  }
  return out;
}

namespace text_check_detail {

// A text with its runs of white space made single spaces, trimmed.
inline std::string collapsed(const std::string& text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

struct Line {
  std::string text;
  Xy centre, along, down;  ///< the middle, and unit vectors along the line and down across it
  double width = 0, height = 0;
  bool in_view = false;
};

inline Line line_of(const TextBox& t, const ViewBox& view, double tolerance) {
  Line l;
  l.text = collapsed(t.text);
  const auto c = t.corners;
  const Xy a{c[1].first - c[0].first, c[1].second - c[0].second};
  const Xy d{c[3].first - c[0].first, c[3].second - c[0].second};
  l.width = std::hypot(a.x, a.y);
  l.height = std::hypot(d.x, d.y);
  l.along = l.width > 0 ? Xy{a.x / l.width, a.y / l.width} : Xy{1, 0};
  l.down = l.height > 0 ? Xy{d.x / l.height, d.y / l.height} : Xy{0, 1};
  l.centre = {(c[0].first + c[2].first) / 2, (c[0].second + c[2].second) / 2};
  l.in_view = t.left >= view.x - tolerance && t.top >= view.y - tolerance &&
              t.right <= view.x + view.width + tolerance && t.bottom <= view.y + view.height + tolerance;
  return l;
}

// Whether `next` stands under `line` as the next line of one wrapped text: below it by about a
// line (across the line, however it is turned), and beside it along the line.
inline bool stacked(const Line& line, const Line& next) {
  const Xy d{next.centre.x - line.centre.x, next.centre.y - line.centre.y};
  const double below = d.x * line.down.x + d.y * line.down.y;
  const double beside = std::fabs(d.x * line.along.x + d.y * line.along.y);
  return below > 0.5 * line.height && below < 2.5 * line.height && beside < (line.width + next.width) / 2 + 1;
}

// Where `wanted` is shown from character `at` of line `first` on: the last line it takes, or
// nothing. A space of `wanted` may be a line's end; a word may be cut at one.
inline std::optional<std::size_t> shown_from(const std::vector<Line>& lines, std::size_t first, std::size_t at,
                                             const std::string& wanted) {
  std::size_t j = first, q = at, k = 0;
  while (k < wanted.size()) {
    const std::string& text = lines[j].text;
    if (q < text.size()) {
      if (text[q] != wanted[k]) return std::nullopt;
      ++q, ++k;
      continue;
    }
    if (j + 1 >= lines.size() || !stacked(lines[j], lines[j + 1])) return std::nullopt;
    if (wanted[k] == ' ') ++k;
    ++j, q = 0;
  }
  return j;
}

}  // namespace text_check_detail

/// The faults of the sort TextNotShown: each of the `wanted` texts (white space collapsed) that
/// the drawing does not show whole and in view: its words in order within one line of text (which
/// may hold more, as a number before a label or brackets round it), or across the lines of one
/// wrapped text, each line stacked under the one before and a word perhaps cut at a line's end.
inline std::vector<DrawingFault> missing_texts(const std::string& svg, const std::vector<std::string>& wanted,
                                               double tolerance = 1) {
  using namespace text_check_detail;
  const ViewBox view = view_box_of(svg);
  std::vector<Line> lines;
  for (const TextBox& t : text_boxes(svg)) lines.push_back(line_of(t, view, tolerance));
  std::vector<DrawingFault> out;
  for (const std::string& raw : wanted) {
    const std::string text = collapsed(raw);
    if (text.empty()) continue;
    bool shown = false, anywhere = false;
    for (std::size_t i = 0; i < lines.size() && !shown; ++i) {
      for (std::size_t at = lines[i].text.find(text[0]); at != std::string::npos && !shown;
           at = lines[i].text.find(text[0], at + 1)) {
        const std::optional<std::size_t> last = shown_from(lines, i, at, text);
        if (!last) continue;
        anywhere = true;
        shown = true;
        for (std::size_t j = i; j <= *last; ++j) shown = shown && lines[j].in_view;
      }
    }
    if (!shown) out.push_back({FaultSort::TextNotShown, "\"" + text + "\"" + (anywhere ? " partly outside the view" : " not drawn whole")});
  }
  return out;
}

/// The distance from `p` to the box of a line of text, as turned as the text is (0 inside it): for
/// the kinds' readings of meaning, such as which mark a label stands nearest.
inline double distance_to(const TextBox& t, Xy p) {
  const std::vector<std::vector<Xy>> outline = drawing_check_detail::text_outline(t);
  if (drawing_check_detail::inside(outline, p)) return 0;
  return drawing_check_detail::outline_distance(outline, p);
}

/// How many of the faults are of each sort, in the order of kFaultSorts.
inline FaultCounts count_by_sort(const std::vector<DrawingFault>& faults) {
  FaultCounts counts{};
  for (const DrawingFault& f : faults) ++counts[static_cast<std::size_t>(f.sort)];
  return counts;
}

}  // namespace orvex::diagram::test

// Reads back, from an SVG document as the diagram renderers write it, where every piece of text
// lands: the box each line of each <text> takes on the canvas, after the transforms of its
// groups, with its font size, anchor and baseline taken from its attributes, its style or the
// document's stylesheet. Widths are estimated as the renderers do (no fonts): a share of the
// font size per display column. For tests; not a general SVG reader.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "diagram/text_width.h"

namespace orvex::diagram::test {

struct TextBox {
  std::string text;
  double left, top, right, bottom;
  std::size_t tag = 0;  ///< index, in the document's tags, of the element that draws it
  /// Points on the canvas along the middle of the line, a quarter, a half and three quarters in
  /// (on the line also when it is turned).
  std::vector<std::pair<double, double>> along;
  /// The corners of the line's box on the canvas, in order round it (turned with the text).
  std::vector<std::pair<double, double>> corners;
};

struct ViewBox {
  double x = 0, y = 0, width = 0, height = 0;
};

namespace svg_text_detail {

// An affine map (a c e / b d f), as SVG writes matrices.
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Matrix then(const Matrix& m) const {  // this, then m applied inside it: this × m
    return {a * m.a + c * m.b, b * m.a + d * m.b, a * m.c + c * m.d,
            b * m.c + d * m.d, a * m.e + c * m.f + e, b * m.e + d * m.f + f};
  }
  std::pair<double, double> apply(double x, double y) const {
    return {a * x + c * y + e, b * x + d * y + f};
  }
};

// Widens `box` (any record with left, top, right and bottom) to hold the rectangle from (x0, y0)
// to (x1, y1) once `m` has mapped it onto the canvas.
template <class Box>
void hold_mapped_rectangle(Box& box, const Matrix& m, double x0, double y0, double x1, double y1) {
  for (const auto& [cx, cy] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
    const auto [px, py] = m.apply(cx, cy);
    box.left = std::min(box.left, px);
    box.right = std::max(box.right, px);
    box.top = std::min(box.top, py);
    box.bottom = std::max(box.bottom, py);
  }
}

inline std::vector<double> numbers(const std::string& s) {
  std::vector<double> out;
  const char* p = s.c_str();
  while (*p) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) {
      ++p;
      continue;
    }
    out.push_back(v);
    p = end;
  }
  return out;
}

inline Matrix parse_transform(const std::string& t) {
  Matrix m;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = t.find('(', at);
    if (open == std::string::npos) break;
    const std::size_t close = t.find(')', open);
    std::string name = t.substr(at, open - at);
    name.erase(0, name.find_first_not_of(" ,"));
    name.erase(name.find_last_not_of(' ') + 1);
    const std::vector<double> v = numbers(t.substr(open + 1, close - open - 1));
    Matrix step;
    if (name == "translate" && !v.empty()) {
      step.e = v[0];
      step.f = v.size() > 1 ? v[1] : 0;
    } else if (name == "scale" && !v.empty()) {
      step.a = v[0];
      step.d = v.size() > 1 ? v[1] : v[0];
    } else if (name == "rotate" && !v.empty()) {
      const double r = v[0] * M_PI / 180;
      Matrix rot{std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0};
      if (v.size() >= 3) {
        step = Matrix{1, 0, 0, 1, v[1], v[2]}.then(rot).then(Matrix{1, 0, 0, 1, -v[1], -v[2]});
      } else {
        step = rot;
      }
    }
    m = m.then(step);
    at = close + 1;
  }
  return m;
}

using Attributes = std::map<std::string, std::string>;

// The declarations "name:value;..." of a style text.
inline Attributes declarations(const std::string& style) {
  Attributes out;
  std::size_t at = 0;
  while (at < style.size()) {
    std::size_t semi = style.find(';', at);
    if (semi == std::string::npos) semi = style.size();
    const std::string decl = style.substr(at, semi - at);
    const std::size_t colon = decl.find(':');
    if (colon != std::string::npos) {
      auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \n\t"));
        s.erase(s.find_last_not_of(" \n\t") + 1);
        return s;
      };
      out[trim(decl.substr(0, colon))] = trim(decl.substr(colon + 1));
    }
    at = semi + 1;
  }
  return out;
}

// The names in an element's class attribute.
inline std::vector<std::string> class_names(const Attributes& attributes) {
  std::vector<std::string> out;
  auto it = attributes.find("class");
  if (it == attributes.end()) return out;
  const std::string& all = it->second;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t space = all.find_first_of(" \t\n", at);
    if (space == std::string::npos) space = all.size();
    if (space > at) out.push_back(all.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

// The text style in effect for an element.
struct Style {
  double font_size = 16;
  std::string anchor = "start";
  std::string baseline = "auto";
};

inline double font_size_of(const std::string& value, double inherited) {
  const std::vector<double> v = numbers(value);
  if (v.empty()) return inherited;
  if (value.find("em") != std::string::npos) return v[0] * inherited;
  if (value.find("ex") != std::string::npos) return v[0] * inherited / 2;
  return v[0];
}

inline void apply_style(Style& s, const Attributes& decls) {
  if (auto it = decls.find("font-size"); it != decls.end()) s.font_size = font_size_of(it->second, s.font_size);
  if (auto it = decls.find("text-anchor"); it != decls.end()) s.anchor = it->second;
  if (auto it = decls.find("dominant-baseline"); it != decls.end()) s.baseline = it->second;
  if (auto it = decls.find("alignment-baseline"); it != decls.end() && s.baseline == "auto") {
    s.baseline = it->second;
  }
}

struct Tag {
  std::string name;  // "/name" for a closing tag
  Attributes attributes;
  bool self_closing = false;
  std::string text_after;  // character data up to the next tag
};

inline std::vector<Tag> tags(const std::string& svg) {
  std::vector<Tag> out;
  std::size_t at = svg.find('<');
  while (at != std::string::npos) {
    if (svg.compare(at, 4, "<!--") == 0 || svg.compare(at, 2, "<?") == 0) {
      at = svg.find('<', svg.find('>', at));
      continue;
    }
    const std::size_t end = svg.find('>', at);
    Tag tag;
    std::size_t p = at + 1;
    while (p < end && !std::isspace(static_cast<unsigned char>(svg[p])) && svg[p] != '/') ++p;
    if (svg[at + 1] == '/') p = std::max(p, svg.find_first_of(" >", at + 2));
    tag.name = svg.substr(at + 1, p - at - 1);
    while (p < end) {
      while (p < end && (std::isspace(static_cast<unsigned char>(svg[p])) || svg[p] == '/')) ++p;
      const std::size_t eq = svg.find('=', p);
      if (eq == std::string::npos || eq > end) break;
      const char quote = svg[eq + 1];
      const std::size_t close = svg.find(quote, eq + 2);
      tag.attributes[svg.substr(p, eq - p)] = svg.substr(eq + 2, close - eq - 2);
      p = close + 1;
    }
    tag.self_closing = svg[end - 1] == '/';
    const std::size_t next = svg.find('<', end);
    tag.text_after = svg.substr(end + 1, (next == std::string::npos ? svg.size() : next) - end - 1);
    out.push_back(std::move(tag));
    at = next;
  }
  return out;
}

// The character a reference stands for, in UTF-8 ("?" for a name we do not know).
inline std::string referenced(const std::string& name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name.size() < 2 || name[0] != '#') return "?";
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const unsigned long code = std::strtoul(name.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
  std::string out;
  append_utf8(out, static_cast<char32_t>(code));
  return out;
}

// Character data with its references decoded.
inline std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      const std::size_t semi = s.find(';', i);
      if (semi != std::string::npos && semi - i <= 8) {
        out += referenced(s.substr(i + 1, semi - i - 1));
        i = semi;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace svg_text_detail

/// The viewBox of the root element (its width and height when it has none).
inline ViewBox view_box_of(const std::string& svg) {
  using namespace svg_text_detail;
  for (const Tag& tag : tags(svg)) {
    if (tag.name != "svg") continue;
    ViewBox box;
    if (auto it = tag.attributes.find("viewBox"); it != tag.attributes.end()) {
      const std::vector<double> v = numbers(it->second);
      if (v.size() == 4) return {v[0], v[1], v[2], v[3]};
    }
    if (auto it = tag.attributes.find("width"); it != tag.attributes.end()) box.width = std::atof(it->second.c_str());
    if (auto it = tag.attributes.find("height"); it != tag.attributes.end()) box.height = std::atof(it->second.c_str());
    return box;
  }
  return {};
}

/// The box of every non-empty line of text in the document. `em_per_column` is the width
/// estimate: that share of the font size per display column.
inline std::vector<TextBox> text_boxes(const std::string& svg, double em_per_column = 0.55) {
  using namespace svg_text_detail;
  const std::vector<Tag> all = tags(svg);
  // The stylesheet: declarations by class name and for "text" elements.
  std::map<std::string, Attributes> by_class;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name != "style") continue;
    const std::string& css = all[i].text_after;
    std::size_t at = 0;
    while (true) {
      const std::size_t open = css.find('{', at);
      if (open == std::string::npos) break;
      const std::size_t close = css.find('}', open);
      std::string selector = css.substr(at, open - at);
      const Attributes decls = declarations(css.substr(open + 1, close - open - 1));
      std::size_t from = 0;
      while (from <= selector.size()) {
        std::size_t comma = selector.find(',', from);
        if (comma == std::string::npos) comma = selector.size();
        std::string one = selector.substr(from, comma - from);
        one.erase(one.find_last_not_of(" \n\t") + 1);
        const std::size_t space = one.find_last_of(" >");
        std::string last = space == std::string::npos ? one : one.substr(space + 1);
        const std::size_t dot = last.find('.');
        const std::string key = dot == std::string::npos ? last : last.substr(dot + 1);
        for (const auto& [k, v] : decls) by_class[key][k] = v;
        from = comma + 1;
      }
      at = close + 1;
    }
  }

  struct Frame {
    std::string name;
    Matrix m;
    Style style;
    std::size_t tag = 0;
  };
  auto styled = [&](const Tag& tag, Style s) {
    if (tag.name == "text" || tag.name == "tspan") {
      if (auto it = by_class.find("text"); it != by_class.end()) apply_style(s, it->second);
    }
    for (const std::string& name : class_names(tag.attributes)) {
      if (auto rule = by_class.find(name); rule != by_class.end()) apply_style(s, rule->second);
    }
    apply_style(s, tag.attributes);
    if (auto it = tag.attributes.find("style"); it != tag.attributes.end()) apply_style(s, declarations(it->second));
    return s;
  };

  std::vector<TextBox> out;
  std::vector<Frame> stack{Frame{"", Matrix{}, Style{}}};
  auto emit = [&](const std::string& raw, double x, double y, const Style& s, const Matrix& m, std::size_t tag) {
    std::string text = unescape(raw);
    text.erase(0, text.find_first_not_of(" \n\t"));
    text.erase(text.find_last_not_of(" \n\t") + 1);
    if (text.empty()) return;
    const double w = display_width_units(text) * em_per_column * s.font_size;
    const double fs = s.font_size;
    double left = s.anchor == "middle" ? x - w / 2 : s.anchor == "end" ? x - w : x;
    double top = s.baseline == "middle" || s.baseline == "central" ? y - fs / 2
                 : s.baseline == "hanging" || s.baseline == "text-before-edge" ? y
                                                                                : y - 0.8 * fs;
    TextBox box{text, 1e300, 1e300, -1e300, -1e300, tag, {}, {}};
    for (const double share : {0.25, 0.5, 0.75}) box.along.push_back(m.apply(left + w * share, top + fs / 2));
    for (const auto& [cx, cy] : {std::pair{left, top}, {left + w, top}, {left + w, top + fs}, {left, top + fs}}) {
      box.corners.push_back(m.apply(cx, cy));
    }
    hold_mapped_rectangle(box, m, left, top, left + w, top + fs);
    out.push_back(box);
  };
  auto length = [](const Attributes& a, const char* key, double fs) -> std::optional<double> {
    auto it = a.find(key);
    if (it == a.end()) return std::nullopt;
    const std::vector<double> v = numbers(it->second);
    if (v.empty()) return std::nullopt;
    return it->second.find("em") != std::string::npos ? v[0] * fs : v[0];
  };

  // Where the current <text> stands: its pen position and style.
  double pen_x = 0, pen_y = 0;
  for (std::size_t index = 0; index < all.size(); ++index) {
    const Tag& tag = all[index];
    if (tag.name.empty()) continue;
    if (tag.name[0] == '/') {
      if (stack.size() > 1) stack.pop_back();
      if (stack.back().name == "text") {
        emit(tag.text_after, pen_x, pen_y, stack.back().style, stack.back().m, stack.back().tag);
      }
      continue;
    }
    Frame frame{tag.name, stack.back().m, styled(tag, stack.back().style), index};
    if (auto it = tag.attributes.find("transform"); it != tag.attributes.end()) {
      frame.m = frame.m.then(parse_transform(it->second));
    }
    if (tag.name == "text" || tag.name == "tspan") {
      const double fs = frame.style.font_size;
      if (tag.name == "text") pen_x = pen_y = 0;
      if (auto x = length(tag.attributes, "x", fs)) pen_x = *x;
      if (auto y = length(tag.attributes, "y", fs)) pen_y = *y;
      if (auto dx = length(tag.attributes, "dx", fs)) pen_x += *dx;
      if (auto dy = length(tag.attributes, "dy", fs)) pen_y += *dy;
      if (!tag.self_closing) emit(tag.text_after, pen_x, pen_y, frame.style, frame.m, index);
    }
    if (!tag.self_closing && tag.name != "style") stack.push_back(std::move(frame));
    if (tag.name == "style") stack.push_back(Frame{"style", stack.back().m, stack.back().style, index});
  }
  return out;
}

/// Lines of text whose box reaches outside the view box by more than `tolerance`.
inline std::vector<std::string> texts_outside_view(const std::string& svg, double tolerance = 0.5,
                                                   double em_per_column = 0.55) {
  const ViewBox view = view_box_of(svg);
  std::vector<std::string> out;
  for (const TextBox& b : text_boxes(svg, em_per_column)) {
    if (b.left < view.x - tolerance || b.top < view.y - tolerance ||
        b.right > view.x + view.width + tolerance || b.bottom > view.y + view.height + tolerance) {
      out.push_back("\"" + b.text + "\" at [" + std::to_string(b.left) + ", " + std::to_string(b.top) +
                    ", " + std::to_string(b.right) + ", " + std::to_string(b.bottom) + "]");
    }
  }
  return out;
}

/// The box on the canvas of a rectangle or circle, after the transforms of its groups.
struct ShapeBox {
  std::string name;  ///< "rect" or "circle"
  double left, top, right, bottom;
  std::size_t tag = 0;  ///< index, in the document's tags, of the element
};

/// Every rectangle and circle of the document.
inline std::vector<ShapeBox> shape_boxes(const std::string& svg) {
  using namespace svg_text_detail;
  const std::vector<Tag> all = tags(svg);
  std::vector<Matrix> stack{Matrix{}};
  std::vector<ShapeBox> out;
  auto number = [](const Attributes& a, const char* key) {
    auto it = a.find(key);
    return it == a.end() ? 0.0 : std::atof(it->second.c_str());
  };
  for (std::size_t index = 0; index < all.size(); ++index) {
    const Tag& tag = all[index];
    if (tag.name.empty()) continue;
    if (tag.name[0] == '/') {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    Matrix m = stack.back();
    if (auto it = tag.attributes.find("transform"); it != tag.attributes.end()) m = m.then(parse_transform(it->second));
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool shape = true;
    if (tag.name == "rect") {
      x0 = number(tag.attributes, "x"), y0 = number(tag.attributes, "y");
      x1 = x0 + number(tag.attributes, "width"), y1 = y0 + number(tag.attributes, "height");
    } else if (tag.name == "circle") {
      const double cx = number(tag.attributes, "cx"), cy = number(tag.attributes, "cy"), r = number(tag.attributes, "r");
      x0 = cx - r, y0 = cy - r, x1 = cx + r, y1 = cy + r;
    } else {
      shape = false;
    }
    if (shape) {
      ShapeBox box{tag.name, 1e300, 1e300, -1e300, -1e300, index};
      svg_text_detail::hold_mapped_rectangle(box, m, x0, y0, x1, y1);
      out.push_back(box);
    }
    if (!tag.self_closing) stack.push_back(m);
  }
  return out;
}

/// Whether two boxes share more than `tolerance` on both axes.
template <typename A, typename B>
bool boxes_overlap(const A& a, const B& b, double tolerance = 0.5) {
  return std::min(a.right, b.right) - std::max(a.left, b.left) > tolerance &&
         std::min(a.bottom, b.bottom) - std::max(a.top, b.top) > tolerance;
}

/// Whether `inner` lies inside `outer`, give or take `tolerance`.
template <typename A, typename B>
bool box_inside(const A& inner, const B& outer, double tolerance = 0.5) {
  return inner.left >= outer.left - tolerance && inner.top >= outer.top - tolerance &&
         inner.right <= outer.right + tolerance && inner.bottom <= outer.bottom + tolerance;
}

/// The pairs of lines of text that lie on each other, as "\"a\" on \"b\"".
inline std::vector<std::string> overlapping_texts(const std::vector<TextBox>& boxes, double tolerance = 0.5) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      if (boxes_overlap(boxes[i], boxes[j], tolerance)) out.push_back("\"" + boxes[i].text + "\" on \"" + boxes[j].text + "\"");
    }
  }
  return out;
}

/// What makes a drawing's text hard to read: lines that lie on each other (as measured in
/// `boxes`) and lines reaching outside the view box.
inline std::vector<std::string> text_faults(const std::string& svg, const std::vector<TextBox>& boxes) {
  std::vector<std::string> out = overlapping_texts(boxes);
  for (std::string& outside : texts_outside_view(svg)) out.push_back(std::move(outside));
  return out;
}

/// The shape a line of text is drawn in: the last rectangle or circle before it in the document
/// (null when none comes before it).
inline const ShapeBox* shape_before(const std::vector<ShapeBox>& shapes, const TextBox& line) {
  const ShapeBox* found = nullptr;
  for (const ShapeBox& shape : shapes) {
    if (shape.tag < line.tag) found = &shape;
  }
  return found;
}

}  // namespace orvex::diagram::test

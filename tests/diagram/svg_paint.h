// Reads back, from an SVG document as the diagram renderers write it, the colour every line of
// text is painted in and the colour of what lies under it, and the contrast between the two.
//
// Colours are resolved as a browser does: the stylesheet's rules (type, class and id selectors,
// descendant and child combinators, specificity, !important), the style attribute, presentation
// attributes, inheritance, "currentColor", opacity and fill-opacity. What lies under a point of a
// text is every filled shape drawn before it (rectangles, circles, ellipses, polygons and paths,
// after the transforms of their groups) laid over the document's background, with the colour the
// page shows where the document paints nothing. A gradient counts as each of its stops. For tests;
// not a general SVG reader.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "svg_text_boxes.h"

namespace orvex::diagram::test {

/// A colour with straight alpha, each channel in [0, 1].
struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
};

/// A paint: none, one colour or the stops of a gradient; `unknown` for a value this reader cannot
/// resolve (which the checks report rather than guess).
struct Paint {
  std::vector<Rgba> colours;  // empty: no paint
  bool unknown = false;
  std::string text;           // as written, for messages
};

/// WCAG contrast ratio of two opaque colours.
inline double contrast_ratio(const Rgba& a, const Rgba& b) {
  auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  auto luminance = [&](const Rgba& c) { return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b); };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// `top` laid over the opaque `under`, `top`'s alpha scaled by `opacity`.
inline Rgba over(const Rgba& top, const Rgba& under, double opacity = 1) {
  const double a = std::clamp(top.a * opacity, 0.0, 1.0);
  return {top.r * a + under.r * (1 - a), top.g * a + under.g * (1 - a), top.b * a + under.b * (1 - a), 1};
}

namespace svg_paint_detail {

using svg_text_detail::Attributes;
using svg_text_detail::Matrix;
using svg_text_detail::Tag;

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// The CSS colour names a renderer might write.
inline const std::map<std::string, std::array<int, 3>>& named_colours() {
  static const std::map<std::string, std::array<int, 3>> kNames = {
      {"black", {0, 0, 0}},          {"white", {255, 255, 255}},       {"red", {255, 0, 0}},
      {"green", {0, 128, 0}},        {"blue", {0, 0, 255}},            {"yellow", {255, 255, 0}},
      {"orange", {255, 165, 0}},     {"purple", {128, 0, 128}},        {"grey", {128, 128, 128}},
      {"gray", {128, 128, 128}},     {"lightgrey", {211, 211, 211}},   {"lightgray", {211, 211, 211}},
      {"darkgrey", {169, 169, 169}}, {"darkgray", {169, 169, 169}},    {"dimgray", {105, 105, 105}},
      {"dimgrey", {105, 105, 105}},  {"silver", {192, 192, 192}},      {"gainsboro", {220, 220, 220}},
      {"whitesmoke", {245, 245, 245}}, {"navy", {0, 0, 128}},          {"teal", {0, 128, 128}},
      {"maroon", {128, 0, 0}},       {"olive", {128, 128, 0}},         {"lime", {0, 255, 0}},
      {"aqua", {0, 255, 255}},       {"cyan", {0, 255, 255}},          {"fuchsia", {255, 0, 255}},
      {"magenta", {255, 0, 255}},    {"pink", {255, 192, 203}},        {"brown", {165, 42, 42}},
      {"lightblue", {173, 216, 230}}, {"lightyellow", {255, 255, 224}}, {"lightgreen", {144, 238, 144}},
      {"darkblue", {0, 0, 139}},     {"darkgreen", {0, 100, 0}},       {"darkred", {139, 0, 0}},
      {"ivory", {255, 255, 240}},    {"beige", {245, 245, 220}},       {"lavender", {230, 230, 250}},
      {"cornsilk", {255, 248, 220}}, {"steelblue", {70, 130, 180}},    {"slategray", {112, 128, 144}},
      {"gold", {255, 215, 0}},       {"coral", {255, 127, 80}},        {"salmon", {250, 128, 114}},
      {"tomato", {255, 99, 71}},     {"crimson", {220, 20, 60}},       {"indigo", {75, 0, 130}},
      {"violet", {238, 130, 238}},   {"khaki", {240, 230, 140}},       {"tan", {210, 180, 140}},
      {"chocolate", {210, 105, 30}}, {"skyblue", {135, 206, 235}},     {"plum", {221, 160, 221}},
  };
  return kNames;
}

// One colour value; nothing when it is not one (a keyword, a reference, an unknown name).
inline std::optional<Rgba> colour_value(const std::string& given) {
  const std::string v = lower(trimmed(given));
  if (v == "transparent") return Rgba{0, 0, 0, 0};
  if (!v.empty() && v[0] == '#') {
    const std::string hex = v.substr(1);
    if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    auto digit = [&](std::size_t i, std::size_t n) {
      const int value = std::stoi(hex.substr(i, n), nullptr, 16);
      return n == 1 ? value * 17 / 255.0 : value / 255.0;
    };
    if (hex.size() == 3 || hex.size() == 4) {
      return Rgba{digit(0, 1), digit(1, 1), digit(2, 1), hex.size() == 4 ? digit(3, 1) : 1};
    }
    if (hex.size() == 6 || hex.size() == 8) {
      return Rgba{digit(0, 2), digit(2, 2), digit(4, 2), hex.size() == 8 ? digit(6, 2) : 1};
    }
    return std::nullopt;
  }
  const std::size_t open = v.find('(');
  if (open != std::string::npos && v.back() == ')') {
    const std::string name = trimmed(v.substr(0, open));
    std::string inside = v.substr(open + 1, v.size() - open - 2);
    for (char& c : inside) {
      if (c == ',' || c == '/') c = ' ';
    }
    std::vector<std::pair<double, bool>> parts;  // value, given in percent
    std::size_t at = 0;
    while (at < inside.size()) {
      while (at < inside.size() && inside[at] == ' ') ++at;
      if (at >= inside.size()) break;
      std::size_t end = inside.find(' ', at);
      if (end == std::string::npos) end = inside.size();
      const std::string word = inside.substr(at, end - at);
      char* stop = nullptr;
      const double number = std::strtod(word.c_str(), &stop);
      if (stop == word.c_str()) return std::nullopt;
      parts.emplace_back(number, *stop == '%');
      at = end;
    }
    if (parts.size() < 3) return std::nullopt;
    const double alpha = parts.size() > 3 ? (parts[3].second ? parts[3].first / 100 : parts[3].first) : 1;
    if (name == "rgb" || name == "rgba") {
      auto channel = [&](int i) { return std::clamp(parts[i].second ? parts[i].first / 100 : parts[i].first / 255, 0.0, 1.0); };
      return Rgba{channel(0), channel(1), channel(2), alpha};
    }
    if (name == "hsl" || name == "hsla") {
      double h = std::fmod(parts[0].first, 360);
      if (h < 0) h += 360;
      const double s = std::clamp(parts[1].first / 100, 0.0, 1.0), l = std::clamp(parts[2].first / 100, 0.0, 1.0);
      const double c = (1 - std::fabs(2 * l - 1)) * s;
      const double x = c * (1 - std::fabs(std::fmod(h / 60, 2) - 1));
      const double m = l - c / 2;
      double r = 0, g = 0, b = 0;
      if (h < 60) r = c, g = x;
      else if (h < 120) r = x, g = c;
      else if (h < 180) g = c, b = x;
      else if (h < 240) g = x, b = c;
      else if (h < 300) r = x, b = c;
      else r = c, b = x;
      return Rgba{r + m, g + m, b + m, alpha};
    }
    return std::nullopt;
  }
  auto it = named_colours().find(v);
  if (it == named_colours().end()) return std::nullopt;
  return Rgba{it->second[0] / 255.0, it->second[1] / 255.0, it->second[2] / 255.0, 1};
}

// One element of the document: its tag, its parent (-1 for none) and its place in `tags()`.
struct Element {
  std::string name;
  Attributes attributes;
  int parent = -1;
  std::vector<std::string> classes;
  bool hidden = false;  // inside defs, a marker, a symbol or another element drawn only by reference
  Matrix matrix;        // user space to the canvas
};

// The elements by tag index; closing tags and text hold an empty name.
inline std::vector<Element> elements_of(const std::vector<Tag>& tags) {
  static const std::set<std::string> kNotDrawnInPlace = {"defs",     "marker",         "symbol",
                                                         "clipPath", "mask",           "pattern",
                                                         "linearGradient", "radialGradient", "style",
                                                         "title",    "desc",           "metadata"};
  std::vector<Element> out(tags.size());
  std::vector<int> open;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const Tag& tag = tags[i];
    if (tag.name.empty()) continue;
    if (tag.name[0] == '/') {
      if (!open.empty()) open.pop_back();
      continue;
    }
    Element& e = out[i];
    e.name = tag.name;
    e.attributes = tag.attributes;
    e.parent = open.empty() ? -1 : open.back();
    e.classes = svg_text_detail::class_names(tag.attributes);
    const Element* parent = e.parent >= 0 ? &out[static_cast<std::size_t>(e.parent)] : nullptr;
    e.hidden = (parent && parent->hidden) || kNotDrawnInPlace.count(tag.name) != 0;
    e.matrix = parent ? parent->matrix : Matrix{};
    if (auto it = tag.attributes.find("transform"); it != tag.attributes.end()) {
      e.matrix = e.matrix.then(svg_text_detail::parse_transform(it->second));
    }
    if (!tag.self_closing) open.push_back(static_cast<int>(i));
  }
  return out;
}

// One compound selector (a type, an id and classes) and the combinator before it.
struct Compound {
  std::string type;  // empty or "*": any
  std::string id;
  std::vector<std::string> classes;
  bool child = false;  // ">" before it: the element's parent must match the compound before
  bool never = false;  // a pseudo-class or attribute test this reader does not evaluate
};

struct Rule {
  std::vector<Compound> selector;  // outermost first
  std::array<int, 3> specificity{};
  std::size_t order = 0;
  Attributes declarations;
  std::set<std::string> important;
};

inline std::vector<Compound> parse_selector(const std::string& text) {
  std::vector<Compound> out;
  std::size_t at = 0;
  bool child = false;
  while (at < text.size()) {
    const char c = text[at];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++at;
      continue;
    }
    if (c == '>') {
      child = true;
      ++at;
      continue;
    }
    Compound compound;
    compound.child = child;
    child = false;
    std::size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '>') ++end;
    const std::string word = text.substr(at, end - at);
    auto name_at = [&](std::size_t from) {
      std::size_t stop = from;
      while (stop < word.size() && (std::isalnum(static_cast<unsigned char>(word[stop])) || word[stop] == '-' || word[stop] == '_')) ++stop;
      return stop;
    };
    std::size_t stop = name_at(0);
    if (word[0] == '*') stop = 1;
    compound.type = word.substr(0, stop);
    std::size_t p = stop;
    while (p < word.size()) {
      if (word[p] == '.' || word[p] == '#') {
        const std::size_t next = name_at(p + 1);
        const std::string name = word.substr(p + 1, next - p - 1);
        if (word[p] == '.') {
          compound.classes.push_back(name);
        } else {
          compound.id = name;
        }
        p = next;
      } else {
        compound.never = true;  // ":hover", "[attr]", "::before" ...
        break;
      }
    }
    out.push_back(std::move(compound));
    at = end;
  }
  return out;
}

// The rules of every <style> element, in document order; at-rules (keyframes, media) are skipped.
inline std::vector<Rule> rules_of(const std::vector<Tag>& tags) {
  std::vector<Rule> out;
  for (const Tag& tag : tags) {
    if (tag.name != "style") continue;
    std::string css = tag.text_after;
    for (std::size_t c = css.find("/*"); c != std::string::npos; c = css.find("/*", c)) {
      const std::size_t end = css.find("*/", c + 2);
      css.erase(c, end == std::string::npos ? std::string::npos : end + 2 - c);
    }
    std::size_t at = 0;
    while (at < css.size()) {
      const std::size_t open = css.find('{', at);
      if (open == std::string::npos) break;
      const std::string prelude = trimmed(css.substr(at, open - at));
      // The block, nested braces included.
      std::size_t close = open + 1;
      for (int depth = 1; close < css.size() && depth > 0; ++close) {
        if (css[close] == '{') ++depth;
        if (css[close] == '}') --depth;
      }
      const std::string body = css.substr(open + 1, close - open - 2);
      at = close;
      if (prelude.empty() || prelude[0] == '@') continue;
      Attributes declarations;
      std::set<std::string> important;
      for (const auto& [name, value] : svg_text_detail::declarations(body)) {
        std::string v = value;
        const std::size_t bang = v.find("!important");
        if (bang != std::string::npos) {
          v = trimmed(v.substr(0, bang));
          important.insert(name);
        }
        declarations[name] = v;
      }
      std::size_t from = 0;
      while (from <= prelude.size()) {
        std::size_t comma = prelude.find(',', from);
        if (comma == std::string::npos) comma = prelude.size();
        Rule rule;
        rule.selector = parse_selector(prelude.substr(from, comma - from));
        for (const Compound& c : rule.selector) {
          rule.specificity[0] += c.id.empty() ? 0 : 1;
          rule.specificity[1] += static_cast<int>(c.classes.size());
          rule.specificity[2] += c.type.empty() || c.type == "*" ? 0 : 1;
        }
        rule.order = out.size();
        rule.declarations = declarations;
        rule.important = important;
        if (!rule.selector.empty()) out.push_back(std::move(rule));
        from = comma + 1;
      }
    }
  }
  return out;
}

inline bool compound_matches(const Compound& c, const Element& e) {
  if (c.never) return false;
  if (!c.type.empty() && c.type != "*" && c.type != e.name) return false;
  if (!c.id.empty()) {
    auto it = e.attributes.find("id");
    if (it == e.attributes.end() || it->second != c.id) return false;
  }
  for (const std::string& cls : c.classes) {
    if (std::find(e.classes.begin(), e.classes.end(), cls) == e.classes.end()) return false;
  }
  return true;
}

// Whether the selector's compounds from `last` backwards match the element and its ancestors.
inline bool selector_matches(const std::vector<Compound>& s, std::size_t last, const std::vector<Element>& all, int index) {
  if (!compound_matches(s[last], all[static_cast<std::size_t>(index)])) return false;
  if (last == 0) return true;
  int up = all[static_cast<std::size_t>(index)].parent;
  if (s[last].child) return up >= 0 && selector_matches(s, last - 1, all, up);
  for (; up >= 0; up = all[static_cast<std::size_t>(up)].parent) {
    if (selector_matches(s, last - 1, all, up)) return true;
  }
  return false;
}

}  // namespace svg_paint_detail

/// The painted document: its elements, its stylesheet and what it paints.
class PaintedSvg {
 public:
  /// `page` is the colour shown where the document paints nothing.
  PaintedSvg(const std::string& svg, Rgba page) : tags_(svg_text_detail::tags(svg)), page_(page) {
    using namespace svg_paint_detail;
    elements_ = elements_of(tags_);
    rules_ = rules_of(tags_);
    for (std::size_t i = 0; i < elements_.size(); ++i) {
      if (elements_[i].name == "svg" && elements_[i].parent < 0) {
        if (auto bg = specified(static_cast<int>(i), "background-color"); bg) {
          if (auto c = colour_value(*bg)) page_ = over(*c, page_);
        }
        break;
      }
    }
  }

  const std::vector<svg_text_detail::Tag>& tags() const { return tags_; }
  /// The elements by tag index (closing tags and text hold an empty name).
  const std::vector<svg_paint_detail::Element>& elements() const { return elements_; }

  /// The value the element's own rules, style or attributes give a property; nothing when none
  /// does.
  std::optional<std::string> specified(int index, const std::string& property) const {
    using namespace svg_paint_detail;
    const Element& e = elements_[static_cast<std::size_t>(index)];
    const Rule* best = nullptr;
    bool best_important = false;
    for (const Rule& rule : rules_) {
      auto it = rule.declarations.find(property);
      if (it == rule.declarations.end()) continue;
      if (!selector_matches(rule.selector, rule.selector.size() - 1, elements_, index)) continue;
      const bool important = rule.important.count(property) != 0;
      if (!best || std::tie(important, rule.specificity, rule.order) >=
                       std::tie(best_important, best->specificity, best->order)) {
        best = &rule;
        best_important = important;
      }
    }
    if (best && best_important) return best->declarations.at(property);
    if (auto style = e.attributes.find("style"); style != e.attributes.end()) {
      const Attributes inline_style = svg_text_detail::declarations(style->second);
      if (auto it = inline_style.find(property); it != inline_style.end()) return it->second;
    }
    if (best) return best->declarations.at(property);
    if (property != "background-color") {
      if (auto it = e.attributes.find(property); it != e.attributes.end()) return it->second;
    }
    return std::nullopt;
  }

  /// The computed value of an inherited property ("fill", "color", "fill-opacity").
  std::optional<std::string> inherited(int index, const std::string& property) const {
    for (int at = index; at >= 0; at = elements_[static_cast<std::size_t>(at)].parent) {
      std::optional<std::string> v = specified(at, property);
      if (v && svg_paint_detail::trimmed(*v) != "inherit") return v;
    }
    return std::nullopt;
  }

  /// The element's fill: black when nothing sets one, as SVG draws it.
  Paint fill(int index) const {
    using namespace svg_paint_detail;
    const std::string value = trimmed(inherited(index, "fill").value_or("black"));
    Paint paint;
    paint.text = value;
    if (lower(value) == "none") return paint;
    const double opacity = number(inherited(index, "fill-opacity"), 1) * group_opacity(index);
    auto add = [&](std::optional<Rgba> c) {
      if (!c) {
        paint.unknown = true;
        return;
      }
      c->a *= opacity;
      paint.colours.push_back(*c);
    };
    if (lower(value) == "currentcolor") {
      const std::string colour = trimmed(inherited(index, "color").value_or("black"));
      paint.text = colour;
      add(colour_value(colour));
    } else if (value.rfind("url(", 0) == 0) {
      const std::size_t hash = value.find('#');
      const std::string id = value.substr(hash + 1, value.find(')') - hash - 1);
      for (std::size_t i = 0; i < elements_.size(); ++i) {
        const auto& a = elements_[i].attributes;
        if (auto it = a.find("id"); it == a.end() || it->second != id) continue;
        for (std::size_t s = i + 1; s < elements_.size() && elements_[s].parent >= static_cast<int>(i); ++s) {
          if (elements_[s].name != "stop") continue;
          const std::string stop = specified(static_cast<int>(s), "stop-color").value_or("black");
          add(colour_value(stop));
        }
      }
      if (paint.colours.empty()) paint.unknown = true;
    } else {
      add(colour_value(value));
    }
    return paint;
  }

  /// The colours under the canvas point (x, y) just before the element `before` is drawn: each
  /// way the shapes there combine (one per gradient stop), over the background.
  std::vector<Rgba> ground(double x, double y, std::size_t before, std::string* what = nullptr) const {
    std::vector<Rgba> grounds{page_};
    for (std::size_t i = 0; i < before && i < elements_.size(); ++i) {
      const svg_paint_detail::Element& e = elements_[i];
      if (e.name.empty() || e.hidden || !contains(i, x, y)) continue;
      const Paint paint = fill(static_cast<int>(i));
      if (paint.colours.empty()) continue;
      std::vector<Rgba> next;
      for (const Rgba& under : grounds) {
        for (const Rgba& top : paint.colours) next.push_back(over(top, under));
      }
      grounds = std::move(next);
      if (what) *what = e.name + " " + paint.text;
    }
    return grounds;
  }

 private:
  static double number(const std::optional<std::string>& v, double fallback) {
    if (!v) return fallback;
    char* end = nullptr;
    const double d = std::strtod(v->c_str(), &end);
    if (end == v->c_str()) return fallback;
    return *end == '%' ? d / 100 : d;
  }

  // The product of the opacities of the element and its ancestors.
  double group_opacity(int index) const {
    double product = 1;
    for (int at = index; at >= 0; at = elements_[static_cast<std::size_t>(at)].parent) {
      product *= std::clamp(number(specified(at, "opacity"), 1), 0.0, 1.0);
    }
    return product;
  }

  double length(const svg_paint_detail::Element& e, const char* name) const {
    auto it = e.attributes.find(name);
    return it == e.attributes.end() ? 0 : std::atof(it->second.c_str());
  }

  // Whether the shape's filled area holds the canvas point (nonzero winding).
  bool contains(std::size_t index, double x, double y) const {
    const svg_paint_detail::Element& e = elements_[index];
    std::vector<std::vector<std::pair<double, double>>> rings;
    if (e.name == "rect") {
      const double rx = length(e, "x"), ry = length(e, "y"), w = length(e, "width"), h = length(e, "height");
      if (w <= 0 || h <= 0) return false;
      rings.push_back({{rx, ry}, {rx + w, ry}, {rx + w, ry + h}, {rx, ry + h}});
    } else if (e.name == "circle" || e.name == "ellipse") {
      const double cx = length(e, "cx"), cy = length(e, "cy");
      const double rx = length(e, e.name == "circle" ? "r" : "rx"), ry = length(e, e.name == "circle" ? "r" : "ry");
      if (rx <= 0 || ry <= 0) return false;
      rings.emplace_back();
      for (int k = 0; k < 64; ++k) {
        const double t = 2 * M_PI * k / 64;
        rings.back().emplace_back(cx + rx * std::cos(t), cy + ry * std::sin(t));
      }
    } else if (e.name == "polygon" && e.attributes.count("points")) {
      const std::vector<double> v = svg_text_detail::numbers(e.attributes.at("points"));
      rings.emplace_back();
      for (std::size_t i = 0; i + 1 < v.size(); i += 2) rings.back().emplace_back(v[i], v[i + 1]);
    } else if (e.name == "path" && e.attributes.count("d")) {
      rings = path_rings(e.attributes.at("d"));
    } else {
      return false;
    }
    int winding = 0;
    for (auto& ring : rings) {
      for (auto& [px, py] : ring) std::tie(px, py) = e.matrix.apply(px, py);
      for (std::size_t i = 0; i < ring.size(); ++i) {
        const auto [ax, ay] = ring[i];
        const auto [bx, by] = ring[(i + 1) % ring.size()];
        const double side = (bx - ax) * (y - ay) - (x - ax) * (by - ay);
        if (ay <= y && by > y && side > 0) ++winding;
        if (ay > y && by <= y && side < 0) --winding;
      }
    }
    return winding != 0;
  }

 public:
  /// The outlines of path data in user space, one ring per subpath, curves and arcs sampled;
  /// relative commands included.
  static std::vector<std::vector<std::pair<double, double>>> path_rings(const std::string& d) {
    std::vector<std::vector<std::pair<double, double>>> rings;
    std::size_t at = 0;
    char command = 0;
    double x = 0, y = 0, start_x = 0, start_y = 0, last_cx = 0, last_cy = 0;
    char previous = 0;
    auto read_number = [&](double& out) {
      while (at < d.size() && (std::isspace(static_cast<unsigned char>(d[at])) || d[at] == ',')) ++at;
      if (at >= d.size()) return false;
      char* end = nullptr;
      out = std::strtod(d.c_str() + at, &end);
      if (end == d.c_str() + at) return false;
      at = static_cast<std::size_t>(end - d.c_str());
      return true;
    };
    auto line_to = [&](double nx, double ny) {
      if (rings.empty()) rings.push_back({{x, y}});
      rings.back().emplace_back(nx, ny);
      x = nx;
      y = ny;
    };
    auto cubic = [&](double x1, double y1, double x2, double y2, double x3, double y3) {
      const double x0 = x, y0 = y;
      for (int k = 1; k <= 16; ++k) {
        const double t = k / 16.0, u = 1 - t;
        line_to(u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3,
                u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3);
      }
      last_cx = x2;
      last_cy = y2;
    };
    while (at < d.size()) {
      while (at < d.size() && (std::isspace(static_cast<unsigned char>(d[at])) || d[at] == ',')) ++at;
      if (at >= d.size()) break;
      if (std::isalpha(static_cast<unsigned char>(d[at]))) command = d[at++];
      const bool relative = std::islower(static_cast<unsigned char>(command)) != 0;
      const double ox = relative ? x : 0, oy = relative ? y : 0;
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(command)));
      double v[7];
      auto read = [&](int n) {
        for (int i = 0; i < n; ++i) {
          if (!read_number(v[i])) return false;
        }
        return true;
      };
      if (c == 'Z') {
        x = start_x;
        y = start_y;
        previous = 'Z';
        continue;
      }
      if (c == 'M') {
        if (!read(2)) break;
        x = start_x = ox + v[0];
        y = start_y = oy + v[1];
        rings.push_back({{x, y}});
        command = relative ? 'l' : 'L';  // further pairs are lines
      } else if (c == 'L') {
        if (!read(2)) break;
        line_to(ox + v[0], oy + v[1]);
      } else if (c == 'H') {
        if (!read(1)) break;
        line_to(ox + v[0], y);
      } else if (c == 'V') {
        if (!read(1)) break;
        line_to(x, oy + v[0]);
      } else if (c == 'C') {
        if (!read(6)) break;
        cubic(ox + v[0], oy + v[1], ox + v[2], oy + v[3], ox + v[4], oy + v[5]);
      } else if (c == 'S') {
        if (!read(4)) break;
        const bool smooth = previous == 'C' || previous == 'S';
        cubic(smooth ? 2 * x - last_cx : x, smooth ? 2 * y - last_cy : y, ox + v[0], oy + v[1], ox + v[2], oy + v[3]);
      } else if (c == 'Q' || c == 'T') {
        double qx, qy;
        if (c == 'Q') {
          if (!read(4)) break;
          qx = ox + v[0];
          qy = oy + v[1];
          v[0] = v[2];
          v[1] = v[3];
        } else {
          if (!read(2)) break;
          const bool smooth = previous == 'Q' || previous == 'T';
          qx = smooth ? 2 * x - last_cx : x;
          qy = smooth ? 2 * y - last_cy : y;
        }
        const double x0 = x, y0 = y, x2 = ox + v[0], y2 = oy + v[1];
        for (int k = 1; k <= 16; ++k) {
          const double t = k / 16.0, u = 1 - t;
          line_to(u * u * x0 + 2 * u * t * qx + t * t * x2, u * u * y0 + 2 * u * t * qy + t * t * y2);
        }
        last_cx = qx;
        last_cy = qy;
      } else if (c == 'A') {
        if (!read(7)) break;
        arc(x, y, v[0], v[1], v[2], v[3] != 0, v[4] != 0, ox + v[5], oy + v[6], line_to);
      } else {
        break;
      }
      previous = c;
    }
    return rings;
  }

 private:
  // An elliptical arc from (x1, y1) to (x2, y2), sampled (the endpoint form of SVG).
  template <class LineTo>
  static void arc(double x1, double y1, double rx, double ry, double degrees, bool large, bool sweep, double x2,
                  double y2, LineTo&& line_to) {
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    if (rx == 0 || ry == 0 || (x1 == x2 && y1 == y2)) {
      line_to(x2, y2);
      return;
    }
    const double phi = degrees * M_PI / 180, cp = std::cos(phi), sp = std::sin(phi);
    const double dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
    const double px = cp * dx + sp * dy, py = -sp * dx + cp * dy;
    const double scale = px * px / (rx * rx) + py * py / (ry * ry);
    if (scale > 1) {
      rx *= std::sqrt(scale);
      ry *= std::sqrt(scale);
    }
    const double num = rx * rx * ry * ry - rx * rx * py * py - ry * ry * px * px;
    const double den = rx * rx * py * py + ry * ry * px * px;
    double root = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    if (large == sweep) root = -root;
    const double cxp = root * rx * py / ry, cyp = -root * ry * px / rx;
    const double cx = cp * cxp - sp * cyp + (x1 + x2) / 2, cy = sp * cxp + cp * cyp + (y1 + y2) / 2;
    auto angle = [](double ux, double uy, double vx, double vy) {
      return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double t1 = angle(1, 0, (px - cxp) / rx, (py - cyp) / ry);
    double dt = angle((px - cxp) / rx, (py - cyp) / ry, (-px - cxp) / rx, (-py - cyp) / ry);
    if (!sweep && dt > 0) dt -= 2 * M_PI;
    if (sweep && dt < 0) dt += 2 * M_PI;
    for (int k = 1; k <= 32; ++k) {
      const double t = t1 + dt * k / 32;
      line_to(cx + rx * std::cos(t) * cp - ry * std::sin(t) * sp, cy + rx * std::cos(t) * sp + ry * std::sin(t) * cp);
    }
  }

  std::vector<svg_text_detail::Tag> tags_;
  std::vector<svg_paint_detail::Element> elements_;
  std::vector<svg_paint_detail::Rule> rules_;
  Rgba page_;
};

/// One line of text whose colour stands out from what lies under it by less than `least`.
struct PoorContrast {
  std::string text;
  double ratio;
  std::string fill, ground;
};

/// Every line of text of the document whose contrast with what lies under it, at its middle and
/// a quarter of its length either side, is below `least`, on a page of colour `page`. A text
/// painted with a colour this reader cannot resolve counts as poor.
inline std::vector<PoorContrast> poor_contrast(const std::string& svg, const Rgba& page, double least = 3) {
  const PaintedSvg painted(svg, page);
  std::vector<PoorContrast> out;
  auto hex = [](const Rgba& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround(c.r * 255)),
                  static_cast<int>(std::lround(c.g * 255)), static_cast<int>(std::lround(c.b * 255)));
    return std::string(text);
  };
  for (const TextBox& box : text_boxes(svg)) {
    const Paint paint = painted.fill(static_cast<int>(box.tag));
    if (paint.colours.empty() && !paint.unknown) continue;  // not painted: nothing to read
    if (paint.unknown) {
      out.push_back({box.text, 0, paint.text, "?"});
      continue;
    }
    double worst = 1e9;
    std::string worst_ground;
    for (const auto& [x, y] : box.along) {
      std::string what;
      for (const Rgba& ground : painted.ground(x, y, box.tag, &what)) {
        for (const Rgba& ink : paint.colours) {
          const double ratio = contrast_ratio(over(ink, ground), ground);
          if (ratio < worst) {
            worst = ratio;
            worst_ground = hex(ground) + (what.empty() ? " (background)" : " (" + what + ")");
          }
        }
      }
    }
    if (worst < least) out.push_back({box.text, worst, paint.text, worst_ground});
  }
  return out;
}

/// One drawn line (an edge with a marker, an unfilled rectangle) whose stroke stands out from
/// what lies under it by less than `least`.
struct PoorLine {
  std::string what;
  double ratio;
  std::string stroke;
};

/// Every edge (a path or line with a marker, judged halfway along its first segment) and every
/// unfilled rectangle (a frame, judged at its corner) whose stroke's contrast with what lies
/// under it is below `least`, on a page of colour `page`. A stroke this reader cannot resolve
/// counts as poor.
inline std::vector<PoorLine> poor_line_contrast(const std::string& svg, const Rgba& page, double least = 3) {
  const PaintedSvg painted(svg, page);
  const auto& tags = painted.tags();
  std::vector<PoorLine> out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const svg_text_detail::Tag& tag = tags[i];
    const auto& a = tag.attributes;
    const int index = static_cast<int>(i);
    const bool edge = (tag.name == "path" || tag.name == "line") && (a.count("marker-end") || a.count("marker-start"));
    const bool frame = tag.name == "rect" &&
                       svg_paint_detail::lower(svg_paint_detail::trimmed(painted.inherited(index, "fill").value_or(""))) == "none";
    if (!edge && !frame) continue;
    const std::string stroke = svg_paint_detail::trimmed(painted.inherited(index, "stroke").value_or("none"));
    if (svg_paint_detail::lower(stroke) == "none") continue;
    std::vector<double> v;
    if (tag.name == "line") {
      for (const char* key : {"x1", "y1", "x2", "y2"}) v.push_back(std::atof(a.count(key) ? a.at(key).c_str() : "0"));
    } else if (tag.name == "rect") {
      for (const char* key : {"x", "y"}) v.push_back(std::atof(a.count(key) ? a.at(key).c_str() : "0"));
      v.push_back(v[0]);
      v.push_back(v[1]);
    } else {
      v = svg_text_detail::numbers(a.count("d") ? a.at("d") : "");
    }
    if (v.size() < 4) continue;
    const double x = (v[0] + v[2]) / 2, y = (v[1] + v[3]) / 2;
    const std::string what = tag.name + " at " + std::to_string(x) + "," + std::to_string(y);
    const std::optional<Rgba> ink = svg_paint_detail::colour_value(stroke);
    if (!ink) {
      out.push_back({what, 0, stroke});
      continue;
    }
    double worst = 1e9;
    for (const Rgba& ground : painted.ground(x, y, i)) worst = std::min(worst, contrast_ratio(over(*ink, ground), ground));
    if (worst < least) out.push_back({what, worst, stroke});
  }
  return out;
}

}  // namespace orvex::diagram::test

/*
 * Measures how far an SVG document's shapes and text reach, and widens its view when something
 * sticks out. The text is split into a flat list of tags, text rules are gathered from the style
 * tags, and one walk with a stack of inherited transforms and styles feeds points into a running
 * bounding box. fit_view_to_drawing compares that box with the view, collects text edits by offset
 * and applies them last. Tags hold views into the document string rather than copies, so the
 * string has to outlive them and stay unchanged until the edits are applied. Input that doesn't
 * parse is passed over without an error.
 */
#include "diagram/svg_extent.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "diagram/number_format.h"
#include "diagram/text_width.h"

namespace orvex::diagram {
namespace {

constexpr double kColumnShare = 0.55;  // of the font size, per display column
// In view units; added only on the sides that have to move.
constexpr double kViewMargin = 8;

// An affine map (a c e / b d f), as SVG writes matrices.
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  // The result applies m first and this matrix second, so an outer map comes on the left. For
  // example translate(10,0).then(scale 2) takes (1,1) to (12,2).
  Matrix then(const Matrix& m) const {
    return {a * m.a + c * m.b, b * m.a + d * m.b, a * m.c + c * m.d, b * m.c + d * m.d, a * m.e + c * m.f + e,
            b * m.e + d * m.f + f};
  }
  std::pair<double, double> apply(double x, double y) const { return {a * x + c * y + e, b * x + d * y + f}; }
};

struct Attribute {
  // Both are views into the document, not copies.
  std::string_view name, value;
  std::size_t value_at = 0;  // offset of the value in the document
};

struct Tag {
  std::string_view name;  // "/name" for a closing tag
  std::vector<Attribute> attributes;
  bool self_closing = false;
  std::size_t start = 0, end = 0;  // the tag's '<' and the offset past its '>'
  std::string_view text_after;     // character data up to the next tag

  // The first attribute of that name wins. An attribute that is present but empty gives an empty
  // view, which differs from nullopt.
  std::optional<std::string_view> get(std::string_view key) const {
    for (const Attribute& a : attributes) {
      if (a.name == key) return a.value;
    }
    return std::nullopt;
  }
};

// The returned tags point into svg, so it must outlive them unmodified. A tag that isn't finished,
// or a quote that doesn't close, ends the reading with the tags found so far.
std::vector<Tag> read_tags(const std::string& svg) {
  std::vector<Tag> out;
  const std::string_view s(svg);
  std::size_t at = s.find('<');
  while (at != std::string_view::npos) {
    // Tested before the shorter "<!" below: a comment may contain '>' and whole tags, and only
    // "-->" ends it.
    if (s.compare(at, 4, "<!--") == 0) {
      const std::size_t close = s.find("-->", at);
      at = close == std::string_view::npos ? close : s.find('<', close);
      continue;
    }
    if (s.compare(at, 2, "<?") == 0 || s.compare(at, 2, "<!") == 0) {
      const std::size_t close = s.find('>', at);
      at = close == std::string_view::npos ? close : s.find('<', close);
      continue;
    }
    Tag tag;
    tag.start = at;
    std::size_t p = at + 1;
    const std::size_t name_start = p;
    // A slash ends the name except as its first character, so "</g>" gives "/g" while "<br/>"
    // gives "br".
    while (p < s.size() && !std::isspace(static_cast<unsigned char>(s[p])) && s[p] != '>' &&
           !(s[p] == '/' && p > name_start)) {
      ++p;
    }
    tag.name = s.substr(name_start, p - name_start);
    while (p < s.size() && s[p] != '>') {
      if (std::isspace(static_cast<unsigned char>(s[p])) || s[p] == '/') {
        if (s[p] == '/') tag.self_closing = true;
        ++p;
        continue;
      }
      const std::size_t key_start = p;
      while (p < s.size() && s[p] != '=' && s[p] != '>' && !std::isspace(static_cast<unsigned char>(s[p]))) ++p;
      const std::string_view key = s.substr(key_start, p - key_start);
      while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
      // A key without '=' or without a quoted value is dropped, and scanning goes on from where it
      // stopped.
      if (p >= s.size() || s[p] != '=') continue;
      ++p;
      while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
      if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) continue;
      const char quote = s[p];
      const std::size_t close = s.find(quote, p + 1);
      if (close == std::string_view::npos) return out;
      // s spans the whole document, so p + 1 is the value's offset in it, just past the opening
      // quote. Edits rely on this.
      tag.attributes.push_back({key, s.substr(p + 1, close - p - 1), p + 1});
      // A slash followed by another attribute wasn't the one that closes the tag.
      tag.self_closing = false;
      p = close + 1;
    }
    if (p >= s.size()) return out;
    tag.end = p + 1;
    const std::size_t next = s.find('<', tag.end);
    tag.text_after = s.substr(tag.end, (next == std::string_view::npos ? s.size() : next) - tag.end);
    out.push_back(std::move(tag));
    at = next;
  }
  return out;
}

// The numbers in a text, in order (any separators between them).
std::vector<double> numbers_in(std::string_view s) {
  std::vector<double> out;
  // strtod needs a terminated string, which a view doesn't promise.
  const std::string text(s);
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // No number starts here, so one character is skipped. Units and separators fall away like
    // this: "10px,20" gives 10 and 20.
    if (end == p) {
      ++p;
      continue;
    }
    // strtod also accepts words such as "inf" and "nan", and returns infinity on overflow. These
    // are left out.
    if (std::isfinite(v)) out.push_back(v);
    p = end;
  }
  return out;
}

// Takes the first number in the value and ignores what follows it, so "50%" reads as 50. A caller
// to whom the unit matters has to look for it separately, as draw does for rectangles.
double number_or(const Tag& tag, std::string_view key, double fallback) {
  const std::optional<std::string_view> v = tag.get(key);
  if (!v) return fallback;
  const std::vector<double> n = numbers_in(*v);
  return n.empty() ? fallback : n.front();
}

// Each function is multiplied on the right, so the last one written acts on a point first, as SVG
// requires: "translate(10,0) scale(2)" takes x = 1 to 12. A name not handled here, or one with too
// few numbers, contributes the identity.
Matrix parse_transform(std::string_view t) {
  Matrix m;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = t.find('(', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = t.find(')', open);
    if (close == std::string_view::npos) break;
    // This piece runs from the previous ')' to the '(', so it can begin with the separators
    // between two functions.
    std::string_view name = t.substr(at, open - at);
    while (!name.empty() && (name.front() == ' ' || name.front() == ',')) name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    const std::vector<double> v = numbers_in(t.substr(open + 1, close - open - 1));
    Matrix step;
    if (name == "translate" && !v.empty()) {
      step.e = v[0];
      // SVG's defaults differ: a missing second number means 0 for translate, but repeats the
      // first for scale.
      step.f = v.size() > 1 ? v[1] : 0;
    } else if (name == "scale" && !v.empty()) {
      step.a = v[0];
      step.d = v.size() > 1 ? v[1] : v[0];
    } else if (name == "rotate" && !v.empty()) {
      const double r = v[0] * M_PI / 180;
      const Matrix turn{std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0};
      // With a centre given, the point is shifted to the origin, turned and shifted back.
      // rotate(90,10,10) takes (20,10) to (10,20).
      step = v.size() >= 3 ? Matrix{1, 0, 0, 1, v[1], v[2]}.then(turn).then(Matrix{1, 0, 0, 1, -v[1], -v[2]}) : turn;
    } else if (name == "matrix" && v.size() >= 6) {
      step = {v[0], v[1], v[2], v[3], v[4], v[5]};
    }
    m = m.then(step);
    at = close + 1;
  }
  return m;
}

// The text style that decides where a line of text stands.
struct TextStyle {
  // The size that holds until a rule, attribute or inline style sets another.
  double font_size = 16;
  // This and the baseline are views. They may point at a literal, the document, the stylesheet's
  // map or a kept inline style, and each of these must live as long as the style.
  std::string_view anchor = "start";
  std::string_view baseline = "auto";
};

using Declarations = std::map<std::string, std::string, std::less<>>;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at semicolons and then at the first colon of each piece. "font-size: 14px; text-anchor:
// middle" gives two entries. A repeated property keeps its last value, and a piece without a colon
// is dropped.
Declarations declarations(std::string_view style) {
  Declarations out;
  std::size_t at = 0;
  while (at < style.size()) {
    std::size_t semi = style.find(';', at);
    // The last declaration needs no semicolon. The step to semi + 1 then passes the end and stops
    // the loop.
    if (semi == std::string_view::npos) semi = style.size();
    const std::string_view one = style.substr(at, semi - at);
    const std::size_t colon = one.find(':');
    if (colon != std::string_view::npos) {
      out[std::string(trimmed(one.substr(0, colon)))] = std::string(trimmed(one.substr(colon + 1)));
    }
    at = semi + 1;
  }
  return out;
}

// An em value multiplies the size passed in: "1.5em" on 16 gives 24. Without a number the size
// stays as it was.
double font_size_of(std::string_view value, double inherited) {
  const std::vector<double> v = numbers_in(value);
  if (v.empty()) return inherited;
  if (value.find("em") != std::string_view::npos) return v[0] * inherited;
  return v[0];
}

// A style's declarations take effect; the style points into them, which must outlive it.
void take_declarations(TextStyle& s, const Declarations& d) {
  if (auto it = d.find("font-size"); it != d.end()) s.font_size = font_size_of(it->second, s.font_size);
  if (auto it = d.find("text-anchor"); it != d.end()) s.anchor = it->second;
  if (auto it = d.find("dominant-baseline"); it != d.end()) s.baseline = it->second;
}

// Here the anchor and baseline point into the document itself, so nothing has to be kept alive
// besides it.
void take_attributes(TextStyle& s, const Tag& tag) {
  if (auto v = tag.get("font-size")) s.font_size = font_size_of(*v, s.font_size);
  if (auto v = tag.get("text-anchor")) s.anchor = *v;
  if (auto v = tag.get("dominant-baseline")) s.baseline = *v;
}

// The stylesheet's text declarations, by the class (or element name) its selectors end in.
std::map<std::string, Declarations, std::less<>> stylesheet(const std::vector<Tag>& tags) {
  // std::less<> lets a lookup use a string_view without building a string first.
  std::map<std::string, Declarations, std::less<>> by_key;
  for (const Tag& tag : tags) {
    if (tag.name != "style") continue;
    const std::string_view css = tag.text_after;
    std::size_t at = 0;
    while (true) {
      const std::size_t open = css.find('{', at);
      if (open == std::string_view::npos) break;
      const std::size_t close = css.find('}', open);
      if (close == std::string_view::npos) break;
      const std::string_view selectors = css.substr(at, open - at);
      const Declarations decls = declarations(css.substr(open + 1, close - open - 1));
      std::size_t from = 0;
      // The "<=" lets one round run even for an empty selector. That files under an empty key,
      // which styled doesn't look up.
      while (from <= selectors.size()) {
        std::size_t comma = selectors.find(',', from);
        if (comma == std::string_view::npos) comma = selectors.size();
        std::string_view one = trimmed(selectors.substr(from, comma - from));
        // Only the last part of a selector counts, and within it what follows the first dot:
        // ".node .label" gives "label", "text.title" gives "title", and "g > text" gives "text".
        // Classes and element names share one set of keys.
        const std::size_t space = one.find_last_of(" >");
        if (space != std::string_view::npos) one = one.substr(space + 1);
        const std::size_t dot = one.find('.');
        const std::string key(dot == std::string_view::npos ? one : one.substr(dot + 1));
        // Merged property by property, so a later rule with the same key replaces only what it
        // sets itself.
        for (const auto& [k, v] : decls) {
          if (k == "font-size" || k == "text-anchor" || k == "dominant-baseline") by_key[key][k] = v;
        }
        from = comma + 1;
      }
      at = close + 1;
    }
  }
  return by_key;
}

// Borrows the document for as long as it lives: its tags, and the styles made from them, point
// into the string given to the constructor.
class ExtentReader {
 public:
  // Members are initialised in the order they are declared, so tags_ must stay declared before
  // sheet_, which is built from it.
  explicit ExtentReader(const std::string& svg) : tags_(read_tags(svg)), sheet_(stylesheet(tags_)) {}

  const std::vector<Tag>& tags() const { return tags_; }

  // An opening tag starts from a copy of its parent's frame, adds its own transform and style, is
  // drawn, and is pushed for its children; a closing tag pops. Names of closing tags aren't
  // compared, so the result counts on properly nested tags.
  DrawnExtent read() {
    struct Frame {
      std::string_view name;
      Matrix m;
      TextStyle style;
      bool hidden;
    };
    static constexpr std::array<std::string_view, 12> kNotDrawnInPlace = {
        "defs", "marker", "symbol", "clipPath", "mask", "pattern", "linearGradient", "radialGradient",
        "style", "title", "desc", "metadata"};
    // The bottom frame isn't popped, so stack.back() stays valid even with surplus closing tags.
    std::vector<Frame> stack{Frame{"", Matrix{}, TextStyle{}, false}};
    // Kept outside the frames: a tspan's move must still hold for the tspans after it, once its
    // own frame is gone.
    double pen_x = 0, pen_y = 0;
    for (const Tag& tag : tags_) {
      if (tag.name.empty()) continue;
      if (tag.name[0] == '/') {
        if (stack.size() > 1) stack.pop_back();
        // Character data after a closing tspan still belongs to its text.
        if (stack.back().name == "text" && !stack.back().hidden) {
          text_line(tag.text_after, pen_x, pen_y, stack.back().style, stack.back().m);
        }
        continue;
      }
      Frame frame = stack.back();
      frame.name = tag.name;
      if (std::find(kNotDrawnInPlace.begin(), kNotDrawnInPlace.end(), tag.name) != kNotDrawnInPlace.end()) {
        // Children copy this flag and nothing clears it, so the whole subtree stays out of the
        // extent.
        frame.hidden = true;
      }
      // The element's own transform goes on the right: it acts first, then those of its ancestors.
      if (auto t = tag.get("transform")) frame.m = frame.m.then(parse_transform(*t));
      styled(frame.style, tag);
      if (!frame.hidden) draw(tag, frame.m, frame.style, pen_x, pen_y);
      // A self-closed tag has no closing tag to pop its frame, and pushing one would shift every
      // level after it.
      if (!tag.self_closing) stack.push_back(frame);
    }
    return extent_;
  }

 private:
  // Applies the sources one after another, each overriding what the earlier ones set. The inline
  // style comes last and so wins.
  void styled(TextStyle& s, const Tag& tag) {
    if (tag.name == "text" || tag.name == "tspan") {
      if (auto it = sheet_.find("text"); it != sheet_.end()) take_declarations(s, it->second);
    }
    if (auto classes = tag.get("class")) {
      std::size_t at = 0;
      while (at < classes->size()) {
        std::size_t space = classes->find(' ', at);
        if (space == std::string_view::npos) space = classes->size();
        // Repeated spaces give empty names, which are skipped.
        if (space > at) {
          if (auto it = sheet_.find(classes->substr(at, space - at)); it != sheet_.end()) take_declarations(s, it->second);
        }
        at = space + 1;
      }
    }
    take_attributes(s, tag);
    if (auto style = tag.get("style")) {
      // The declarations are temporary, while the style and the frames copied from it keep views
      // into them, so they are stored for the reader's lifetime. A deque's push_back leaves
      // references to its earlier elements valid.
      inline_styles_.push_back(declarations(*style));
      take_declarations(s, inline_styles_.back());
    }
  }

  // Maps a point into the root's coordinates and grows the extent to include it. All shapes and
  // text end up here.
  void hold(const Matrix& m, double x, double y) {
    const auto [px, py] = m.apply(x, y);
    // A NaN or infinity, say from an overflowing transform, would spoil the extent for good.
    if (!std::isfinite(px) || !std::isfinite(py)) return;
    if (extent_.empty) {
      // The first point sets all four sides. Growing from zeros instead would pull the origin into
      // every extent.
      extent_ = {px, py, px, py, false};
      return;
    }
    extent_.left = std::min(extent_.left, px);
    extent_.right = std::max(extent_.right, px);
    extent_.top = std::min(extent_.top, py);
    extent_.bottom = std::max(extent_.bottom, py);
  }

  // All four corners are needed, since under a rotation any of them may be the outermost. Two
  // opposite ones would do only for an upright rectangle.
  void hold_rectangle(const Matrix& m, double x0, double y0, double x1, double y1) {
    hold(m, x0, y0);
    hold(m, x1, y0);
    hold(m, x0, y1);
    hold(m, x1, y1);
  }

  void text_line(std::string_view raw, double x, double y, const TextStyle& s, const Matrix& m) {
    // An entity takes one column, whatever it stands for.
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '&') {
        const std::size_t semi = raw.find(';', i);
        // Only a semicolon within eight characters makes an entity. A lone '&' further from one
        // counts as itself.
        if (semi != std::string_view::npos && semi - i <= 8) {
          text += '?';
          i = semi;
          continue;
        }
      }
      text += raw[i];
    }
    const std::string_view line = trimmed(text);
    // Indentation and line breaks between tags aren't text and must not stretch the extent.
    if (line.empty()) return;
    // An estimate, not a font measurement: ten columns at size 16 give 10 * 0.55 * 16 = 88.
    // Anchored in the middle at x = 100, the line spans 56 to 144.
    const double w = display_width_units(line) * kColumnShare * s.font_size, fs = s.font_size;
    const double left = s.anchor == "middle" ? x - w / 2 : s.anchor == "end" ? x - w : x;
    // By default y is the baseline, with 0.8 of the font size above it and 0.2 below: size 10 at y
    // = 50 spans 42 to 52.
    const double top = s.baseline == "middle" || s.baseline == "central"                 ? y - fs / 2
                       : s.baseline == "hanging" || s.baseline == "text-before-edge" ? y
                                                                                      : y - 0.8 * fs;
    hold_rectangle(m, left, top, left + w, top + fs);
  }

  // Like number_or, but an em value is multiplied by the element's own font size: "1.2em" at 16
  // gives 19.2.
  static double length(const Tag& tag, std::string_view key, double font_size, double fallback) {
    const std::optional<std::string_view> v = tag.get(key);
    if (!v) return fallback;
    const std::vector<double> n = numbers_in(*v);
    if (n.empty()) return fallback;
    return v->find("em") != std::string_view::npos ? n[0] * font_size : n[0];
  }

  // Passes a shape's geometry to hold; stroke width isn't added. Only text and tspan move the pen.
  // Other element names draw nothing themselves, though their children are still visited by read.
  void draw(const Tag& tag, const Matrix& m, const TextStyle& style, double& pen_x, double& pen_y) {
    const std::string_view name = tag.name;
    if (name == "rect" || name == "image") {
      const double x = number_or(tag, "x", 0), y = number_or(tag, "y", 0);
      const double w = number_or(tag, "width", 0), h = number_or(tag, "height", 0);
      // A width or height in percent covers the view, which holds it already.
      const bool relative = tag.get("width").value_or("").find('%') != std::string_view::npos ||
                            tag.get("height").value_or("").find('%') != std::string_view::npos;
      // A missing, zero or negative size draws nothing, so its position must not count either.
      if (w > 0 && h > 0 && !relative) hold_rectangle(m, x, y, x + w, y + h);
    } else if (name == "circle" || name == "ellipse") {
      const double cx = number_or(tag, "cx", 0), cy = number_or(tag, "cy", 0);
      const double rx = number_or(tag, name == "circle" ? "r" : "rx", 0);
      const double ry = number_or(tag, name == "circle" ? "r" : "ry", 0);
      if (rx <= 0 || ry <= 0) return;
      for (int k = 0; k < 16; ++k) {
        const double t = 2 * M_PI * k / 16;
        // Dividing by cos(pi/16) puts the 16 points on the corners of a polygon that encloses the
        // ellipse, and still does under any transform. Points on the ellipse itself would leave
        // gaps between them when it is rotated. The cost is up to 2% too much: radius 100 reaches
        // about 101.96.
        hold(m, cx + rx * std::cos(t) / std::cos(M_PI / 16), cy + ry * std::sin(t) / std::cos(M_PI / 16));
      }
    } else if (name == "line") {
      hold(m, number_or(tag, "x1", 0), number_or(tag, "y1", 0));
      hold(m, number_or(tag, "x2", 0), number_or(tag, "y2", 0));
    } else if (name == "polyline" || name == "polygon") {
      const std::vector<double> v = numbers_in(tag.get("points").value_or(""));
      // A last coordinate without a partner is ignored. Writing i + 1 < size also keeps the test
      // right for an empty list, where size - 1 would wrap around.
      for (std::size_t i = 0; i + 1 < v.size(); i += 2) hold(m, v[i], v[i + 1]);
    } else if (name == "path") {
      path(tag.get("d").value_or(""), m);
    } else if (name == "text" || name == "tspan") {
      // A text starts afresh at the origin, while a tspan goes on from the pen.
      if (name == "text") pen_x = pen_y = 0;
      // x and y replace the pen's position, dx and dy then add to it, so the order matters. After
      // a text at y = 20, tspans with dy="1.2em" at size 16 stand at 39.2 and 58.4.
      pen_x = length(tag, "x", style.font_size, pen_x);
      pen_y = length(tag, "y", style.font_size, pen_y);
      pen_x += length(tag, "dx", style.font_size, 0);
      pen_y += length(tag, "dy", style.font_size, 0);
      // What follows a self-closed tag lies outside it.
      if (!tag.self_closing) text_line(tag.text_after, pen_x, pen_y, style, m);
    }
  }

  // The points of path data (absolute and relative commands), curves and arcs sampled.
  void path(std::string_view d, const Matrix& m) {
    std::size_t at = 0;
    // command outlives a round of the loop, because path data may leave out a repeated letter.
    // previous tells S and T whether there is a control point to mirror.
    char command = 0, previous = 0;
    double x = 0, y = 0, start_x = 0, start_y = 0, control_x = 0, control_y = 0;
    // Reads n numbers and moves at past them. It returns false at the end of the data or at
    // something that isn't a number; the callers then stop, and the points held so far still
    // count.
    auto read = [&](double* v, int n) {
      for (int i = 0; i < n; ++i) {
        while (at < d.size() && (std::isspace(static_cast<unsigned char>(d[at])) || d[at] == ',')) ++at;
        if (at >= d.size()) return false;
        // strtod needs a terminated string. Copying a short piece rather than all the remaining
        // data keeps long paths from costing quadratic time. A number therefore has to fit in 32
        // characters.
        const std::string piece(d.substr(at, std::min<std::size_t>(32, d.size() - at)));
        char* end = nullptr;
        v[i] = std::strtod(piece.c_str(), &end);
        if (end == piece.c_str()) return false;
        at += static_cast<std::size_t>(end - piece.c_str());
      }
      return true;
    };
    auto to = [&](double nx, double ny) {
      x = nx;
      y = ny;
      hold(m, x, y);
    };
    // Holds eight points on the curve, the last being its end. Control points aren't held, as they
    // can lie well outside: from (0,0) by (0,10) and (10,10) to (10,0), the curve peaks at y =
    // 7.5, not 10.
    auto cubic = [&](double x1, double y1, double x2, double y2, double x3, double y3) {
      const double x0 = x, y0 = y;
      for (int k = 1; k <= 8; ++k) {
        const double t = k / 8.0, u = 1 - t;
        hold(m, u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3,
             u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3);
      }
      // Only the second control point is kept, the one that a following S mirrors.
      control_x = x2;
      control_y = y2;
      x = x3;
      y = y3;
    };
    auto quadratic = [&](double qx, double qy, double x2, double y2) {
      const double x0 = x, y0 = y;
      for (int k = 1; k <= 8; ++k) {
        const double t = k / 8.0, u = 1 - t;
        hold(m, u * u * x0 + 2 * u * t * qx + t * t * x2, u * u * y0 + 2 * u * t * qy + t * t * y2);
      }
      // Stored in the same variables as a cubic's control point, so S and T must check previous
      // before using them.
      control_x = qx;
      control_y = qy;
      x = x2;
      y = y2;
    };
    while (at < d.size()) {
      while (at < d.size() && (std::isspace(static_cast<unsigned char>(d[at])) || d[at] == ',')) ++at;
      if (at >= d.size()) break;
      if (std::isalpha(static_cast<unsigned char>(d[at]))) command = d[at++];
      // The data starts with a number, and there is no earlier command for it to continue.
      if (command == 0) break;
      const bool relative = std::islower(static_cast<unsigned char>(command)) != 0;
      // Taken once per command: every pair of a relative curve is measured from the point where
      // the curve starts, not from the pair before it.
      const double ox = relative ? x : 0, oy = relative ? y : 0;
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(command)));
      double v[7];
      if (c == 'Z') {
        to(start_x, start_y);
        previous = 'Z';
        continue;
      }
      if (c == 'M') {
        if (!read(v, 2)) break;
        to(ox + v[0], oy + v[1]);
        // Remembered so that Z can return to where this subpath began.
        start_x = x;
        start_y = y;
        // Further pairs after a move are lines: "M0 0 10 10" draws a line to (10,10). Without the
        // switch they would be moves and shift the point that Z returns to.
        command = relative ? 'l' : 'L';
      } else if (c == 'L') {
        if (!read(v, 2)) break;
        to(ox + v[0], oy + v[1]);
      } else if (c == 'H') {
        if (!read(v, 1)) break;
        to(ox + v[0], y);
      } else if (c == 'V') {
        if (!read(v, 1)) break;
        to(x, oy + v[0]);
      } else if (c == 'C') {
        if (!read(v, 6)) break;
        cubic(ox + v[0], oy + v[1], ox + v[2], oy + v[3], ox + v[4], oy + v[5]);
      } else if (c == 'S') {
        if (!read(v, 4)) break;
        // The control point mirrors the last one through the current point, but only after a curve
        // of the same kind; otherwise it is the current point itself. From (10,0) with the last
        // control at (8,5), the next is (12,-5).
        const bool smooth = previous == 'C' || previous == 'S';
        cubic(smooth ? 2 * x - control_x : x, smooth ? 2 * y - control_y : y, ox + v[0], oy + v[1], ox + v[2], oy + v[3]);
      } else if (c == 'Q') {
        if (!read(v, 4)) break;
        quadratic(ox + v[0], oy + v[1], ox + v[2], oy + v[3]);
      } else if (c == 'T') {
        if (!read(v, 2)) break;
        const bool smooth = previous == 'Q' || previous == 'T';
        quadratic(smooth ? 2 * x - control_x : x, smooth ? 2 * y - control_y : y, ox + v[0], oy + v[1]);
      } else if (c == 'A') {
        if (!read(v, 7)) break;
        // The arc needs the old current point as its start, so x and y are updated only
        // afterwards.
        arc(x, y, v[0], v[1], v[2], v[3] != 0, v[4] != 0, ox + v[5], oy + v[6], m);
        x = ox + v[5];
        y = oy + v[6];
      } else {
        // Leaves the while loop, as there is no switch here: an unknown letter ends the path.
        break;
      }
      // Stored in upper case, so relative and absolute curves follow on from each other alike.
      previous = c;
    }
  }

  // An elliptical arc in SVG's endpoint form, sampled.
  void arc(double x1, double y1, double rx, double ry, double degrees, bool large, bool sweep, double x2, double y2,
           const Matrix& m) {
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    // Held before the early return, so an arc with a zero radius, which SVG draws as a straight
    // line, still counts its end.
    hold(m, x2, y2);
    if (rx == 0 || ry == 0 || (x1 == x2 && y1 == y2)) return;
    const double phi = degrees * M_PI / 180, cp = std::cos(phi), sp = std::sin(phi);
    const double dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
    // Half the vector between the end points, turned into the ellipse's own axes.
    const double px = cp * dx + sp * dy, py = -sp * dx + cp * dy;
    const double scale = px * px / (rx * rx) + py * py / (ry * ry);
    // The radii are too small to span the end points, so both grow until they just do: from (0,0)
    // to (20,0) with radius 5, scale is 4 and the radius becomes 10.
    if (scale > 1) {
      rx *= std::sqrt(scale);
      ry *= std::sqrt(scale);
    }
    const double num = rx * rx * ry * ry - rx * rx * py * py - ry * ry * px * px;
    const double den = rx * rx * py * py + ry * ry * px * px;
    // After the scaling above, rounding can leave num slightly below zero, and sqrt would then
    // give NaN.
    double root = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    // Two ellipses pass through both end points, and the flags choose one. For radius 10 from
    // (10,0) to (0,10), the small arc has its centre at (0,0) with sweep set and at (10,10)
    // without it.
    if (large == sweep) root = -root;
    const double cxp = root * rx * py / ry, cyp = -root * ry * px / rx;
    const double cx = cp * cxp - sp * cyp + (x1 + x2) / 2, cy = sp * cxp + cp * cyp + (y1 + y2) / 2;
    auto angle = [](double ux, double uy, double vx, double vy) { return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy); };
    const double t1 = angle(1, 0, (px - cxp) / rx, (py - cyp) / ry);
    double dt = angle((px - cxp) / rx, (py - cyp) / ry, (-px - cxp) / rx, (-py - cyp) / ry);
    // atan2 gives the shorter turn, whatever the direction. A full turn is added or taken off to
    // match sweep: in the example above with large and sweep both set, -90 degrees becomes 270.
    if (!sweep && dt > 0) dt -= 2 * M_PI;
    if (sweep && dt < 0) dt += 2 * M_PI;
    // The last sample is the end of the arc, and the start was already the current point.
    for (int k = 1; k <= 16; ++k) {
      const double t = t1 + dt * k / 16;
      hold(m, cx + rx * std::cos(t) * cp - ry * std::sin(t) * sp, cy + rx * std::cos(t) * sp + ry * std::sin(t) * cp);
    }
  }

  std::vector<Tag> tags_;
  std::map<std::string, Declarations, std::less<>> sheet_;
  std::deque<Declarations> inline_styles_;  // the inline styles, which the styles point into
  DrawnExtent extent_;
};

struct View {
  double x = 0, y = 0, width = 0, height = 0;
};

// A length attribute given in units ("500", "500.5", "500px"), not in percent or em.
std::optional<double> plain_length(std::string_view v) {
  // Returns nothing for any other unit, so "100%" or "2em" is left unedited by the callers. An
  // empty text also gives nothing, which is how missing attributes passed as "" come out.
  v = trimmed(v);
  if (v.ends_with("px")) v.remove_suffix(2);
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-') return std::nullopt;
  }
  return std::strtod(std::string(v).c_str(), nullptr);
}

}  // namespace

DrawnExtent drawn_extent(const std::string& svg) { return ExtentReader(svg).read(); }

std::string fit_view_to_drawing(std::string svg) {
  // The reader refers to this function's own copy of svg, which must not change until all edits
  // are collected.
  ExtentReader reader(svg);
  const DrawnExtent drawn = reader.read();
  if (drawn.empty) return svg;
  const std::vector<Tag>& tags = reader.tags();
  const Tag* root = nullptr;
  // The first svg tag in document order is the root; nested ones aren't touched.
  for (const Tag& tag : tags) {
    if (tag.name == "svg") {
      root = &tag;
      break;
    }
  }
  if (!root) return svg;
  View view;
  const std::optional<std::string_view> box = root->get("viewBox");
  if (box) {
    const std::vector<double> v = numbers_in(*box);
    // A viewBox without exactly four numbers can't be extended, so the document is returned as it
    // came.
    if (v.size() != 4) return svg;
    view = {v[0], v[1], v[2], v[3]};
  } else {
    const std::optional<double> w = plain_length(root->get("width").value_or(""));
    const std::optional<double> h = plain_length(root->get("height").value_or(""));
    // Without a viewBox, both sizes must be plain for the view to be known.
    if (!w || !h) return svg;
    view = {0, 0, *w, *h};
  }
  // Keeps rounding and small overshoots from rewriting a document that fits.
  constexpr double kTolerance = 0.5;
  if (drawn.left >= view.x - kTolerance && drawn.top >= view.y - kTolerance &&
      drawn.right <= view.x + view.width + kTolerance && drawn.bottom <= view.y + view.height + kTolerance) {
    return svg;
  }
  // Only the sides something reaches past move, each to hold it with the margin.
  const double left = drawn.left < view.x - kTolerance ? std::floor(drawn.left - kViewMargin) : view.x;
  const double top = drawn.top < view.y - kTolerance ? std::floor(drawn.top - kViewMargin) : view.y;
  const double right = drawn.right > view.x + view.width + kTolerance ? std::ceil(drawn.right + kViewMargin)
                                                                      : view.x + view.width;
  const double bottom = drawn.bottom > view.y + view.height + kTolerance ? std::ceil(drawn.bottom + kViewMargin)
                                                                         : view.y + view.height;
  // floor and ceil round outwards, so rounding doesn't eat into the margin. With a view of 0 0 100
  // 50 and a drawing from -3 to 120.2 across that fits in height, left is -11 and right 129,
  // giving -11 0 140 50.
  const View grown{left, top, right - left, bottom - top};

  // The edits, as (offset, length, replacement), made from the end backwards.
  struct Edit {
    std::size_t at, length;
    std::string text;
  };
  std::vector<Edit> edits;
  // Replaces only the text between the quotes. If the tag lacks the attribute, no edit is made.
  auto replace_value = [&](const Tag& tag, std::string_view key, std::string text) {
    for (const Attribute& a : tag.attributes) {
      if (a.name == key) edits.push_back({a.value_at, a.value.size(), std::move(text)});
    }
  };
  if (box) {
    replace_value(*root, "viewBox", num(grown.x) + " " + num(grown.y) + " " + num(grown.width) + " " + num(grown.height));
  } else {
    // A document sized by its width and height alone: the view starts at the origin, so what
    // lies left of it or above it moves in.
    const std::string open = "<svg";
    // A length of 0 inserts. The tag's name is exactly "svg", so this offset is the end of the
    // name.
    edits.push_back({root->start + open.size(), 0,
                     " viewBox=\"" + num(grown.x) + " " + num(grown.y) + " " + num(grown.width) + " " +
                         num(grown.height) + "\""});
  }
  // The document's own sizes grow by as much as its view (they need not equal it).
  const double wider = grown.width - view.width, taller = grown.height - view.height;
  if (std::optional<double> w = plain_length(root->get("width").value_or(""))) replace_value(*root, "width", num(*w + wider));
  if (std::optional<double> h = plain_length(root->get("height").value_or(""))) replace_value(*root, "height", num(*h + taller));
  if (std::optional<std::string_view> style = root->get("style")) {
    // The limit must grow as well, or it would shrink the widened drawing. With 40 more units,
    // "max-width: 400px" becomes 440.
    const std::size_t key = style->find("max-width:");
    if (key != std::string_view::npos) {
      std::size_t from = key + 10;
      while (from < style->size() && (*style)[from] == ' ') ++from;
      const std::size_t px = style->find("px", from);
      // The next "px" may belong to a later declaration, as in "max-width: 100%; height: 5px".
      // plain_length then refuses the piece because of its other characters, and nothing is
      // edited.
      if (std::optional<double> most = px == std::string_view::npos ? std::nullopt : plain_length(style->substr(from, px - from))) {
        // The style is a view into svg, so the distance between the pointers is its offset there.
        // This holds only while svg is unchanged.
        const std::size_t base = static_cast<std::size_t>(style->data() - svg.data());
        edits.push_back({base + from, px - from, num(*most + wider)});
      }
    }
  }
  // The first rectangle that covered the old view exactly is its background: it grows too.
  for (const Tag& tag : tags) {
    // A rectangle with its own transform isn't measured in the view's coordinates, so its numbers
    // can't be compared.
    if (tag.name != "rect" || tag.get("transform")) continue;
    const std::optional<double> w = plain_length(tag.get("width").value_or(""));
    const std::optional<double> h = plain_length(tag.get("height").value_or(""));
    if (!w || !h || std::fabs(number_or(tag, "x", 0) - view.x) > 1e-9 || std::fabs(number_or(tag, "y", 0) - view.y) > 1e-9 ||
        std::fabs(*w - view.width) > 1e-9 || std::fabs(*h - view.height) > 1e-9) {
      continue;
    }
    // A missing x or y counts as 0 and can match the view, but leaves no value to replace, so the
    // attribute has to be inserted instead.
    const bool has_x = tag.get("x").has_value(), has_y = tag.get("y").has_value();
    replace_value(tag, "x", num(grown.x));
    replace_value(tag, "y", num(grown.y));
    replace_value(tag, "width", num(grown.width));
    replace_value(tag, "height", num(grown.height));
    // If both are missing, both go in at this offset. Their order doesn't matter, as each text
    // brings its own leading space.
    const std::size_t after_name = tag.start + 5;  // past "<rect"
    if (!has_x) edits.push_back({after_name, 0, " x=\"" + num(grown.x) + "\""});
    if (!has_y) edits.push_back({after_name, 0, " y=\"" + num(grown.y) + "\""});
    break;
  }
  // With the highest offset first, a replacement of another length shifts only text behind the
  // edits still to come: a change at 50 leaves offset 20 valid.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
  // From the first replacement on, the tags' views and offsets no longer match svg and must not be
  // read.
  for (const Edit& e : edits) svg.replace(e.at, e.length, e.text);
  return svg;
}

}  // namespace orvex::diagram

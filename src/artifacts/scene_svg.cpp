/*
 * Builds the SVG by appending to one growing string in paint order. render_svg takes a checked
 * Scene from the gate and, for a dynamic scene, folds the timeline into the scene's own values, so
 * the drawing code knows nothing of time. A Writer then emits the prologue, the items and the
 * closing tags, while edge labels collect in a second buffer until edge_labels releases them. The
 * drawing relies on the gate for known style names, existing edge endpoints and bounded
 * coordinates, and does not test them again.
 */
#include "artifacts/scene_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "artifacts/scene_validation.h"
#include "core/error.h"
#include "core/text.h"
#include "diagram/svg_text.h"

namespace orvex::artifacts::systems {
namespace {

struct Palette {
  std::string_view background, surface, region, line, text, accent, caption;
};

constexpr Palette kDark{"#090A0C", "#111318", "#0D0F13", "#737782", "#F4F4F5", "#A78BFA", "#A1A1AA"};
constexpr Palette kLight{"#FFFFFF", "#F8FAFC", "#F1F5F9", "#64748B", "#0F172A", "#7C3AED", "#64748B"};

constexpr std::string_view kFont = "ui-monospace,SFMono-Regular,Menlo,monospace";

// Maps linear progress p, from 0 to 1, to the share of the change that is done. The last line
// serves "ease-in-out", the one accepted name not tested before it: p 0.25 gives 0.0625 * 2.5 =
// 0.15625. "step-start" gives 1 even at p 0.
double eased(std::string_view easing, double p) {
  if (easing == "linear") return p;
  if (easing == "ease-in") return p * p;
  if (easing == "ease-out") return 1 - (1 - p) * (1 - p);
  if (easing == "step-start") return 1;
  if (easing == "step-end") return p >= 1 ? 1 : 0;
  return p * p * (3 - 2 * p);
}

// One timeline change as it stands at the poster time: how far its gradual values have moved
// and whether its switches are in force.
struct Step {
  // Refers to the timeline item's own changes, so a Step must not outlive that item.
  const Changes& changes;
  double t;
  bool switches;

  // Moves value from where it stands now, not from where the scene first put it, so a later change
  // continues from the result of earlier ones: 100 towards 200 at t 0.25 gives 125.
  void gradual(double& value, const std::optional<double>& given) const {
    if (given) value = value + t * (*given - value);
  }
  template <class Item>
  void common(Item& item, bool takes_emphasis) const {
    gradual(item.opacity, changes.opacity);
    // Visibility, emphasis and style have no halfway state, so they are taken whole or not at all.
    if (!switches) return;
    if (changes.visible) item.visible = *changes.visible;
    // Emphasis comes before the explicit style, so a change that gives both ends with the given
    // style.
    if (takes_emphasis && changes.emphasis.value_or(false)) item.style = "accent";
    if (changes.style) item.style = *changes.style;
  }
  template <class Item>
  void move(Item& item) const {
    gradual(item.x, changes.x);
    gradual(item.y, changes.y);
  }
};

template <class Items>
auto* find_by_id(Items& items, const std::string& id) {
  for (auto& item : items) {
    // An edge or note without an id holds an empty optional, which equals no string, so it is
    // never matched.
    if (item.id == id) return &item;
  }
  // The cast gives both returns the same pointer type, which the deduced return type requires.
  return static_cast<typename Items::value_type*>(nullptr);
}

// Overwrites the scene's items in place, in list order. The gate has checked that at_ms never
// falls along the list, so list order is also time order.
void apply_poster_frame(Scene& scene) {
  const double poster = static_cast<double>(scene.poster_time_ms.value_or(0));
  for (const TimelineItem& item : scene.timeline) {
    const double at = static_cast<double>(item.at_ms);
    // A change that starts exactly at the poster time has begun: with a duration above 0 its p is
    // 0, so its numbers stay put except under "step-start".
    if (at > poster) continue;
    // A zero duration means done at once, and the test also avoids dividing by zero. With poster
    // 1500, at 1000 and duration 2000, p is 0.25.
    const double p = item.duration_ms == 0 ? 1 : std::min(1.0, (poster - at) / static_cast<double>(item.duration_ms));
    const double t = eased(item.easing, p);
    // Switches act from the start of a change, except under "step-end", where they wait until it
    // is complete.
    const Step step{item.changes, t, t >= 1 || item.easing != "step-end"};
    if (Node* node = find_by_id(scene.nodes, item.target)) {
      step.move(*node);
      step.common(*node, true);
    } else if (Group* group = find_by_id(scene.groups, item.target)) {
      step.move(*group);
      step.common(*group, true);
    } else if (Edge* edge = find_by_id(scene.edges, item.target)) {
      // An edge has no position of its own and follows its nodes; the gate refuses x or y changes
      // on it.
      step.common(*edge, true);
    } else if (Note* note = find_by_id(scene.notes, item.target)) {
      step.move(*note);
      step.common(*note, false);
    }
  }
}

// The label's lines: split at line feeds, a carriage return before a line feed dropped, no empty
// line after a final line feed, none at all for an empty label.
std::vector<std::string_view> label_lines(std::string_view label) {
  std::vector<std::string_view> lines;
  while (!label.empty()) {
    const std::size_t end = label.find('\n');
    std::string_view line = label.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    label.remove_prefix(end + 1);
  }
  return lines;
}

class Writer {
 public:
  explicit Writer(const Palette& palette) : p_(palette) {}

  // Leaves the outer g element open so that later items inherit its font; finish closes it. The
  // marker id "arrow" must match the reference that edge writes.
  void prologue(const Scene& scene) {
    const std::string w = n(scene.canvas.width);
    const std::string h = n(scene.canvas.height);
    out_ += "<svg xmlns=\"";
    out_ += diagram::kSvgNamespace;
    out_ += "\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
            " " + h + "\" role=\"img\" aria-labelledby=\"title desc\"><title id=\"title\">" +
            escape(scene.title.value_or("Systems map")) +
            "</title><desc id=\"desc\">Explicit-layout systems map</desc><defs><marker id=\"arrow\" "
            "markerWidth=\"8\" markerHeight=\"8\" refX=\"7\" refY=\"4\" orient=\"auto\"><path d=\"M0,0 L8,4 L0,8 z\" "
            "fill=\"";
    out_ += p_.line;
    out_ += "\"/></marker></defs><rect width=\"100%\" height=\"100%\" fill=\"";
    out_ += p_.background;
    out_ += "\"/><g font-family=\"";
    out_ += kFont;
    out_ += "\" font-size=\"14\" fill=\"";
    out_ += p_.text;
    out_ += "\">";
  }

  void group(const Group& g) {
    out_ += "<g opacity=\"" + n(g.opacity) + "\"><rect x=\"" + n(g.x) + "\" y=\"" + n(g.y) + "\" width=\"" +
            n(g.width) + "\" height=\"" + n(g.height) + "\" rx=\"8\" fill=\"";
    out_ += p_.region;
    out_ += "\" stroke=\"" + stroke(g.style) + "\" stroke-dasharray=\"6 5\"/>";
    if (g.label) out_ += text_at(g.x + 12, g.y + 22, *g.label, "start", p_.caption);
    out_ += "</g>";
  }

  void edge(const Edge& e, const Node& from, const Node& to) {
    const double fx = from.x + from.width / 2, fy = from.y + from.height / 2;
    const double tx = to.x + to.width / 2, ty = to.y + to.height / 2;
    double sx, sy, ex, ey;
    // The axis on which the centres lie further apart decides which sides are joined, and a tie
    // goes to left and right. Centres (50,20) and (250,120) differ by 200 and 100, so the line
    // leaves the right side of the first node and enters the left side of the second.
    if (std::fabs(tx - fx) >= std::fabs(ty - fy)) {
      if (tx >= fx) {
        sx = from.x + from.width, sy = fy, ex = to.x, ey = ty;
      } else {
        sx = from.x, sy = fy, ex = to.x + to.width, ey = ty;
      }
    } else if (ty >= fy) {
      sx = fx, sy = from.y + from.height, ex = tx, ey = to.y;
    } else {
      sx = fx, sy = from.y, ex = tx, ey = to.y + to.height;
    }
    const double mx = (sx + ex) / 2, my = (sy + ey) / 2;
    const std::string path = e.route == "straight"
                                 ? "M" + n(sx) + " " + n(sy) + " L" + n(ex) + " " + n(ey)
                                 : "M" + n(sx) + " " + n(sy) + " H" + n(mx) + " V" + n(ey) + " H" + n(ex);
    const bool dashed = e.style == "dashed" || e.style == "missing" || e.style == "unproven";
    out_ += "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + stroke(e.style) + "\" stroke-width=\"1.5\"";
    if (dashed) out_ += " stroke-dasharray=\"7 5\"";
    if (e.directed) out_ += " marker-end=\"url(#arrow)\"";
    out_ += " opacity=\"" + n(e.opacity) + "\"/>";
    if (!e.label) return;
    // The plate and the label wait until the nodes are drawn: drawn under them, a label that
    // reaches over a node's side would lose its letters there.
    const double w = std::min(360.0, 7.8 * static_cast<double>(scalar_count(*e.label)) + 14);
    labels_ += "<rect x=\"" + n(mx - w / 2) + "\" y=\"" + n(my - 22) + "\" width=\"" + n(w) + "\" height=\"22\" rx=\"5\" fill=\"";
    labels_ += p_.surface;
    labels_ += "\"/>";
    labels_ += text_at(mx, my - 7, *e.label, "middle", p_.text);
  }

  /// The edge labels, in edge order, above the nodes.
  void edge_labels() {
    out_ += labels_;
    labels_.clear();
  }

  void node(const Node& node) {
    out_ += "<g opacity=\"" + n(node.opacity) + "\"><rect x=\"" + n(node.x) + "\" y=\"" + n(node.y) + "\" width=\"" +
            n(node.width) + "\" height=\"" + n(node.height) + "\" rx=\"3\" fill=\"";
    out_ += p_.surface;
    out_ += "\" stroke=\"" + stroke(node.style) + "\" stroke-width=\"1.5\"/>";
    const std::vector<std::string_view> lines = label_lines(node.label);
    const double k = static_cast<double>(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const double y = node.y + node.height / 2 - 9 * (k - 1) + 18 * static_cast<double>(i);
      out_ += text_at(node.x + node.width / 2, y, lines[i], "middle", p_.text);
    }
    out_ += "</g>";
  }

  void note(const Note& note) {
    out_ += "<g opacity=\"" + n(note.opacity) + "\"><rect x=\"" + n(note.x) + "\" y=\"" + n(note.y) + "\" width=\"" +
            n(note.width) + "\" height=\"38\" rx=\"6\" fill=\"";
    out_ += p_.surface;
    out_ += "\" stroke=\"" + stroke(note.style) + "\"/>";
    out_ += text_at(note.x + 10, note.y + 24, note.text, "start", p_.text);
    out_ += "</g>";
  }

  // Moves the buffer out, so this must be the last call on a Writer.
  std::string finish() {
    out_ += "</g></svg>";
    return std::move(out_);
  }

 private:
  std::string stroke(const std::optional<std::string>& style) const { return style_color(style, p_.line, p_.accent); }

  // Held by reference; the palettes passed in are namespace constants and outlive the Writer.
  const Palette& p_;
  std::string out_;
  std::string labels_;
};

std::uint32_t whole_pixels(double size) { return static_cast<std::uint32_t>(std::ceil(size)); }

}  // namespace

std::string n(double value) {
  const double whole = std::trunc(value);
  if (std::fabs(value - whole) < 0.000001) return std::to_string(static_cast<long long>(whole));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  std::string text(buffer);
  while (text.back() == '0') text.pop_back();
  // The zeros stop at the decimal point, so those before it survive: 9.9996 prints as "10.000" and
  // ends as "10".
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string escape(std::string_view text) { return diagram::escape_xml(text, diagram::Apostrophe::Named); }

std::string text_at(double x, double y, std::string_view text, std::string_view anchor, std::string_view fill) {
  std::string out = "<text x=\"" + n(x) + "\" y=\"" + n(y) + "\" text-anchor=\"";
  out += anchor;
  out += "\" fill=\"";
  out += fill;
  out += "\">" + escape(text) + "</text>";
  return out;
}

std::string style_color(const std::optional<std::string>& style, std::string_view line, std::string_view accent) {
  if (!style) return std::string(line);
  if (*style == "muted") return "#71717A";
  if (*style == "accent") return std::string(accent);
  if (*style == "warning") return "#F59E0B";
  if (*style == "success") return "#22C55E";
  if (*style == "missing" || *style == "unproven") return "#EF4444";
  return std::string(line);
}

RenderedSystems render_svg(std::string_view text, bool dynamic) {
  Scene scene = parse_and_validate(text, dynamic);
  if (dynamic) apply_poster_frame(scene);
  const Palette& palette = scene.theme == "technical-dark" ? kDark : kLight;

  Writer writer(palette);
  writer.prologue(scene);
  for (const Group& g : scene.groups) {
    if (g.visible) writer.group(g);
  }
  // Holds pointers into scene.nodes, so that vector must not change size from here on. Positions
  // are already those of the poster frame, and edges follow moved nodes.
  const auto nodes = node_index(scene.nodes);
  for (const Edge& e : scene.edges) {
    // at() finds both ends because the gate has checked them. A hidden node still anchors its
    // visible edges.
    if (e.visible) writer.edge(e, *nodes.at(e.from), *nodes.at(e.to));
  }
  for (const Node& node : scene.nodes) {
    if (node.visible) writer.node(node);
  }
  writer.edge_labels();
  for (const Note& note : scene.notes) {
    if (note.visible) writer.note(note);
  }
  RenderedSystems rendered;
  rendered.svg = writer.finish();
  if (rendered.svg.size() > kMaxSvgBytes) throw Error("systems SVG exceeds 2097152 bytes");
  rendered.width_px = whole_pixels(scene.canvas.width);
  rendered.height_px = whole_pixels(scene.canvas.height);
  return rendered;
}

}  // namespace orvex::artifacts::systems

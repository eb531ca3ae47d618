// Placing and drawing a C4 diagram. Elements are sized from the byte length of their texts and
// set in rows; boundaries get their own areas below the global elements. Relations are routed
// around the elements they do not end on (c4_routing.h), their labels on boxes of the background
// colour, clear of every element, drawn over every line. The view fits what is drawn, with the
// title centred above it.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "diagram/charts/c4_diagram.h"
#include "diagram/charts/c4_routing.h"
#include "diagram/number_format.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"

namespace orvex::diagram::c4_diagram {
namespace {

constexpr std::string_view kFamily = "'Open Sans', sans-serif";

// Our own 48 x 48 RGB person icons: a white head and shoulders on the element's fill colour
// (#08427B for people, #686868 for external people), drawn once with libpng and kept as base64.
constexpr std::string_view kPersonIcon =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAADAAAAAwCAIAAADYYG7QAAAAzUlEQVRYw+2XSw6DMAxEicWiXKs9Fiy5Vs/Ftvsi"
    "ynicWIk6XiJsv9jyrzye69ST2NSZCEhAUZmD+sd7//qyvLaIwUKX/RmlCpa1oEF+qAkEOuOYrBENzTR42RMv9qqo"
    "MQroz4GIgeBVGT9lrhcTEWUiBLrhBj6Zsltn9PpRgmdQRwua+pCABJRwl11tg5HKZ8oe30oJMh8Qd9m4sFAg+vDz"
    "YlkODW7EcmhwU5ZGAxocqjFWDw9i1pJpbo1rlnFATfP120V3EdJOLaCofADF/U4l4FoIWAAAAABJRU5ErkJggg==";
constexpr std::string_view kExternalPersonIcon =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAADAAAAAwCAIAAADYYG7QAAAAxElEQVRYw+2XXQ7EIAiEK+lh9URet+/d7DoMSjQ7"
    "PDYFPiH8lVrrtZPYtZkISEBRuYP6vffXl9ZaxGChy/4TZQqWraBBfpgJBDrjmGwRDc10eNkTL/aqqDEK6M+BiIHg"
    "VTk/Za4XExFlIgS64QY+mbKhM3r9KMEzaKMFTX1IQAJKuMu+bYORymfKHt9KCTIfEHfZuLBQIPrw82JZDg1uxHJo"
    "cFOWRgMaPKoxTg8PYtaSaYbGNcs4oKX5+u1iuwhppxZQVB45YUxZWWGYaAAAAABJRU5ErkJggg==";

// Icon symbols for diagrams that refer to them; our own path data.
constexpr std::string_view kSymbols =
    "<defs><symbol id=\"computer\" width=\"24\" height=\"24\"><path transform=\"scale(.5)\" "
    "d=\"M4 6h40v26H4z M8 10v18h32V10z M18 36h12v4h6v4H12v-4h6z\"/></symbol></defs>"
    "<defs><symbol id=\"database\" fill-rule=\"evenodd\" clip-rule=\"evenodd\"><path "
    "transform=\"scale(.5)\" d=\"M24 4c-9 0-16 3-16 6v28c0 3 7 6 16 6s16-3 16-6V10c0-3-7-6-16-6z "
    "M24 8c7 0 12 2 12 2s-5 2-12 2-12-2-12-2 5-2 12-2z\"/></symbol></defs>"
    "<defs><symbol id=\"clock\" width=\"24\" height=\"24\"><path transform=\"scale(.5)\" "
    "d=\"M24 4a20 20 0 1 0 .01 0z M24 8a16 16 0 1 1-.01 0z M22 12h4v12l8 6-2 3-10-7z\"/>"
    "</symbol></defs>";

constexpr std::string_view kOtherMarkers =
    "<defs><marker id=\"arrowend\" refX=\"1\" refY=\"5\" markerUnits=\"userSpaceOnUse\" "
    "markerWidth=\"12\" markerHeight=\"12\" orient=\"auto\"><path d=\"M 10 0 L 0 5 L 10 10 z\"/>"
    "</marker></defs>"
    "<defs><marker id=\"crosshead\" markerWidth=\"15\" markerHeight=\"8\" orient=\"auto\" "
    "refX=\"16\" refY=\"4\"><path fill=\"black\" stroke=\"#000000\" stroke-width=\"1px\" "
    "d=\"M 9,2 V 6 L16,4 Z\" style=\"stroke-dasharray: 0, 0;\"/><path fill=\"none\" "
    "stroke=\"#000000\" stroke-width=\"1px\" d=\"M 0,1 L 6,7 M 6,1 L 0,7\" "
    "style=\"stroke-dasharray: 0, 0;\"/></marker></defs>"
    "<defs><marker id=\"filled-head\" refX=\"18\" refY=\"7\" markerWidth=\"20\" "
    "markerHeight=\"28\" orient=\"auto\"><path d=\"M 18,7 L9,13 L14,7 L9,1 Z\"/></marker></defs>";

// The arrowhead the relations end in takes their colour; no relation refers to the others.
std::string markers(std::string_view line) {
  return "<defs><marker id=\"arrowhead\" refX=\"9\" refY=\"5\" markerUnits=\"userSpaceOnUse\" "
         "markerWidth=\"12\" markerHeight=\"12\" orient=\"auto\"><path d=\"M 0 0 L 10 5 L 0 10 z\" fill=\"" +
         escape_xml(line, Apostrophe::Kept) + "\"/></marker></defs>" + std::string(kOtherMarkers);
}

std::string esc(std::string_view text) {
  return escape_xml(text, Apostrophe::Kept);
}

struct Colours {
  std::string_view fill;
  std::string_view stroke;
};

Colours colours_of(std::string_view type) {
  if (type == "person") return {"#08427B", "#073B6F"};
  if (type == "external_person") return {"#686868", "#8A8A8A"};
  bool external = type.substr(0, 9) == "external_";
  std::string_view base = external ? type.substr(9) : type;
  for (std::string_view suffix : {"_db", "_queue"}) {
    if (base.ends_with(suffix)) {
      base.remove_suffix(suffix.size());
      break;
    }
  }
  if (base == "system")
    return external ? Colours{"#999999", "#8A8A8A"} : Colours{"#1168BD", "#3C7FC0"};
  if (base == "container") {
    return external ? Colours{"#B3B3B3", "#A6A6A6"} : Colours{"#438DD5", "#3C7FC0"};
  }
  if (base == "component") {
    return external ? Colours{"#CCCCCC", "#BFBFBF"} : Colours{"#85BBF0", "#78A8D8"};
  }
  return {"#1168BD", "#3C7FC0"};
}

bool is_person(std::string_view type) { return type == "person" || type == "external_person"; }

// Text element with the C4 text template; `weight` is the style between the font size and the
// family ("font-weight: bold;", ...). With `tspan` the text sits in an aligned tspan.
std::string c4_text(double x, double y, std::string_view fill, double size, std::string_view weight,
                    std::string_view text, bool tspan, std::string_view anchor = "middle") {
  std::string out = fmt::format(
      "<text x=\"{}\" y=\"{}\" dominant-baseline=\"middle\" fill=\"{}\" style=\"text-anchor: "
      "{}; font-size: {}px; {} font-family: {};\">",
      num(x), num(y), fill, anchor, num(size), weight, kFamily);
  if (tspan) {
    out += "<tspan dy=\"0\" alignment-baseline=\"mathematical\">" + esc(text) + "</tspan>";
  } else {
    out += esc(text);
  }
  return out + "</text>";
}

constexpr std::string_view kBold = "font-weight: bold;";
// The text of boundaries and relations on a dark page.
constexpr std::string_view kLightInk = "#d0d0d0";
constexpr std::string_view kNormal = "font-weight: normal;";
constexpr std::string_view kItalic = "font-weight: normal; font-style: italic;";

void draw_shape(std::string& out, const C4Shape& s) {
  Colours colours = colours_of(s.shape_type);
  out += "<g class=\"person-man\">";
  if (s.shape_type.ends_with("_db")) {
    std::string half = num(s.width * 0.5);
    std::string h = num(s.height);
    out += fmt::format(
        "<path fill=\"{0}\" stroke-width=\"0.5\" stroke=\"{1}\" d=\"M{2},{3}c0,-10 {4},-10 "
        "{4},-10c0,0 {4},0 {4},10l0,{5}c0,10 -{4},10 -{4},10c0,0 -{4},0 -{4},-10l0,-{5}\"/>"
        "<path fill=\"none\" stroke-width=\"0.5\" stroke=\"{1}\" d=\"M{2},{3}c0,10 {4},10 "
        "{4},10c0,0 {4},0 {4},-10\"/>",
        colours.fill, colours.stroke, num(s.x), num(s.y), half, h);
  } else if (s.shape_type.ends_with("_queue")) {
    std::string hh = num(s.height * 0.5);
    std::string w = num(s.width);
    out += fmt::format(
        "<path fill=\"{0}\" stroke-width=\"0.5\" stroke=\"{1}\" d=\"M{2},{3}l{4},0c5,0 5,{5} "
        "5,{5}c0,0 0,{5} -5,{5}l-{4},0c-5,0 -5,-{5} -5,-{5}c0,0 0,-{5} 5,-{5}\"/>"
        "<path fill=\"none\" stroke-width=\"0.5\" stroke=\"{1}\" d=\"M{6},{3}c-5,0 -5,{5} "
        "-5,{5}c0,{5} 5,{5} 5,{5}\"/>",
        colours.fill, colours.stroke, num(s.x), num(s.y), w, hh, num(s.x + s.width));
  } else {
    out += fmt::format(
        "<rect x=\"{}\" y=\"{}\" fill=\"{}\" stroke=\"{}\" width=\"{}\" height=\"{}\" rx=\"2.5\" "
        "ry=\"2.5\" stroke-width=\"0.5\"/>",
        num(s.x), num(s.y), colours.fill, colours.stroke, num(s.width), num(s.height));
  }
  double cx = s.x + s.width * 0.5;
  // White text, black on the lighter fills.
  const std::string_view ink = readable_against(colours.fill, "#FFFFFF", "#000000");
  // The kind line at its own width, centred: a length forced on it squeezes or stretches it.
  std::string kind = "<<" + s.shape_type + ">>";
  out += fmt::format(
      "<text fill=\"{}\" font-family=\"{}\" font-size=\"12\" font-style=\"italic\" "
      "text-anchor=\"middle\" x=\"{}\" y=\"{}\">{}</text>",
      ink, kFamily, num(cx), num(s.y + 20), esc(kind));
  double cursor = s.y + 30;
  if (is_person(s.shape_type)) {
    out += fmt::format("<image width=\"48\" height=\"48\" x=\"{}\" y=\"{}\" href=\"{}\"/>",
                       num(cx - 24), num(cursor),
                       s.shape_type == "person" ? kPersonIcon : kExternalPersonIcon);
    cursor += 48;
  }
  double label_y = cursor + 8;
  out += c4_text(cx, label_y, ink, 16, kBold, s.label, true);
  cursor = label_y + 18;
  if (!s.techn.empty()) {
    out += c4_text(cx, cursor + 5, ink, 14, kItalic, "[" + s.techn + "]", true);
    cursor += 5 + 16;
  }
  if (!s.descr.empty()) out += c4_text(cx, cursor + 20, ink, 14, kNormal, s.descr, true);
  out += "</g>";
}

// A boundary's title lines from 15 below its top, kBoundaryTitleStep apart, and its type 19 below
// the last; its elements' first row stands kBoundaryFirstRow below its top, or lower where the
// title and type reach further than kBoundaryTitleClearance above it.
constexpr double kBoundaryTitleStep = 19;
constexpr double kBoundaryFirstRow = 130;
constexpr double kBoundaryTitleClearance = 12;
constexpr double kWidestTitle = 750;
constexpr double kBoldShare = 0.66;  // of the font a column, for a bold title

double boundary_title_bottom(const C4Boundary& b) {
  const double last = b.y + 15 + kBoundaryTitleStep * static_cast<double>(std::max<std::size_t>(b.label_lines.size(), 1) - 1);
  return b.boundary_type.empty() ? last + 8 : last + 19 + 7;
}

void draw_boundary(std::string& out, const C4Boundary& b, const MermaidTheme& theme) {
  const std::string& background = theme.background;
  out += fmt::format(
      "<g><rect x=\"{}\" y=\"{}\" fill=\"none\" stroke=\"{}\" width=\"{}\" height=\"{}\" "
      "rx=\"2.5\" ry=\"2.5\" stroke-width=\"1\" stroke-dasharray=\"7.0,7.0\"/>",
      num(b.x), num(b.y), esc(theme.line_color), num(b.width), num(b.height));
  double cx = b.x + b.width * 0.5;
  const std::string_view ink = readable_against(background, "black", kLightInk);
  double y = b.y + 15;
  for (std::size_t i = 0; i < b.label_lines.size(); ++i) {
    if (i > 0) y += kBoundaryTitleStep;
    out += c4_text(cx, y, ink, 16, kBold, b.label_lines[i], false);
  }
  if (!b.boundary_type.empty()) {
    out += c4_text(cx, y + 19, ink, 14, kNormal, "[" + b.boundary_type + "]", false);
  }
  out += "</g>";
}

std::string stylesheet(const MermaidTheme& theme) {
  std::string text = theme.text_color == "#333333" ? "#333" : theme.text_color;
  const std::string& line = theme.line_color;
  return "<style>#my-svg{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;"
         "fill:" +
         text +
         ";}@keyframes edge-animation-frame{from{stroke-dashoffset:0;}}"
         "@keyframes dash{to{stroke-dashoffset:0;}}#my-svg .edge-animation-slow{"
         "stroke-dasharray:9,5!important;stroke-dashoffset:900;animation:dash 50s linear "
         "infinite;stroke-linecap:round;}#my-svg .edge-animation-fast{stroke-dasharray:9,5!"
         "important;stroke-dashoffset:900;animation:dash 20s linear infinite;"
         "stroke-linecap:round;}#my-svg .error-icon{fill:#552222;}#my-svg .error-text{"
         "fill:#552222;stroke:#552222;}#my-svg .edge-thickness-normal{stroke-width:1px;}"
         "#my-svg .edge-thickness-thick{stroke-width:3.5px;}#my-svg .edge-pattern-solid{"
         "stroke-dasharray:0;}#my-svg .edge-thickness-invisible{stroke-width:0;fill:none;}"
         "#my-svg .edge-pattern-dashed{stroke-dasharray:3;}#my-svg .edge-pattern-dotted{"
         "stroke-dasharray:2;}#my-svg .marker{fill:" +
         line + ";stroke:" + line +
         ";}"
         "#my-svg .marker.cross{stroke:" +
         line +
         ";}#my-svg svg{font-family:\"trebuchet ms\","
         "verdana,arial,sans-serif;font-size:16px;}#my-svg p{margin:0;}#my-svg .person{"
         "stroke:hsl(240, 60%, 86.2745098039%);fill:#ECECFF;}#my-svg :root{"
         "--mermaid-font-family:\"trebuchet ms\",verdana,arial,sans-serif;}</style>";
}

// The first element of an alias, which a relation names.
std::optional<std::size_t> shape_index(const std::vector<C4Shape>& shapes, const std::string& alias) {
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].alias == alias) return i;
  }
  return std::nullopt;
}

// A drawable box: left, top, right, bottom.
struct Extent {
  double left = std::numeric_limits<double>::infinity();
  double top = std::numeric_limits<double>::infinity();
  double right = -std::numeric_limits<double>::infinity();
  double bottom = -std::numeric_limits<double>::infinity();

  bool empty() const { return left > right; }
  void take(double l, double t, double r, double b) {
    left = std::min(left, l);
    top = std::min(top, t);
    right = std::max(right, r);
    bottom = std::max(bottom, b);
  }
  void take(const C4Box& b) { take(b.left, b.top, b.right, b.bottom); }
};

// Relation texts are 12 px high; one display column is 0.6 of that wide.
constexpr double kRelationFont = 12;
constexpr double kRelationTechnDrop = 17;  // from the label's middle down to the technology's
constexpr double kRelationLineStep = 14;   // between the lines of a wrapped label
constexpr double kLabelPadding = 2;        // between a relation's texts and the edge of their box
constexpr double kBesideReach = 20;        // how far off a box its line may run for its texts to be beside it
constexpr double kLabelClear = 2;          // between a relation's box and an element or another box
constexpr double kMargin = 8;              // between the drawing and the edge of the view
constexpr double kTitleFont = 16;          // the stylesheet's size, which the title takes
constexpr double kTitleGap = 12;           // between the title's baseline and the drawing
constexpr double kTitleLineStep = 1.2 * kTitleFont;
constexpr double kCorner = 15;             // at either end of a side, where no relation ends

double text_width(std::string_view text, double font_size) {
  return display_width_units(text) * font_size * 0.6;
}

// An element's sides for the router: the whole of a box's side but its corners; the middle half
// of a cylinder's top and bottom and of a queue's ends, where their caps bulge furthest out.
c4_routing::Element router_element(const C4Shape& s) {
  const C4Box covers = extent_of(s);
  const double left = s.x, top = s.y, right = s.x + s.width, bottom = s.y + s.height;
  c4_routing::Side across{0, left + kCorner, right - kCorner};
  c4_routing::Side down{0, top + kCorner, bottom - kCorner};
  if (s.shape_type.ends_with("_db")) across = {0, left + s.width / 4, right - s.width / 4};
  if (s.shape_type.ends_with("_queue")) down = {0, top + s.height / 4, bottom - s.height / 4};
  c4_routing::Element e{covers, {down, across, down, across}};
  e.sides[0].border = covers.right;
  e.sides[1].border = covers.bottom;
  e.sides[2].border = covers.left;
  e.sides[3].border = covers.top;
  return e;
}

// Where a boundary's title and type line stand.
C4Box title_box(const C4Boundary& b) {
  const double middle = b.x + b.width * 0.5;
  double width = 0;
  for (const std::string& line : b.label_lines) width = std::max(width, display_width_units(line) * 16 * kBoldShare);
  if (!b.boundary_type.empty()) width = std::max(width, text_width("[" + b.boundary_type + "]", 14));
  return {middle - width / 2, b.y + 15 - 8, middle + width / 2, boundary_title_bottom(b)};
}

bool drawn(const C4Boundary& b) { return b.alias != "global" && b.width >= 1; }

// Routes every relation whose ends are known, in order, then places the texts of each in turn.
std::vector<C4RelationLayout> route_relations(const C4Diagram& d) {
  std::vector<c4_routing::Element> elements;
  for (const C4Shape& s : d.shapes) elements.push_back(router_element(s));
  std::vector<C4Box> titles;
  std::vector<c4_routing::Run> frames;
  for (const C4Boundary& b : d.boundaries) {
    if (!drawn(b)) continue;
    titles.push_back(title_box(b));
    const C4Point corners[4] = {{b.x, b.y}, {b.x + b.width, b.y}, {b.x + b.width, b.y + b.height}, {b.x, b.y + b.height}};
    for (int k = 0; k < 4; ++k) frames.push_back({corners[k], corners[(k + 1) % 4], 1, 0.1});
  }
  c4_routing::Router router(elements, titles, frames);

  // The texts, each clear of every element, every boundary title and the texts before it, and
  // off the boundaries' sides where their lines have room.
  std::vector<std::pair<C4Point, C4Point>> outlines;
  for (const c4_routing::Run& f : frames) outlines.push_back({f.a, f.b});
  std::vector<C4Box> blocked = titles;
  for (const c4_routing::Element& e : elements) {
    blocked.push_back({e.covers.left - kLabelClear, e.covers.top - kLabelClear, e.covers.right + kLabelClear,
                       e.covers.bottom + kLabelClear});
  }
  const std::size_t fixed = blocked.size();
  std::vector<C4RelationLayout> out;
  std::vector<double> costs;  ///< what each one's texts' place costs
  // The texts of out[k], over the routes of `routed` (k's own left out), clear of blocked[0, n).
  auto place_texts = [&](std::size_t k, std::size_t routed, std::size_t n, bool may_leave) {
    C4RelationLayout& r = out[k];
    const std::vector<C4Box> clear_of(blocked.begin(), blocked.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<std::vector<C4Point>> others;
    for (std::size_t m = 0; m < routed; ++m) {
      if (m != k) others.push_back(out[m].points);
    }
    // The label on one line; where that finds no place clear of the other lines and the
    // boundaries' sides, wrapped to a half, a third or a quarter of its width, the first that does,
    // and where none does, beside its line.
    struct Fit {
      std::vector<std::string> lines;
      double width = 0, drop = 0, cost = 0;
      C4Point centre;
    };
    auto fit = [&](std::vector<std::string> lines, bool leave = false) {
      Fit f{std::move(lines)};
      f.width = text_width(r.techn, kRelationFont);
      for (const std::string& line : f.lines) f.width = std::max(f.width, text_width(line, kRelationFont));
      f.drop = static_cast<double>(f.lines.size() - 1) * kRelationLineStep + (r.techn.empty() ? 0 : kRelationTechnDrop);
      // The box is rounded outwards to whole units: a unit more each way leaves room for that.
      f.centre = c4_routing::place_label(r.points, f.width + 2 * kLabelPadding + 2,
                                         kRelationFont + f.drop + 2 * kLabelPadding + 2, clear_of, others, outlines,
                                         &f.cost, leave);
      return f;
    };
    Fit best = fit({r.label});
    const double label_width = text_width(r.label, kRelationFont);
    for (double share : {2.0, 3.0, 4.0}) {
      if (best.cost < c4_routing::kLabelOverLine) break;
      std::vector<std::string> lines = fitted_lines(r.label, label_width / share, kRelationFont * 0.6);
      if (lines.size() <= best.lines.size()) continue;
      Fit wrapped = fit(std::move(lines));
      if (wrapped.cost < best.cost) best = std::move(wrapped);
    }
    if (may_leave && best.cost >= c4_routing::kLabelOverLine) {
      Fit beside = fit({r.label}, true);
      if (beside.cost < best.cost) best = std::move(beside);
    }
    r.label_lines = std::move(best.lines);
    r.label_x = best.centre.x;
    r.label_y = best.centre.y - best.drop / 2;
    r.box.reset();
    if (best.width > 0) {
      r.box = C4Box{std::floor(r.label_x - best.width / 2 - kLabelPadding),
                    std::floor(r.label_y - kRelationFont / 2 - kLabelPadding),
                    std::ceil(r.label_x + best.width / 2 + kLabelPadding),
                    std::ceil(r.label_y + best.drop + kRelationFont / 2 + kLabelPadding)};
    }
    return best.cost;
  };
  auto clear_box = [](const C4Box& b) {
    return C4Box{b.left - kLabelClear, b.top - kLabelClear, b.right + kLabelClear, b.bottom + kLabelClear};
  };
  // Each relation in turn: its route, around the texts placed before it where it can, then its
  // texts on it, which the routes after it keep off in their turn.
  for (std::size_t i = 0; i < d.rels.size(); ++i) {
    const C4Rel& rel = d.rels[i];
    const std::optional<std::size_t> from = shape_index(d.shapes, rel.from);
    const std::optional<std::size_t> to = shape_index(d.shapes, rel.to);
    if (!from || !to) continue;
    C4RelationLayout r;
    r.rel = i;
    if (std::optional<std::vector<C4Point>> route = router.route(*from, *to)) {
      r.points = std::move(*route);
    } else {
      // No way round: straight between the centres, as a last resort.
      const C4Shape& a = d.shapes[*from];
      const C4Shape& b = d.shapes[*to];
      r.points = {get_intersect_point(a.x, a.y, a.width, a.height, {b.x + b.width * 0.5, b.y + b.height * 0.5}),
                  get_intersect_point(b.x, b.y, b.width, b.height, {a.x + a.width * 0.5, a.y + a.height * 0.5})};
    }
    r.label = d.diagram_type == "C4Dynamic" ? fmt::format("{}: {}", i + 1, rel.label) : rel.label;
    if (!rel.techn.empty()) r.techn = "[" + rel.techn + "]";
    out.push_back(std::move(r));
    const std::size_t k = out.size() - 1;
    costs.push_back(place_texts(k, out.size(), blocked.size(), false));
    if (out[k].box) {
      blocked.push_back(clear_box(*out[k].box));
      router.keep_out(*out[k].box);
    }
  }
  // Texts that lie over a line, a head or a side (where a route after them found no way round
  // them, or nothing on their own line was clear) move, over every route now, clear of the other
  // texts, and off their line where nothing on it is clear.
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (!out[k].box) continue;
    bool crossed = false;
    for (std::size_t m = k + 1; m < out.size() && !crossed; ++m) {
      const std::vector<C4Point>& p = out[m].points;
      for (std::size_t i = 0; i + 1 < p.size() && !crossed; ++i) crossed = c4_routing::crosses(p[i], p[i + 1], *out[k].box);
    }
    if (!crossed && costs[k] < c4_routing::kLabelOverLine) continue;
    std::vector<C4Box> others(blocked.begin(), blocked.begin() + static_cast<std::ptrdiff_t>(fixed));
    for (std::size_t m = 0; m < out.size(); ++m) {
      if (m != k && out[m].box) others.push_back(clear_box(*out[m].box));
    }
    std::swap(blocked, others);
    place_texts(k, out.size(), blocked.size(), true);
    std::swap(blocked, others);
  }
  return out;
}

// Every line first, then every label on its box, so that no line runs through a label.
void draw_relations(std::string& out, const std::vector<C4RelationLayout>& relations,
                    const MermaidTheme& theme) {
  if (relations.empty()) return;
  const std::string& background = theme.background;
  const std::string_view ink = readable_against(background, "#444444", kLightInk);
  out += "<g>";
  for (const C4RelationLayout& r : relations) {
    std::string d;
    for (std::size_t i = 0; i < r.points.size(); ++i) {
      d += fmt::format("{}{},{}", i == 0 ? 'M' : 'L', num(r.points[i].x), num(r.points[i].y));
    }
    out += fmt::format(
        "<path fill=\"none\" stroke-width=\"1\" stroke=\"{}\" d=\"{}\" marker-end=\"url(#arrowhead)\"/>",
        esc(theme.line_color), d);
  }
  for (const C4RelationLayout& r : relations) {
    if (r.box) {
      out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"none\"/>",
                         num(r.box->left), num(r.box->top), num(r.box->right - r.box->left),
                         num(r.box->bottom - r.box->top), esc(background));
    }
    // Texts beside an upright run of their line stand against the side of their box that faces
    // it, so that however narrow the font draws them they keep to their own line.
    std::string_view anchor = "middle";
    double x = r.label_x;
    if (r.box) {
      bool on_it = false;
      double left = 1e300, right = 1e300;  ///< how far the line passes left of the box, and right
      for (std::size_t i = 0; i + 1 < r.points.size(); ++i) {
        const C4Point a = r.points[i], b = r.points[i + 1];
        on_it = on_it || c4_routing::crosses(a, b, *r.box);
        if (std::abs(a.x - b.x) > 0.5 || std::max(a.y, b.y) < r.box->top || std::min(a.y, b.y) > r.box->bottom) continue;
        if (a.x <= r.box->left) left = std::min(left, r.box->left - a.x);
        if (a.x >= r.box->right) right = std::min(right, a.x - r.box->right);
      }
      if (!on_it && std::min(left, right) < kBesideReach) {
        anchor = left <= right ? "start" : "end";
        x = left <= right ? r.box->left + kLabelPadding : r.box->right - kLabelPadding;
      }
    }
    double y = r.label_y;
    for (std::size_t i = 0; i < r.label_lines.size(); ++i) {
      if (i > 0) y += kRelationLineStep;
      out += c4_text(x, y, ink, kRelationFont, kNormal, r.label_lines[i], true, anchor);
    }
    if (!r.techn.empty()) {
      out += c4_text(x, y + kRelationTechnDrop, ink, kRelationFont, kItalic, r.techn, true, anchor);
    }
  }
  out += "</g>";
}

// Lays out the shapes listed in `indices` in `bounds`, on copies, and writes them back.
void layout_group(C4Bounds& bounds, std::vector<C4Shape>& shapes,
                  const std::vector<std::size_t>& indices) {
  std::vector<C4Shape> copies;
  for (std::size_t i : indices) copies.push_back(shapes[i]);
  layout_shapes_in_bounds(bounds, copies);
  for (std::size_t k = 0; k < indices.size(); ++k) shapes[indices[k]] = std::move(copies[k]);
}

}  // namespace

void layout_shapes_in_bounds(C4Bounds& b, std::vector<C4Shape>& shapes) {
  for (C4Shape& s : shapes) {
    double height = is_person(s.shape_type) ? 104 : 56;
    double candidate = static_cast<double>(s.label.size()) * 16 * 0.6;
    if (!s.techn.empty()) {
      candidate = std::max(candidate, static_cast<double>(s.techn.size() + 2) * 14 * 0.6);
      height += 5 + 16;
    }
    if (!s.descr.empty()) {
      candidate = std::max(candidate, static_cast<double>(s.descr.size()) * 14 * 0.6);
      height += 20 + 16;
    }
    s.width = std::max({s.width, candidate + 20, 216.0});
    s.height = std::max({s.height, height, 60.0});

    b.row_count += 1;
    double gap = std::abs(b.row_start_x - b.row_stop_x) < 0.001 ? 50 : 100;
    double start_x = b.row_stop_x + gap;
    double start_y = 0;
    bool wrap = start_x >= b.width_limit || b.row_count > 4 || start_x + s.width >= b.width_limit;
    if (!wrap) {
      start_y = b.row_start_y + 100;
      b.row_stop_x = std::max(b.row_stop_x, start_x + s.width);
      b.row_stop_y = std::max(b.row_stop_y, start_y + s.height);
    } else {
      start_x = b.row_start_x + 50;
      start_y = b.row_stop_y + 100;
      b.row_stop_x = start_x + s.width;
      b.row_start_y = b.row_stop_y;
      b.row_stop_y = start_y + s.height;
      b.row_count = 1;
    }
    s.x = start_x;
    s.y = start_y;
    b.area_start_x = std::min(b.area_start_x, start_x);
    b.area_start_y = std::min(b.area_start_y, start_y);
    b.area_stop_x = std::max(b.area_stop_x, start_x + s.width);
    b.area_stop_y = std::max(b.area_stop_y, start_y + s.height);
    b.row_start_x = std::min(b.row_start_x, start_x);
  }
  b.area_stop_x += 50;
  b.area_stop_y += 50;
}

C4Point get_intersect_point(double x0, double y0, double w, double h, C4Point target) {
  // Where the line from the rectangle's centre towards the target leaves it, so that a line drawn
  // between two such points runs from centre to centre and its arrowhead points into its box.
  const double cx = x0 + w * 0.5;
  const double cy = y0 + h * 0.5;
  const double dx = target.x - cx;
  const double dy = target.y - cy;
  const double tx = std::abs(dx) > 0.001 ? w * 0.5 / std::abs(dx) : std::numeric_limits<double>::infinity();
  const double ty = std::abs(dy) > 0.001 ? h * 0.5 / std::abs(dy) : std::numeric_limits<double>::infinity();
  const double t = std::min(tx, ty);
  if (!std::isfinite(t)) return {cx, cy};
  return {cx + dx * t, cy + dy * t};
}

namespace {

// Places the global elements in the root area, then each boundary's elements in an area of its
// own below everything placed so far, and sizes the boundaries around them.
void place_elements(C4Diagram& d) {
  std::vector<std::size_t> global;
  std::map<std::string, std::vector<std::size_t>> by_boundary;
  for (std::size_t i = 0; i < d.shapes.size(); ++i) {
    if (d.shapes[i].parent_boundary == "global") {
      global.push_back(i);
    } else {
      by_boundary[d.shapes[i].parent_boundary].push_back(i);
    }
  }
  C4Bounds root;
  layout_group(root, d.shapes, global);
  double y_max = root.area_stop_y;
  for (C4Boundary& boundary : d.boundaries) {
    auto members = by_boundary.find(boundary.alias);
    if (boundary.alias == "global" || members == by_boundary.end()) continue;
    C4Bounds area;
    area.area_start_x = area.area_stop_x = area.row_start_x = area.row_stop_x = root.area_start_x + 50;
    area.area_start_y = area.area_stop_y = area.row_start_y = area.row_stop_y = y_max + 40;
    area.width_limit = root.width_limit;
    layout_group(area, d.shapes, members->second);
    boundary.x = area.area_start_x;
    boundary.y = area.area_start_y - 30;
    boundary.width = area.area_stop_x - area.area_start_x;
    // A title wider than the elements widens its boundary to the right, 10 clear of either side,
    // up to the widest row; beyond that it wraps, and the elements move down below it.
    boundary.label_lines = fitted_lines(boundary.label, std::max(kWidestTitle, boundary.width - 20), 16 * kBoldShare, 1);
    double title = 0;
    for (const std::string& line : boundary.label_lines) title = std::max(title, display_width_units(line) * 16 * kBoldShare);
    if (!boundary.boundary_type.empty()) title = std::max(title, text_width("[" + boundary.boundary_type + "]", 14));
    boundary.width = std::max(boundary.width, title + 20);
    const double lower = boundary_title_bottom(boundary) + kBoundaryTitleClearance - (boundary.y + kBoundaryFirstRow);
    if (lower > 0) {
      for (std::size_t i : members->second) d.shapes[i].y += lower;
      area.area_stop_y += lower;
    }
    boundary.height = area.area_stop_y - area.area_start_y + 30;
    y_max = std::max(y_max, area.area_stop_y + 50);
  }
}

}  // namespace

C4Box extent_of(const C4Shape& s) {
  C4Box e{s.x, s.y, s.x + s.width, s.y + s.height};
  if (s.shape_type.ends_with("_db")) {
    e.top -= 10;
    e.bottom += 10;
  }
  if (s.shape_type.ends_with("_queue")) {
    e.left -= 5;
    e.right += 5;
  }
  return e;
}

C4Layout layout_c4_diagram(std::string_view text) {
  C4Layout layout{parse_c4_diagram(text), {}};
  place_elements(layout.diagram);
  layout.relations = route_relations(layout.diagram);
  return layout;
}

std::string render_c4_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  const C4Layout layout = layout_c4_diagram(text);
  const C4Diagram& d = layout.diagram;

  // The view holds what is drawn and a margin around it; the title stands centred above.
  Extent drawn_area;
  for (const C4Shape& s : d.shapes) drawn_area.take(extent_of(s));
  for (const C4Boundary& b : d.boundaries) {
    if (drawn(b)) drawn_area.take(b.x, b.y, b.x + b.width, b.y + b.height);
  }
  for (const C4RelationLayout& r : layout.relations) {
    for (const C4Point& p : r.points) drawn_area.take(p.x, p.y, p.x, p.y);
    if (r.box) drawn_area.take(*r.box);
  }
  // The title centred above what is drawn, its last line's baseline kTitleGap above it; one wider
  // than the drawing and kWidestTitle wraps, its lines rising.
  double title_x = 0, title_y = 0;
  std::vector<std::string> title_lines;
  if (!d.title.empty()) {
    const double room = std::max(kWidestTitle, drawn_area.empty() ? 0 : drawn_area.right - drawn_area.left);
    title_lines = fitted_lines(d.title, room, kTitleFont * 0.6, 1);
    double width = 0;
    for (const std::string& line : title_lines) width = std::max(width, text_width(line, kTitleFont));
    const double rise = kTitleLineStep * static_cast<double>(title_lines.size() - 1);
    title_x = drawn_area.empty() ? width / 2 : (drawn_area.left + drawn_area.right) / 2;
    title_y = drawn_area.empty() ? kTitleFont + rise : drawn_area.top - kTitleGap;
    drawn_area.take(title_x - width / 2, title_y - rise - kTitleFont, title_x + width / 2, title_y + kTitleFont / 4);
    title_y -= rise;
  }
  if (drawn_area.empty()) drawn_area.take(0, 0, 0, 0);
  const double view_x = drawn_area.left - kMargin;
  const double view_y = drawn_area.top - kMargin;
  const double view_width = drawn_area.right - drawn_area.left + 2 * kMargin;
  const double view_height = drawn_area.bottom - drawn_area.top + 2 * kMargin;

  std::string out = fmt::format(
      "<svg id=\"my-svg\" width=\"100%\" xmlns=\"http://www.w3.org/2000/svg\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" style=\"max-width: {}px; background-color: "
      "{};\" viewBox=\"{} {} {} {}\" role=\"graphics-document document\" "
      "aria-roledescription=\"c4\">",
      num(std::ceil(view_width)), theme.background == "#ffffff" ? "white" : theme.background,
      num(view_x), num(view_y), num(view_width), num(view_height));
  out += stylesheet(theme);
  out += "<g/>";
  out += kSymbols;
  for (const C4Boundary& b : d.boundaries) {
    if (drawn(b)) draw_boundary(out, b, theme);
  }
  for (const C4Shape& s : d.shapes) draw_shape(out, s);
  out += markers(theme.line_color);
  draw_relations(out, layout.relations, theme);
  if (!d.title.empty()) {
    out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>", num(title_x), num(title_y),
                       stacked_lines(title_lines, num(title_x), num(kTitleLineStep), Apostrophe::Kept));
  }
  return out + "</svg>";
}

}  // namespace orvex::diagram::c4_diagram

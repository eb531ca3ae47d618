/*
 * Serialises a laid-out flowchart or state diagram by appending SVG elements to one string. A
 * renderer object first takes its font, wrapping and curve settings from the configuration, then
 * measures and separates the edge labels, because the size of the view depends on them. After that
 * it paints from back to front, so the order of the calls decides what covers what. Node texts,
 * titles and edge labels share one routine that places wrapped lines. Smoothed edges pass through
 * corner softening and a spline builder, which hold no state and can also be called on their own.
 */
#include "diagram/svg_writer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "diagram/number_format.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram {
namespace {

// Two coordinates count as level when they differ by less than this. For values of 1 and above
// that means exactly equal, so a leg that is even slightly slanted is not treated as part of a
// right angle.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kLabelMargin = 8;  // kept between an edge label's box and the edge of the view
// How much of a smoothed arrow's end is drawn straight: the head's length and a little more, so
// that the head points along the line it ends.
constexpr double kStraightArrowEnd = 14;
constexpr const char* kDefaultFontFamily = "Trebuchet MS, verdana, arial, sans-serif";

std::string f1(double v) { return format_fixed(v, 1); }
std::string f0(double v) { return format_fixed(v, 0); }

// Only the letters A to Z are folded; all other bytes, including those of UTF-8 sequences, must
// match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The point `length` units from `from` towards `to` (`to` itself when both are equal).
Point step_towards(Point from, Point to, double length) {
  double d = distance(from, to);
  if (d == 0) return to;
  // The length is not capped here: more than the distance would land beyond `to`. Callers
  // therefore keep it within the segment.
  return {from.x + (to.x - from.x) / d * length, from.y + (to.y - from.y) / d * length};
}

// Takes the last `pull` units off the route (the arrowhead's reach), however short its last
// segments: an arrowhead drawn on the end then touches the box instead of reaching into it. At
// least a unit of the route stays, and of a last segment that turns from the one before (the
// head takes its direction from it).
void pull_back_end(std::vector<Point>& points, double pull) {
  // With a pull of 4 and two final segments of 3 in one line, after an earlier one, the first
  // round drops the last point and leaves a pull of 1, and the second shortens the remaining
  // segment from 3 to 2. A repeated end point has length 0 and is dropped without using up any
  // pull.
  while (points.size() >= 2) {
    Point& last = points.back();
    const Point before = points[points.size() - 2];
    const double length = distance(before, last);
    // Dropping a segment that turns would leave the arrowhead pointing along the segment before
    // it, so such a segment is shortened instead. The factor 0.866 is the cosine of 30 degrees,
    // and with only two points there is nothing to compare with.
    auto turns = [&] {
      if (points.size() < 3) return false;
      const Point earlier = points[points.size() - 3];
      const double ux = before.x - earlier.x, uy = before.y - earlier.y;
      const double vx = last.x - before.x, vy = last.y - before.y;
      // More than 30 degrees between the two.
      return ux * vx + uy * vy < 0.866 * std::hypot(ux, uy) * std::hypot(vx, vy);
    };
    if (length > pull || points.size() == 2 || turns()) {
      // The last unit is left in place so that the path still has a direction for the head: a
      // segment of 3 with a pull of 4 moves by 2, and one shorter than 1 does not move at all.
      last = step_towards(last, before, std::min(pull, std::max(0.0, length - 1)));
      return;
    }
    pull -= length;
    points.pop_back();
  }
}

// An edge label ready to draw. The point is the centre of its box, and the size already includes
// the padding around the text.
struct LabelInfo {
  std::vector<WrappedLine> lines;
  double x, y, width, height;
};

// Holds the settings and the growing output for one document. It keeps references to the layout
// and the theme, so both must outlive it, and render() moves the output away, so an instance
// serves for one document.
class SvgRenderer {
 public:
  SvgRenderer(const LayoutResult& layout, const MermaidTheme& theme, const RenderConfig& config)
      : layout_(layout), theme_(theme) {
    font_family_ = config.font_family ? *config.font_family : kDefaultFontFamily;
    font_size_ = font_size_pixels(config.font_size);
    wrap_width_ = config.wrapping_width ? static_cast<double>(*config.wrapping_width) : 200;
    linear_curve_ = config.curve && equals_ignore_ascii_case(*config.curve, "linear");
    // The layout carries no diagram type here, so it is inferred: a single start, end or fork/join
    // node switches the whole drawing to the state style, which changes text measuring, box
    // corners, shadows and edge label size.
    for (const auto& [id, node] : layout.nodes) {
      if (node.shape == NodeShape::StateStart || node.shape == NodeShape::StateEnd ||
          node.shape == NodeShape::ForkJoin) {
        is_state_diagram_ = true;
      }
    }
    // Estimated width of one display column, scaled from a font size of 14. At size 21 a flowchart
    // column counts as 12 and a state diagram column as 10.05. It must be set after the loop
    // above, which decides between the two.
    unit_width_ = is_state_diagram_ ? 6.7 * font_size_ / 14 : 8 * font_size_ / 14;
  }

  std::string render() {
    // Must come before the document start, which widens the view to hold these boxes.
    labels_ = edge_labels();
    write_document_start();
    // SVG paints later elements over earlier ones. Frames go first to lie behind everything, nodes
    // cover the ends of edges, and titles and edge labels come last so that no line crosses their
    // text.
    for (const LayoutSubgraph& s : layout_.subgraphs) {
      out_ += fmt::format(
          "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"{}\" "
          "stroke-width=\"1\"/>\n",
          f1(s.x), f1(s.y), f1(s.width), f1(s.height), colour(theme_.cluster_background),
          colour(theme_.cluster_border));
    }
    for (const LayoutEdge& edge : layout_.edges) {
      // A path needs two points. An edge with fewer draws no line, though its label can still
      // appear if the layout gave it a position.
      if (edge.points.size() >= 2) write_edge(edge);
    }
    for (const auto& [id, node] : layout_.nodes) write_node(node);
    for (const LayoutSubgraph& s : layout_.subgraphs) write_subgraph_title(s);
    write_edge_labels();
    out_ += "</svg>\n";
    return std::move(out_);
  }

 private:
  // Theme colours are written escaped, so a caller-supplied value cannot leave its attribute.
  static std::string colour(const std::string& value) { return escape_xml(value); }

  void write_document_start() {
    // Edge labels are measured here, not by the layout, and may come out wider than the room
    // it gave them: the view grows to hold them, the drawing stays where it is.
    double left = 0, top = 0, right = layout_.width, bottom = layout_.height;
    // The view starts as the layout's own and can only grow. A label centred at x = 20 and 60 wide
    // reaches to -10, and with the margin of 8 the left side becomes -18. Rounding outwards keeps
    // a side set by a label on a whole number, so formatting without decimals cannot cut into the
    // margin.
    for (const LabelInfo& label : labels_) {
      left = std::min(left, std::floor(label.x - label.width / 2 - kLabelMargin));
      top = std::min(top, std::floor(label.y - label.height / 2 - kLabelMargin));
      right = std::max(right, std::ceil(label.x + label.width / 2 + kLabelMargin));
      bottom = std::max(bottom, std::ceil(label.y + label.height / 2 + kLabelMargin));
    }
    std::string w = f0(right - left), h = f0(bottom - top);
    std::string origin = f0(left) + " " + f0(top);
    std::string bg = colour(theme_.background);
    std::string line = colour(theme_.line_color);
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out_ += fmt::format(
        "<svg width=\"{}\" height=\"{}\" viewBox=\"{} {} {}\" "
        "xmlns=\"http://www.w3.org/2000/svg\" style=\"background-color: {};\">\n",
        w, h, origin, w, h, bg);
    // Starts at the view's origin instead of 0,0, since labels may have pushed that origin
    // negative and the added strip needs the page colour too.
    out_ += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"none\"/>\n",
        f0(left), f0(top), w, h, bg);
    std::string marker_path = fmt::format(
        "    <path d=\"M 0 0 L 10 5 L 0 10 z\" fill=\"{}\" stroke=\"{}\" stroke-width=\"1\"/>\n",
        line, line);
    out_ += "<defs>\n";
    out_ += "  <filter id=\"soft-shadow\" x=\"-20%\" y=\"-20%\" width=\"140%\" height=\"150%\">\n";
    out_ +=
        "    <feDropShadow dx=\"0\" dy=\"2\" stdDeviation=\"2.5\" flood-color=\"#101828\" "
        "flood-opacity=\"0.12\"/>\n";
    out_ += "  </filter>\n";
    // The head is 10 units long in its own view and drawn at 8/10 scale. Its reference point is 5,
    // so the tip reaches 5 * 0.8 = 4 units past the end of the path. User space units keep this
    // size independent of the stroke width.
    out_ +=
        "  <marker id=\"arrowhead\" markerWidth=\"8\" markerHeight=\"8\" refX=\"5\" refY=\"5\" "
        "orient=\"auto\" markerUnits=\"userSpaceOnUse\" viewBox=\"0 0 10 10\">\n";
    out_ += marker_path;
    out_ += "  </marker>\n";
    // The same geometry at 11/10 scale puts the tip 5.5 units past the end. Changing either
    // marker's size or reference point means changing the matching pull in write_edge.
    out_ +=
        "  <marker id=\"arrowhead-thick\" markerWidth=\"11\" markerHeight=\"11\" refX=\"5\" "
        "refY=\"5\" orient=\"auto\" markerUnits=\"userSpaceOnUse\" viewBox=\"0 0 10 10\">\n";
    out_ += marker_path;
    out_ += "  </marker>\n";
    out_ += "</defs>\n";
  }

  void write_edge(const LayoutEdge& edge) {
    EdgeKind kind = edge.kind;
    bool arrow = kind == EdgeKind::Arrow || kind == EdgeKind::DottedArrow ||
                 kind == EdgeKind::ThickArrow;
    bool thick = kind == EdgeKind::ThickArrow || kind == EdgeKind::Thick;
    bool dotted = kind == EdgeKind::DottedArrow || kind == EdgeKind::Dotted;
    std::string marker;
    if (arrow) {
      marker = thick ? " marker-end=\"url(#arrowhead-thick)\"" : " marker-end=\"url(#arrowhead)\"";
    }
    // Copied because shortening the route for the arrowhead must not alter the layout, whose
    // points also serve to place labels.
    std::vector<Point> points = edge.points;
    // These are the distances by which the two markers overhang the end of the path, so the tip
    // lands where the route originally ended.
    if (arrow) pull_back_end(points, thick ? 5.5 : 4);
    std::string data;
    // The linear style joins the points directly and leaves corners sharp; the smoothed style
    // softens right angles first, then fits the spline.
    if (linear_curve_) {
      for (std::size_t i = 0; i < points.size(); ++i) {
        data += i == 0 ? "M" : "L";
        data += f1(points[i].x) + "," + f1(points[i].y);
      }
    } else {
      data = basis_path(fix_corners(points), arrow ? kStraightArrowEnd : 0);
    }
    out_ += fmt::format(
        "<path d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"{}\" stroke-linecap=\"round\" "
        "stroke-linejoin=\"round\"{}{}/>\n",
        data, colour(theme_.line_color), f1(thick ? 3.5 : 1), dotted ? " stroke-dasharray=\"3 3\"" : "",
        marker);
  }

  void write_node(const LayoutNode& n) {
    double x = n.x, y = n.y, w = n.width, h = n.height;
    // The node's position is its centre; the four sides are derived once and used by all the
    // shapes below.
    double l = x - w / 2, r = x + w / 2, t = y - h / 2, b = y + h / 2;
    std::string fill = n.fill ? escape_xml(*n.fill) : colour(theme_.primary_color);
    std::string stroke = n.stroke ? escape_xml(*n.stroke) : colour(theme_.primary_border_color);
    // A text colour the style names stays as written; on a fill of the style's own the theme's
    // text colour gives way to its page colour when only that reads on the fill.
    const std::string text_colour =
        n.color   ? *n.color
        : n.fill  ? std::string(readable_against(*n.fill, theme_.text_color, theme_.background))
                  : theme_.text_color;
    // The text colour is passed on unescaped because render_text_lines escapes it. Escaping it
    // here as well would turn an ampersand into a doubled reference.
    auto render_text = [&](const std::string& text, double tx, double ty) { render_text_in(text, tx, ty, text_colour); };
    auto polygon = [&](std::initializer_list<Point> points) {
      std::string text;
      for (const Point& p : points) {
        if (!text.empty()) text += ' ';
        text += f1(p.x) + "," + f1(p.y);
      }
      out_ += fmt::format("<polygon points=\"{}\" fill=\"{}\" stroke=\"{}\" stroke-width=\"1\"/>\n",
                          text, fill, stroke);
    };
    auto circle = [&](double radius, const std::string& f, const std::string& s) {
      out_ += fmt::format(
          "<circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"{}\" stroke=\"{}\" stroke-width=\"1\"/>\n",
          f1(x), f1(y), f1(radius), f, s);
    };
    switch (n.shape) {
      case NodeShape::Rectangle:
      case NodeShape::RoundedRect:
      case NodeShape::Stadium: {
        double rx = n.shape == NodeShape::Rectangle     ? 0
                    : n.shape == NodeShape::RoundedRect ? 5
                                                        : h / 2;
        // In a state diagram all three box shapes get the same corner radius, whatever was chosen
        // above.
        if (is_state_diagram_) rx = 10;
        out_ += fmt::format(
            "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"{}\" fill=\"{}\" "
            "stroke=\"{}\" stroke-width=\"{}\"{}/>\n",
            f1(l), f1(t), f1(w), f1(h), f1(rx), fill, stroke, f1(is_state_diagram_ ? 1.5 : 1),
            is_state_diagram_ ? " filter=\"url(#soft-shadow)\"" : "");
        render_text(n.label, x, y);
        break;
      }
      case NodeShape::Rhombus:
        polygon({{x, t}, {r, y}, {x, b}, {l, y}});
        render_text(n.label, x, y);
        break;
      case NodeShape::Hexagon:
        // The slanted ends take a third of the height from each side: a node 120 by 60 has its
        // upper and lower edges running from 20 to 100.
        polygon({{l + h / 3, t}, {r - h / 3, t}, {r, y}, {r - h / 3, b}, {l + h / 3, b}, {l, y}});
        render_text(n.label, x, y);
        break;
      case NodeShape::Asymmetric:
        polygon({{l + h / 2, t}, {r, t}, {r, b}, {l + h / 2, b}, {l, y}});
        // The left side narrows to a point over half the height, so the text is moved right by an
        // eighth of the height, towards the full-height part.
        render_text(n.label, x + h / 8, y);
        break;
      case NodeShape::Subroutine:
        out_ += fmt::format(
            "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"{}\" "
            "stroke-width=\"1\"/>\n",
            f1(l), f1(t), f1(w), f1(h), fill, stroke);
        for (double lx : {l + 8, l + w - 8}) {
          out_ += fmt::format(
              "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"{}\" stroke-width=\"1\"/>\n",
              f1(lx), f1(t), f1(lx), f1(b), stroke);
        }
        render_text(n.label, x, y);
        break;
      case NodeShape::Cylinder: {
        double hw = w / 2;
        // The top's ellipse keeps above the label: a wide cylinder would draw it deeper than the
        // room left over the text, its lower arc through the label's first line.
        const std::vector<WrappedLine> lines = wrap_text_lines(n.label, wrap_width_, unit_width_);
        const double text_height =
            lines.empty() ? 0 : font_size_ * 20 / 14 + font_size_ * 1.1 * static_cast<double>(lines.size() - 1);
        double ry = std::min(hw / 4, h / 4);
        // The top ellipse spans twice `ry`, so this cap ends it where the centred text begins.
        // With width 200, height 60, font size 14 and one line, the text takes 20 and the cap of
        // 10 wins over 15. Text taller than the node gives 0, not a negative radius.
        ry = std::max(0.0, std::min(ry, (h - text_height) / 4));
        double p = t + ry, q = b - ry;
        // Runs down the left side, along the bottom arc, up the right side and back over the top
        // arc. The ellipse drawn next adds the front rim, which this outline lacks.
        out_ += fmt::format(
            "<path d=\"M {} {} L {} {} A {} {} 0 0 0 {} {} L {} {} A {} {} 0 0 0 {} {} Z\" "
            "fill=\"{}\" stroke=\"{}\" stroke-width=\"1\"/>\n",
            f1(l), f1(p), f1(l), f1(q), f1(hw), f1(ry), f1(r), f1(q), f1(r), f1(p), f1(hw),
            f1(ry), f1(l), f1(p), fill, stroke);
        out_ += fmt::format(
            "<ellipse cx=\"{}\" cy=\"{}\" rx=\"{}\" ry=\"{}\" fill=\"{}\" stroke=\"{}\" "
            "stroke-width=\"1\"/>\n",
            f1(x), f1(p), f1(hw), f1(ry), fill, stroke);
        render_text(n.label, x, (p + q) / 2);
        break;
      }
      case NodeShape::Circle:
        circle(std::min(w, h) / 2, fill, stroke);
        render_text(n.label, x, y);
        break;
      case NodeShape::StateStart: {
        std::string line = colour(theme_.line_color);
        out_ += fmt::format(
            "<circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"{}\" stroke=\"{}\" "
            "stroke-width=\"1.5\"/>\n",
            f1(x), f1(y), f1(std::min(w, h) / 2), line, line);
        break;
      }
      case NodeShape::StateEnd: {
        double radius = std::min(w, h) / 2;
        // The inner disc leaves a ring of 4, but on small nodes keeps 55 percent of the radius,
        // and the ring is at least 2 wide. Radius 10 gives 6, and radius 5 gives 2.75.
        double inner = std::min(std::max(radius - 4, 0.55 * radius), radius - 2);
        std::string bg = colour(theme_.background);
        circle(radius, colour(theme_.primary_border_color), bg);
        out_ += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"{}\" stroke=\"none\"/>\n",
                            f1(x), f1(y), f1(inner), bg);
        break;
      }
      case NodeShape::ForkJoin: {
        std::string line = colour(theme_.line_color);
        out_ += fmt::format(
            "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"1\" fill=\"{}\" "
            "stroke=\"{}\" stroke-width=\"1\"/>\n",
            f1(l), f1(t), f1(w), f1(h), line, line);
        break;
      }
    }
  }

  void render_text_in(const std::string& text, double x, double y, const std::string& colour_text) {
    std::vector<WrappedLine> lines = wrap_text_lines(text, wrap_width_, unit_width_);
    // Empty text wraps to no lines and writes no element at all.
    if (!lines.empty()) render_text_lines(lines, colour_text, x, y, font_size_);
  }

  void render_text_lines(const std::vector<WrappedLine>& lines, const std::string& colour_text,
                         double x, double y, double size) {
    out_ += fmt::format(
        "<text text-anchor=\"middle\" dominant-baseline=\"central\" font-family=\"{}\" "
        "font-size=\"{}\" fill=\"{}\">\n",
        escape_xml(font_family_), f0(size), colour(colour_text));
    double n = static_cast<double>(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Centres the block on `y` with a line step of 1.1 times the size. Three lines at size 14
      // sit at -15.4, 0 and +15.4 from the centre, while a single line sits on it.
      double line_y = y - (n - 1) * 1.1 * size / 2 + static_cast<double>(i) * 1.1 * size;
      // Escaping happens after wrapping, so references are not counted as extra columns and cannot
      // be split across lines.
      out_ += fmt::format("<tspan x=\"{}\" y=\"{}\">{}</tspan>\n", f1(x), f1(line_y),
                          escape_xml(join_words(lines[i])));
    }
    out_ += "</text>\n";
  }

  void write_subgraph_title(const LayoutSubgraph& s) {
    if (!s.label) return;
    // Titles are measured with the flowchart's column width even in a state diagram, so they may
    // wrap sooner than node texts there.
    std::vector<WrappedLine> lines = wrap_text_lines(*s.label, wrap_width_, 8 * font_size_ / 14);
    if (lines.empty()) return;
    render_text_lines(lines, theme_.text_color, s.title_at.x, s.title_at.y, font_size_);
  }

  // The edge labels as they will be drawn: measured, and pushed apart where they overlap.
  std::vector<LabelInfo> edge_labels() const {
    std::vector<LabelInfo> labels;
    for (const LayoutEdge& edge : layout_.edges) {
      if (!edge.label || trim(*edge.label).empty()) continue;
      Point centre;
      // A position with a coordinate of zero or less counts as not given, and the label falls back
      // to the middle of the route.
      if (edge.label_position && edge.label_position->x > 0 && edge.label_position->y > 0) {
        centre = *edge.label_position;
      } else if (edge.points.size() >= 2) {
        centre = polyline_midpoint(fix_corners(edge.points));
      } else {
        continue;
      }
      std::vector<WrappedLine> lines = wrap_text_lines(*edge.label, wrap_width_, unit_width_);
      if (lines.empty()) continue;
      // Measured before the lines are moved into the record on the next line. With a column width
      // of 8 at size 14, a single line of three columns gets a box of 40 by 28, padding included.
      const auto [width, height] = label_box_size(lines, unit_width_, font_size_);
      labels.push_back(LabelInfo{std::move(lines), centre.x, centre.y, width, height});
    }
    // The separation works on plain boxes, so the results are copied back by index; both lists
    // must keep the same order. A label may be pushed outside the layout's area, which the view
    // later allows for.
    std::vector<LabelPlace> places;
    places.reserve(labels.size());
    for (const LabelInfo& label : labels) places.push_back({label.x, label.y, label.width, label.height});
    separate_label_places(places);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      labels[i].x = places[i].x;
      labels[i].y = places[i].y;
    }
    return labels;
  }

  // Each label on a box of the page's colour (white where the label text would not read on it),
  // outlined in light grey on a light page and in the edges' colour on a dark one.
  void write_edge_labels() {
    const std::string fill = colour(std::string(readable_against(theme_.text_color, theme_.background, "#ffffff")));
    // The page counts as light when black reads on it, which decides the outline of the label
    // boxes.
    const bool light_page = readable_against(theme_.background, "black", "white") == "black";
    const std::string stroke = light_page ? "#d0d5dd" : colour(theme_.line_color);
    for (const LabelInfo& label : labels_) {
      out_ += fmt::format(
          "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"{}\" "
          "stroke-width=\"1\" rx=\"8\"/>\n",
          f1(label.x - label.width / 2), f1(label.y - label.height / 2), f1(label.width),
          f1(label.height), fill, stroke);
      render_text_lines(label.lines, theme_.text_color, label.x, label.y,
                        is_state_diagram_ ? 12 : font_size_);
    }
  }

  const LayoutResult& layout_;
  const MermaidTheme& theme_;
  std::string font_family_;
  double font_size_ = 14;
  // Widest line, in pixels, before text is wrapped.
  double wrap_width_ = 200;
  bool linear_curve_ = false;
  bool is_state_diagram_ = false;
  double unit_width_ = 8;
  std::vector<LabelInfo> labels_;
  // The document so far. The write methods only append to it, so their call order is the element
  // order.
  std::string out_;
};

// Both legs must be longer than 5, because the softening steps 5 units along each of them from the
// corner and must stay on the leg.
bool is_corner(Point a, Point b, Point c) {
  bool vertical_then_horizontal = std::fabs(a.x - b.x) < kEpsilon &&
                                  std::fabs(b.y - c.y) < kEpsilon &&
                                  std::fabs(b.x - c.x) > 5 && std::fabs(b.y - a.y) > 5;
  bool horizontal_then_vertical = std::fabs(a.y - b.y) < kEpsilon &&
                                  std::fabs(b.x - c.x) < kEpsilon &&
                                  std::fabs(b.x - a.x) > 5 && std::fabs(b.y - c.y) > 5;
  return vertical_then_horizontal || horizontal_then_vertical;
}

void append_point(std::string& out, const char* command, Point p) {
  out += command;
  append_fixed(out, p.x, 1);
  out += ',';
  append_fixed(out, p.y, 1);
}

}  // namespace

std::string escape_xml(std::string_view text) { return escape_xml(text, Apostrophe::Numeric); }

std::vector<Point> fix_corners(const std::vector<Point>& points) {
  if (points.size() < 3) return points;
  // Twice the square root of two. The bend point ends up 5 - c, about 2.17, from the corner along
  // each axis.
  constexpr double c = 2.8284271247461903;
  std::vector<Point> out;
  out.push_back(points.front());
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    // Neighbours are taken from the input, not from the points already written, so softening one
    // corner does not affect whether the next one is recognised.
    Point a = points[i - 1], b = points[i], cpt = points[i + 1];
    if (!is_corner(a, b, cpt)) {
      out.push_back(b);
      continue;
    }
    // For the route 0,0 to 0,50 to 50,50 the corner 0,50 becomes 0,45, then about 2.17,47.83, then
    // 5,50.
    Point o = step_towards(b, a, 5);
    Point v = step_towards(b, cpt, 5);
    Point bend = b;
    // When the neighbours lie too close together on either axis, the middle point stays on the
    // corner itself.
    if (std::fabs(cpt.x - a.x) > 10 && std::fabs(cpt.y - a.y) >= 10) {
      // True when the incoming leg is vertical. The two branches swap the offsets of x and y
      // because the first step back from the corner then lies on the other axis.
      if (std::fabs(b.x - o.x) < kEpsilon) {
        bend.x = o.x > v.x ? o.x - (5 - c) : o.x + (5 - c);
        bend.y = v.y < o.y ? o.y - c : o.y + c;
      } else {
        bend.x = o.x > v.x ? o.x - c : o.x + c;
        bend.y = v.y < o.y ? o.y - (5 - c) : o.y + (5 - c);
      }
    }
    out.push_back(o);
    out.push_back(bend);
    out.push_back(v);
  }
  out.push_back(points.back());
  return out;
}

// Whether b follows a and c follows b along one straight line (a, b and c may repeat).
bool straight_on(Point a, Point b, Point c) {
  const double ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
  // The tolerance grows with the square of the longest component, as the cross product does, so
  // the test does not depend on the drawing's scale.
  const double scale = std::max({std::fabs(ux), std::fabs(uy), std::fabs(vx), std::fabs(vy)});
  // The second condition rejects a line that doubles back on itself. A repeated point gives a zero
  // vector and passes both.
  return std::fabs(ux * vy - uy * vx) <= 1e-12 * scale * scale && ux * vx + uy * vy >= 0;
}

std::string basis_path(const std::vector<Point>& given, double straight_end) {
  std::string d;
  if (given.empty()) return d;
  // The curve runs to a point on the last segment; the rest of it is drawn as a line.
  const std::vector<Point>* source = &given;
  std::vector<Point> shortened;
  std::optional<Point> line_end;
  // Two points already make a straight line, so only longer routes need this. A last segment of 10
  // with a requested 14 gives a straight run of 8, leaving a fifth for the curve to settle into
  // the segment's direction.
  if (straight_end > 0 && given.size() >= 3) {
    const Point end = given.back(), before = given[given.size() - 2];
    const double run = std::min(straight_end, 0.8 * distance(before, end));
    // A shorter run would hardly show once coordinates are written with one decimal.
    if (run > 0.05) {
      shortened = given;
      shortened.back() = step_towards(end, before, run);
      source = &shortened;
      line_end = end;
    }
  }
  const std::vector<Point>& points = *source;
  d.reserve(points.size() * 48);  // about one curve of six numbers per point
  Point before{}, p0{}, p1{};
  bool first_curve = true;
  // Straight pieces in a row on one line are written as one: the last "L" is extended.
  Point pen{};
  std::size_t line_at = std::string::npos;
  Point line_from{};
  auto line_to = [&](Point q) {
    if (line_at != std::string::npos && straight_on(line_from, pen, q)) {
      // Cuts the previous line command off the text and writes it again with the farther end.
      // Points 0,0, 30,0 and 60,0 thus yield one move and one line.
      d.resize(line_at);
    } else {
      line_at = d.size();
      line_from = pen;
    }
    append_point(d, "L", q);
    pen = q;
  };
  auto curve_to = [&](Point p) {
    // A piece whose four points lie in order on one line is that line.
    const Point from = first_curve ? p0 : before;
    // The first piece has no earlier point, so its own start point stands in for one, which
    // matches the opening line written before it.
    first_curve = false;
    // The curve passes near its inner points, not through them: for 0,0, 60,0 and 60,60 the first
    // piece ends at 50,10.
    const Point end{(p0.x + 4 * p1.x + p.x) / 6, (p0.y + 4 * p1.y + p.y) / 6};
    if (straight_on(from, p0, p1) && straight_on(p0, p1, p)) {
      line_to(end);
      return;
    }
    // The last command is now a curve. Without this reset, the next line could cut back to an
    // older position and erase it.
    line_at = std::string::npos;
    pen = end;
    d += 'C';
    append_fixed(d, (2 * p0.x + p1.x) / 3, 1);
    d += ',';
    append_fixed(d, (2 * p0.y + p1.y) / 3, 1);
    d += ' ';
    append_fixed(d, (p0.x + 2 * p1.x) / 3, 1);
    d += ',';
    append_fixed(d, (p0.y + 2 * p1.y) / 3, 1);
    d += ' ';
    append_fixed(d, end.x, 1);
    d += ',';
    append_fixed(d, end.y, 1);
  };
  // A window of the last three points slides along the route. Each piece needs the point after its
  // own, so drawing starts at the third point and always lags one behind.
  for (std::size_t i = 0; i < points.size(); ++i) {
    Point p = points[i];
    if (i == 0) {
      append_point(d, "M", p);
      pen = p;
    } else if (i >= 2) {
      // Leads from the first point to where the spline begins, a sixth of the way along the first
      // segment.
      if (i == 2) line_to(Point{(5 * p0.x + p1.x) / 6, (5 * p0.y + p1.y) / 6});
      curve_to(p);
    }
    before = p0;
    p0 = p1;
    p1 = p;
  }
  if (points.size() >= 3) {
    // Repeating the last point supplies the missing neighbour for the final piece, which stops a
    // sixth of the segment short; the line then reaches the end exactly.
    curve_to(p1);
    line_to(p1);
  } else if (points.size() == 2) {
    line_to(p1);
  }
  // Adds the straight run held back above, returning to the route's true end. It continues the
  // final line, so it usually extends that command.
  if (line_end) line_to(*line_end);
  return d;
}

std::string render_with_config(const LayoutResult& layout, const MermaidTheme& theme,
                               const RenderConfig& config) {
  return SvgRenderer(layout, theme, config).render();
}

std::string render(const LayoutResult& layout, const MermaidTheme& theme) {
  // An empty configuration means the default font family, a wrap width of 200 and smoothed edges.
  return render_with_config(layout, theme, RenderConfig{});
}

}  // namespace orvex::diagram

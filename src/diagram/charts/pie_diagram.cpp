#include "diagram/charts/pie_diagram.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>

#include "diagram/number_format.h"
#include "diagram/label_box.h"
#include "diagram/layout_model.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::pie_diagram {
namespace {

constexpr std::array<std::string_view, 12> kPalette = {
    "#ECECFF",
    "#ffffde",
    "hsl(80, 100%, 56.2745098039%)",
    "hsl(240, 60%, 86.2745098039%)",
    "hsl(120, 100%, 66.2745098039%)",
    "hsl(80, 100%, 76.2745098039%)",
    "hsl(300, 60%, 76.2745098039%)",
    "hsl(180, 60%, 56.2745098039%)",
    "hsl(0, 60%, 56.2745098039%)",
    "hsl(300, 60%, 56.2745098039%)",
    "hsl(150, 60%, 56.2745098039%)",
    "hsl(0, 60%, 66.2745098039%)",
};

constexpr std::string_view kFamily = "trebuchet ms,verdana,arial,sans-serif";

std::string esc(std::string_view text) { return escape_xml(text, Apostrophe::Named); }

std::string f3(double value) { return format_fixed(value, 3); }

}  // namespace

namespace {

// The words after "pie" on its own line: "showData" sets the flag, and "title" (or "title:")
// takes the rest of the line as the title; any other word there is passed over.
void header(PieChart& chart, const SourceLine& line) {
  std::string_view rest = trim(line.text.substr(3));
  while (!rest.empty()) {
    const std::string_view word = split_words(rest).front();
    if (word == "showData") {
      chart.show_data = true;
    } else if (word == "title" || word.starts_with("title:")) {
      std::string_view title = rest.substr(5);
      if (title.starts_with(':')) title.remove_prefix(1);
      if (title = trim(title); !title.empty()) chart.title = std::string(title);
      return;
    }
    rest = trim(rest.substr(word.size()));
  }
}

}  // namespace

PieChart parse_pie_chart(std::string_view text) {
  PieChart chart;
  bool header_seen = false;
  for (const SourceLine& line : source_lines(text)) {
    std::string_view t = line.text;
    if (t.empty() || is_comment(t)) continue;
    if (!header_seen) {
      expect_declaration(line, "pie");
      header(chart, line);
      header_seen = true;
      continue;
    }
    if (t.size() > 5 && t.substr(0, 6) == "title ") {
      chart.title = std::string(trim(t.substr(6)));
      continue;
    }
    std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) {
      fail_parse(line.number, "Invalid pie slice: " + std::string(t));
    }
    std::string_view label = trim(t.substr(0, colon));
    if (label.size() >= 2 && label.front() == '"' && label.back() == '"') {
      label = label.substr(1, label.size() - 2);
    }
    std::string_view value_text = trim(t.substr(colon + 1));
    std::optional<double> value = parse_decimal(value_text, OutOfRange::Saturated);
    if (!value) fail_parse(line.number, "Invalid pie value: " + std::string(value_text));
    chart.slices.push_back({std::string(label), *value});
  }
  if (chart.slices.empty()) fail_parse(1, "Pie diagram requires at least one slice");
  double total = 0;
  for (const PieSlice& s : chart.slices) total += s.value;
  if (!(total > 0)) fail_parse(1, "Pie diagram total must be > 0");
  return chart;
}

namespace {

// The percentage labels (17 px): 0.75 of the font per column (digits and the wide "%"), from
// 0.8 of it above the baseline to 0.2 below, kept kLabelClearance apart from other labels, the
// title, the legend and the leader lines.
constexpr double kSliceFont = 17;
constexpr double kSliceColumnWidth = 0.75 * kSliceFont;
constexpr double kDigitColumnWidth = 0.6 * kSliceFont;  // a digit or "%" as drawn
constexpr double kLabelClearance = 2;
constexpr double kLabelRadius = 138.75;
constexpr double kSliceRadius = 185;
constexpr double kOuterRadius = 186;
// A label that has no room on its slice's middle line at kLabelRadius tries, in turn: outside
// the pie on that line, at the first of the distances from the centre (kOutsideFirst, then every
// kOutsideStep) where it has room; outside, turned off the line by up to kMostTurn, its leader
// no more than kMostLeaderSlant off the radius where it leaves the rim; and inside, on the line,
// nearer the rim or the centre. A leader joins a label outside to the rim at its slice's middle
// and keeps off the pie.
constexpr double kOutsideFirst = 200;
constexpr double kOutsideStep = 12;
constexpr int kOutsideSteps = 24;
constexpr double kTurnStep = std::numbers::pi / 90;  // 2 degrees
constexpr int kTurnSteps = 35;
constexpr double kMostLeaderSlant = std::numbers::pi / 3;
constexpr double kInsideRadii[] = {165, 112, 88};
constexpr double kRimClearance = 4;
constexpr double kTitleRise = 30;
constexpr int kMostTitleRises = 4;

using Box = LabelBox;

bool meet(const Box& a, const Box& b) { return boxes_meet(a, b, kLabelClearance); }

// A text of `columns` columns at `font` px centred on x with its baseline at y.
Box text_box(double x, double y, double columns, double font, double column_width) {
  const double w = columns * column_width;
  return {x - w / 2, y - 0.8 * font, x + w / 2, y + 0.2 * font};
}

struct Segment {
  double x1, y1, x2, y2;
};

// Whether the segment passes through the box grown by the clearance.
bool segment_meets(const Segment& s, const Box& box) {
  return segment_enters_box({s.x1, s.y1}, {s.x2, s.y2}, box.left - kLabelClearance, box.top - kLabelClearance,
                            box.right + kLabelClearance, box.bottom + kLabelClearance);
}

bool segments_cross(const Segment& a, const Segment& b) {
  auto side = [](double ax, double ay, double bx, double by, double px, double py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
  };
  const double d1 = side(a.x1, a.y1, a.x2, a.y2, b.x1, b.y1);
  const double d2 = side(a.x1, a.y1, a.x2, a.y2, b.x2, b.y2);
  const double d3 = side(b.x1, b.y1, b.x2, b.y2, a.x1, a.y1);
  const double d4 = side(b.x1, b.y1, b.x2, b.y2, a.x2, a.y2);
  return ((d1 > 0) != (d2 > 0)) && ((d3 > 0) != (d4 > 0));
}

// The distance from the pie's centre to the nearest point of the segment.
double reach_from_centre(const Segment& s) {
  const double dx = s.x2 - s.x1, dy = s.y2 - s.y1;
  const double length = dx * dx + dy * dy;
  const double t = length > 0 ? std::clamp(-(s.x1 * dx + s.y1 * dy) / length, 0.0, 1.0) : 0;
  return std::hypot(s.x1 + t * dx, s.y1 + t * dy);
}

// Whether the box comes within kRimClearance of the pie.
bool meets_pie(const Box& box) {
  const double x = std::clamp(0.0, box.left, box.right), y = std::clamp(0.0, box.top, box.bottom);
  return std::hypot(x, y) < kOuterRadius + kRimClearance;
}

struct SliceLabel {
  double x = 0, y = 0;  ///< the baseline's middle
  Box box{};
  bool outside = false;
  Segment leader{};
};

// Each label in drawing order (largest slice first), at the first place that keeps it clear of
// the labels placed before it and their leaders, of the title and of the legend (and, outside
// the pie, of the pie); where none does, at the first place.
// Whether the box lies inside the slice from angle `start` over `span`, within its rim and at
// least a unit within its sides.
bool within_slice(const Box& box, double start, double span) {
  if (span >= 2 * std::numbers::pi - 1e-9) {
    for (const auto& [x, y] : {std::pair{box.left, box.top}, {box.right, box.top}, {box.left, box.bottom}, {box.right, box.bottom}}) {
      if (std::hypot(x, y) > kSliceRadius) return false;
    }
    return true;
  }
  // Each side of the slice is a ray from the centre; the box must lie on the slice's side of
  // both, clear of them, and within the rim.
  const double ax = std::cos(start), ay = std::sin(start);
  const double bx = std::cos(start + span), by = std::sin(start + span);
  for (const auto& [x, y] : {std::pair{box.left, box.top}, {box.right, box.top}, {box.left, box.bottom}, {box.right, box.bottom}}) {
    if (std::hypot(x, y) > kSliceRadius) return false;
    const double from_start = ax * y - ay * x;  // distance beyond the first side, turning with the slice
    const double before_end = x * by - y * bx;  // distance before the second side
    if (span <= std::numbers::pi ? (from_start < 1 || before_end < 1) : (from_start < 1 && before_end < 1)) {
      return false;
    }
  }
  return true;
}

std::vector<SliceLabel> place_labels(const std::vector<double>& starts, const std::vector<double>& spans,
                                     const std::vector<std::string>& texts,
                                     const std::vector<Box>& obstacles, bool& all_fit) {
  std::vector<SliceLabel> placed;
  all_fit = true;
  auto clear = [&](const SliceLabel& label) {
    for (const Box& o : obstacles) {
      if (meet(label.box, o) || (label.outside && segment_meets(label.leader, o))) return false;
    }
    for (const SliceLabel& other : placed) {
      if (meet(label.box, other.box)) return false;
      if (other.outside && segment_meets(other.leader, label.box)) return false;
      if (label.outside && segment_meets(label.leader, other.box)) return false;
      if (label.outside && other.outside && segments_cross(label.leader, other.leader)) return false;
    }
    return true;
  };
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const double columns = display_width_units(texts[k]);
    const double m = starts[k] + spans[k] / 2;
    const double rim_x = std::cos(m) * kOuterRadius, rim_y = std::sin(m) * kOuterRadius;
    // On the slice at distance r; nothing when its digits would reach past the slice's sides or
    // rim (measured as wide as they are drawn, without the room kept between labels).
    auto inside = [&](double r, bool within = true) -> std::optional<SliceLabel> {
      SliceLabel label;
      label.x = std::cos(m) * r;
      label.y = std::sin(m) * r;
      label.box = text_box(label.x, label.y, columns, kSliceFont, kSliceColumnWidth);
      if (within && !within_slice(text_box(label.x, label.y, columns, kSliceFont, kDigitColumnWidth), starts[k], spans[k])) {
        return std::nullopt;
      }
      return label;
    };
    // Outside at distance r and angle a; nothing when it meets the pie or its leader would.
    auto outside = [&](double r, double a) -> std::optional<SliceLabel> {
      const double half_w = columns * kSliceColumnWidth / 2, half_h = kSliceFont / 2;
      const double cx = std::cos(a) * r, cy = std::sin(a) * r;
      SliceLabel label;
      label.outside = true;
      label.x = cx;
      label.y = cy + 0.3 * kSliceFont;  // the baseline, below the box's middle
      label.box = {cx - half_w, cy - half_h, cx + half_w, cy + half_h};
      // The leader runs from the rim to the nearest point of the box, stopping short of it.
      const double nx = std::clamp(rim_x, label.box.left, label.box.right);
      const double ny = std::clamp(rim_y, label.box.top, label.box.bottom);
      const double gap = std::hypot(nx - rim_x, ny - rim_y);
      if (gap <= kLabelClearance) return std::nullopt;
      const double back = kLabelClearance / gap;
      label.leader = {rim_x, rim_y, nx + (rim_x - nx) * back, ny + (rim_y - ny) * back};
      const double slant = std::acos(std::clamp(
          ((nx - rim_x) * std::cos(m) + (ny - rim_y) * std::sin(m)) / gap, -1.0, 1.0));
      if (meets_pie(label.box) || slant > kMostLeaderSlant ||
          reach_from_centre(label.leader) < kOuterRadius - 0.5) {
        return std::nullopt;
      }
      return label;
    };
    std::optional<SliceLabel> chosen;
    auto consider = [&](const std::optional<SliceLabel>& label) {
      if (!chosen && label && clear(*label)) chosen = label;
    };
    consider(inside(kLabelRadius));
    for (int i = 0; i < kOutsideSteps; ++i) consider(outside(kOutsideFirst + kOutsideStep * i, m));
    for (int i = 0; i < kOutsideSteps; ++i) {
      for (int turn = 1; turn <= 2 * kTurnSteps; ++turn) {
        const double by = (turn % 2 == 0 ? -1 : 1) * ((turn + 1) / 2) * kTurnStep;
        consider(outside(kOutsideFirst + kOutsideStep * i, m + by));
      }
    }
    for (double r : kInsideRadii) consider(inside(r));
    // A thin slice's label that finds no room outside stays over its slice.
    if (!chosen) all_fit = false;
    consider(inside(kLabelRadius, false));
    for (double r : kInsideRadii) consider(inside(r, false));
    if (!chosen) {
      // No clear place: on the middle line at the label radius.
      SliceLabel label;
      label.x = std::cos(m) * kLabelRadius;
      label.y = std::sin(m) * kLabelRadius;
      label.box = text_box(label.x, label.y, columns, kSliceFont, kSliceColumnWidth);
      chosen = label;
    }
    placed.push_back(*chosen);
  }
  return placed;
}

}  // namespace

std::string render_pie_diagram_to_svg(std::string_view text) {
  PieChart chart = parse_pie_chart(text);
  double total = 0;
  for (const PieSlice& s : chart.slices) total += s.value;

  std::vector<const PieSlice*> drawn;
  for (const PieSlice& s : chart.slices) {
    if (s.value / total * 100 >= 1) drawn.push_back(&s);
  }
  std::stable_sort(drawn.begin(), drawn.end(),
                   [](const PieSlice* a, const PieSlice* b) { return a->value > b->value; });

  std::vector<std::string> legend_texts;
  std::size_t widest = 0;
  double widest_columns = 0;
  for (const PieSlice& s : chart.slices) {
    legend_texts.push_back(
        chart.show_data ? fmt::format("{} [{}]", s.label, format_shortest(s.value)) : s.label);
    widest = std::max(widest, legend_texts.back().size());
    widest_columns = std::max(widest_columns, display_width_units(legend_texts.back()));
  }
  double width = static_cast<double>(widest) * 10 + 512;
  double count = static_cast<double>(chart.slices.size());
  auto legend_y = [&](std::size_t i) { return 22 * static_cast<double>(i) - count * 22 * 0.5; };

  // Where each slice runs and its label stands, in the pie's own coordinates (centre 0, 0).
  std::vector<double> starts, spans;
  std::vector<std::string> percents;
  double angle = -std::numbers::pi / 2;
  for (const PieSlice* slice : drawn) {
    double span = slice->value / total * 2 * std::numbers::pi;
    starts.push_back(angle);
    spans.push_back(span);
    percents.push_back(format_shortest(std::round(slice->value / total * 100)) + "%");
    angle += span;
  }
  std::vector<Box> obstacles;
  const Box legend{216, legend_y(0), 216 + 22 + widest_columns * kSliceColumnWidth,
                   legend_y(chart.slices.size() - 1) + 18};
  // The title stands over the pie; where a long one would reach the legend (taller than the
  // pie), it moves up clear of the legend's top, and where thin slices at the top find no room
  // for their labels outside the pie, up by kTitleRise at a time (a few times at most).
  double title_y = -200;
  std::vector<SliceLabel> labels;
  for (int rise = 0; rise <= kMostTitleRises; ++rise) {
    obstacles.clear();
    if (chart.title) {
      Box title = text_box(0, title_y, display_width_units(*chart.title), 25, 0.6 * 25);
      if (meet(title, legend)) {
        title_y = legend.top - kLabelClearance - 0.2 * 25 - 1;
        title = text_box(0, title_y, display_width_units(*chart.title), 25, 0.6 * 25);
      }
      obstacles.push_back(title);
    }
    obstacles.push_back(legend);
    bool all_fit = false;
    labels = place_labels(starts, spans, percents, obstacles, all_fit);
    if (all_fit || !chart.title || rise == kMostTitleRises) break;
    title_y -= kTitleRise;
  }

  // The view: 450 square around the pie with the legend beside it, grown where a label outside
  // the pie or a long title (centred over the pie) reaches past it.
  double left = -225, top = -225, right = width - 225, bottom = 225;
  if (chart.title) {
    left = std::min(left, obstacles.front().left - kLabelClearance);
    right = std::max(right, obstacles.front().right + kLabelClearance);
    top = std::min(top, obstacles.front().top - kLabelClearance);
  }
  for (const SliceLabel& label : labels) {
    if (!label.outside) continue;
    left = std::min(left, label.box.left - kLabelClearance);
    top = std::min(top, label.box.top - kLabelClearance);
    right = std::max(right, label.box.right + kLabelClearance);
    bottom = std::max(bottom, label.box.bottom + kLabelClearance);
  }
  const double view_width = right - left;
  const std::string view =
      left == -225 && top == -225 && bottom == 225
          ? fmt::format("0 0 {} 450", format_fixed(view_width, 4))
          : fmt::format("{} {} {} {}", format_fixed(left + 225, 4), format_fixed(top + 225, 4),
                        format_fixed(view_width, 4), format_fixed(bottom - top, 4));

  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"{}\" style=\"max-width: {}px; "
      "background-color: white;\" role=\"graphics-document document\" "
      "aria-roledescription=\"pie\">",
      view, format_fixed(view_width, 3));
  out += fmt::format(
      "<style>.pieCircle{{stroke:black;stroke-width:2px;opacity:0.7;}}.pieOuterCircle{{"
      "stroke:black;stroke-width:2px;fill:none;}}.pieTitleText{{text-anchor:middle;"
      "font-size:25px;fill:black;font-family:{0};}}.slice{{font-family:{0};fill:#333;"
      "font-size:17px;}}.legend text{{fill:black;font-family:{0};font-size:17px;}}</style>",
      kFamily);
  out +=
      "<g transform=\"translate(225,225)\"><circle cx=\"0\" cy=\"0\" r=\"186\" "
      "class=\"pieOuterCircle\"/>";
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    double start = starts[k];
    double end = start + spans[k];
    if (spans[k] >= 2 * std::numbers::pi) {
      // A slice of the whole: an arc that ends where it starts draws nothing, so the disc is
      // drawn as two half circles.
      out += fmt::format(
          "<path d=\"M0,{0}A185,185,0,1,1,0,{1}A185,185,0,1,1,0,{0}Z\" fill=\"{2}\" class=\"pieCircle\"/>",
          f3(-kSliceRadius), f3(kSliceRadius), kPalette[k % kPalette.size()]);
    } else {
      out += fmt::format(
          "<path d=\"M0,0L{},{}A185,185,0,{},1,{},{}Z\" fill=\"{}\" class=\"pieCircle\"/>",
          f3(std::cos(start) * kSliceRadius), f3(std::sin(start) * kSliceRadius),
          spans[k] > std::numbers::pi ? 1 : 0, f3(std::cos(end) * kSliceRadius),
          f3(std::sin(end) * kSliceRadius), kPalette[k % kPalette.size()]);
    }
    const SliceLabel& label = labels[k];
    if (label.outside) {
      out += fmt::format(
          "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#333\" stroke-width=\"1\"/>",
          f3(label.leader.x1), f3(label.leader.y1), f3(label.leader.x2), f3(label.leader.y2));
    }
    out += fmt::format(
        "<text transform=\"translate({},{})\" class=\"slice\" style=\"text-anchor: middle;\">"
        "{}</text>",
        f3(label.x), f3(label.y), percents[k]);
  }
  if (chart.title) {
    out += "<text x=\"0\" y=\"" + format_shortest(title_y) + "\" class=\"pieTitleText\">" + esc(*chart.title) + "</text>";
  }
  for (std::size_t i = 0; i < chart.slices.size(); ++i) {
    std::string_view colour = kPalette[i % kPalette.size()];
    for (std::size_t k = 0; k < drawn.size(); ++k) {
      if (drawn[k]->label == chart.slices[i].label) {
        colour = kPalette[k % kPalette.size()];
        break;
      }
    }
    out += fmt::format(
        "<g class=\"legend\" transform=\"translate(216,{})\"><rect width=\"18\" height=\"18\" "
        "style=\"fill: {}; stroke: {};\"/><text x=\"22\" y=\"14\">{}</text></g>",
        format_shortest(legend_y(i)), colour, colour, esc(legend_texts[i]));
  }
  return out + "</g></svg>";
}

std::string render_pie_diagram_to_svg(std::string_view text, const MermaidTheme&) {
  return render_pie_diagram_to_svg(text);
}

}  // namespace orvex::diagram::pie_diagram

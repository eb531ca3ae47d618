#include "diagram/charts/sankey_diagram.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::sankey_diagram {
namespace {

struct SankeyNodeLayout {
  std::string name;
  std::string label;
  std::string id;
  std::string color;
  std::size_t depth = 0;
  double x = 0, y = 0, height = 0;
  double label_y = 0;  ///< the label's baseline: the bar's middle, or nearer the middle of the canvas
};

struct SankeyLinkLayout {
  std::string source_color, target_color;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0, width = 0;
  /// Where a band that skips columns crosses each column between its ends: the column's x and
  /// the middle of the room kept for it there.
  std::vector<std::pair<double, double>> through;
};

struct SankeyLayout {
  std::vector<SankeyNodeLayout> nodes;
  std::vector<SankeyLinkLayout> links;
  std::size_t max_depth = 0;
  double width = 0;   ///< the right edge of the last column's bars
  double height = 0;  ///< kHeight, or more where a column's bars and gaps need it
};

constexpr std::array<const char*, 10> kPalette = {"#4e79a7", "#f28e2c", "#e15759", "#76b7b2",
                                                  "#59a14f", "#edc948", "#b07aa1", "#9c755f",
                                                  "#bab0ab", "#ff9da7"};
constexpr double kWidth = 600;
constexpr double kHeight = 400;
constexpr double kGap = 25;
// The least height of a bar: a column of many nodes gives each at least this much on average,
// the drawing growing taller than kHeight to hold their gaps, and no bar is drawn thinner.
constexpr double kLeastBar = 5;
constexpr double kLastColumnX = 590;
constexpr double kBarWidth = 10;
constexpr double kLabelGap = 6;
// A label's box (14 px text on its baseline): width per column, reach above and below the
// baseline, and the room around the text.
constexpr double kLabelColumnWidth = 8;
constexpr double kLabelAscent = 11;
constexpr double kLabelDescent = 4;
constexpr double kLabelPadding = 2;
// The least room left between a label's box and the bar or label beside it.
constexpr double kLabelClearance = 4;

std::string escape(std::string_view text) {
  return escape_xml(text, Apostrophe::Numeric);
}

}  // namespace

SankeyDiagram parse_sankey(std::string_view source) {
  std::vector<SourceLine> lines = declared_content_lines(source, "sankey-beta");
  SankeyDiagram diagram;
  std::unordered_map<std::string, bool> seen;
  std::unordered_map<std::string, double> outflow, inflow;
  auto note = [&](const std::string& name) {
    if (seen.emplace(name, true).second) diagram.nodes.push_back(name);
  };
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view t = lines[i].text;
    std::vector<std::string_view> fields = split_at(t, ",");
    if (fields.size() != 3) {
      fail_parse(lines[i].number, "Invalid sankey link: " + std::string(t));
    }
    std::string_view value_text = trim(fields[2]);
    std::optional<double> value = parse_decimal(value_text, OutOfRange::Saturated);
    if (!value || !std::isfinite(*value)) {
      fail_parse(lines[i].number, "Invalid sankey value: " + std::string(value_text));
    }
    SankeyLink link{std::string(trim(fields[0])), std::string(trim(fields[1])), *value};
    // A bar is as tall as the larger of its flows in and out; a total past the largest number
    // could be drawn nowhere.
    for (const auto& [node, flows] : {std::pair{&link.source, &outflow}, std::pair{&link.target, &inflow}}) {
      double& total = (*flows)[*node];
      total += *value;
      if (!std::isfinite(total)) {
        fail_parse(lines[i].number, "Invalid sankey value: " + std::string(value_text) + " (the flows of " + *node +
                                        " add up past the largest number)");
      }
    }
    note(link.source);
    note(link.target);
    diagram.links.push_back(std::move(link));
  }
  if (diagram.links.empty()) fail_parse(1, "sankey diagram requires at least one link");
  return diagram;
}

namespace {

// A whole number when the value has no fraction, else the shortest form.
// A value as its label shows it: whole, or its shortest form at 15 significant digits at most, so
// that a sum of decimals (100.01 + 65.01) reads as written rather than with the last-bit error of
// its arithmetic (165.01999999999998).
std::string value_label(double v) {
  double whole = std::trunc(v);
  if (std::abs(v - whole) < std::numeric_limits<double>::epsilon()) {
    return format_fixed(whole + 0.0, 0);
  }
  if (std::isfinite(v)) {
    char digits[40];
    std::snprintf(digits, sizeof digits, "%.15g", v);
    return num(std::strtod(digits, nullptr));
  }
  return num(v);
}

// The total order of doubles: -NaN < -inf < ... < -0 < +0 < ... < inf < NaN.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Depth of each node: 0 without predecessors, else one more than the deepest predecessor.
// Without a cycle this is the longest path from a source, found in one topological walk. With
// a cycle there is no such answer, and the depths are what passes over the nodes leave: each
// pass sets every node in turn from the current depths, until a pass changes nothing or 2n
// passes have run. (On a graph without cycles those passes end at the same depths.)
std::vector<std::size_t> node_depths(const SankeyDiagram& diagram,
                                     const std::unordered_map<std::string, std::size_t>& index) {
  const std::size_t n = diagram.nodes.size();
  std::vector<std::vector<std::size_t>> predecessors(n), successors(n);
  for (const SankeyLink& link : diagram.links) {
    std::size_t source = index.at(link.source), target = index.at(link.target);
    predecessors[target].push_back(source);
    successors[source].push_back(target);
  }

  std::vector<std::size_t> depth(n, 0);
  std::vector<std::size_t> waiting(n);
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i) {
    waiting[i] = predecessors[i].size();
    if (waiting[i] == 0) ready.push_back(i);
  }
  std::size_t done = 0;
  while (!ready.empty()) {
    std::size_t node = ready.back();
    ready.pop_back();
    ++done;
    for (std::size_t next : successors[node]) {
      depth[next] = std::max(depth[next], depth[node] + 1);
      if (--waiting[next] == 0) ready.push_back(next);
    }
  }
  if (done == n) return depth;

  std::fill(depth.begin(), depth.end(), 0);
  for (std::size_t pass = 0; pass < 2 * n; ++pass) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t next = 0;
      if (!predecessors[i].empty()) {
        std::size_t deepest = 0;
        for (std::size_t p : predecessors[i]) deepest = std::max(deepest, depth[p]);
        next = deepest + 1;
      }
      if (next != depth[i]) depth[i] = next, changed = true;
    }
    if (!changed) break;
  }
  return depth;
}

// The room a label takes beside its bar: from kLabelGap off the bar to the far side of its box.
double label_reach(const std::string& label) {
  return kLabelGap + display_width_units(label) * kLabelColumnWidth + kLabelPadding;
}

// A label's box reaches from kLabelAscent + kLabelPadding above its baseline (the bar's middle)
// to kLabelDescent + kLabelPadding below it.
bool label_rows_meet(const SankeyNodeLayout& a, const SankeyNodeLayout& b) {
  const double ya = a.label_y, yb = b.label_y;
  return std::abs(ya - yb) < kLabelAscent + kLabelDescent + 2 * kLabelPadding;
}

bool label_meets_bar(const SankeyNodeLayout& label, const SankeyNodeLayout& bar) {
  const double y = label.label_y;
  const double top = std::min(bar.y, bar.y + bar.height), bottom = std::max(bar.y, bar.y + bar.height);
  return y - kLabelAscent - kLabelPadding < bottom && y + kLabelDescent + kLabelPadding > top;
}

// The label rows of a column. A label stands on its bar's middle, except that its box keeps
// inside the canvas: a label of a thin bar at the top or the bottom edge moves in, and the labels
// next to it move on as far as they must to keep their boxes apart, each row kLabelAscent +
// kLabelDescent + 2 kLabelPadding high. A column none of whose labels had to move in is left as
// its bars put it.
void place_labels(std::vector<SankeyNodeLayout>& nodes, const std::vector<std::size_t>& members, double height) {
  const double row = kLabelAscent + kLabelDescent + 2 * kLabelPadding;
  const double highest = kLabelAscent + kLabelPadding, lowest = height - kLabelDescent - kLabelPadding;
  bool moved = false;
  for (std::size_t i : members) {
    SankeyNodeLayout& node = nodes[i];
    node.label_y = node.y + node.height / 2;
    if (node.label_y < highest || node.label_y > lowest) {
      node.label_y = std::clamp(node.label_y, highest, lowest);
      moved = true;
    }
  }
  if (!moved) return;
  for (std::size_t k = 1; k < members.size(); ++k) {
    SankeyNodeLayout& node = nodes[members[k]];
    node.label_y = std::max(node.label_y, nodes[members[k - 1]].label_y + row);
  }
  for (std::size_t k = members.size(); k-- > 0;) {
    const double below = k + 1 < members.size() ? nodes[members[k + 1]].label_y - row : lowest;
    nodes[members[k]].label_y = std::min(nodes[members[k]].label_y, below);
  }
}

// The x of every column. The columns share the width evenly, the last at kLastColumnX, unless a
// label would then lie on the next column's bar or label or, beside the last column (whose labels
// stand left of their bars), on a label or bar of the column before: then each gap too narrow for
// its labels widens to hold them with kLabelClearance to spare, and the drawing grows to the right.
std::vector<double> column_xs(const std::map<std::size_t, std::vector<std::size_t>>& columns,
                              const std::vector<SankeyNodeLayout>& nodes, std::size_t max_depth) {
  const double even = kLastColumnX / static_cast<double>(std::max<std::size_t>(max_depth, 1));
  std::vector<double> gaps(max_depth, even);
  auto members = [&](std::size_t depth) -> const std::vector<std::size_t>& {
    static const std::vector<std::size_t> kNone;
    auto it = columns.find(depth);
    return it == columns.end() ? kNone : it->second;
  };
  // What node i's column and a later column j's need between them: i's label, right of its bar,
  // against j's bar and, right of that bar, j's label; where j stands in the last column, its
  // label stands left of its bar, against i's bar and label.
  auto weigh = [&](std::size_t i, std::size_t j, bool j_is_last, auto& need) {
    if (label_meets_bar(nodes[i], nodes[j])) need(kBarWidth + label_reach(nodes[i].label), 1);
    if (!j_is_last) {
      if (label_rows_meet(nodes[i], nodes[j])) need(kBarWidth + label_reach(nodes[i].label), 1);
      return;
    }
    if (label_meets_bar(nodes[j], nodes[i])) need(kBarWidth + label_reach(nodes[j].label), 1);
    if (label_rows_meet(nodes[i], nodes[j])) {
      need(kBarWidth + label_reach(nodes[i].label) + label_reach(nodes[j].label), 2);
    }
  };
  bool widened = false;
  for (std::size_t d = 0; d < max_depth; ++d) {
    const bool next_is_last = d + 1 == max_depth;
    // The width the gap needs for the letters of its labels to touch nothing, and the width that
    // holds their boxes with the clearance beside them.
    double touch = 0, room = 0;
    auto need = [&](double width, int labels) {
      touch = std::max(touch, width - labels * kLabelPadding);
      room = std::max(room, width + kLabelClearance);
    };
    for (std::size_t i : members(d)) {
      for (std::size_t j : members(d + 1)) weigh(i, j, next_is_last, need);
    }
    if (touch > gaps[d]) gaps[d] = room, widened = true;
  }
  // A long label may reach past the next column to one further on (and one of the last column
  // back past the column before it): the gaps between widen, the label's own, to hold it so too.
  for (std::size_t d = 0; d + 2 <= max_depth; ++d) {
    for (std::size_t e = d + 2; e <= max_depth; ++e) {
      const bool last = e == max_depth;
      double touch = 0, room = 0;
      auto need = [&](double width, int labels) {
        touch = std::max(touch, width - labels * kLabelPadding);
        room = std::max(room, width + kLabelClearance);
      };
      for (std::size_t i : members(d)) {
        for (std::size_t j : members(e)) weigh(i, j, last, need);
      }
      double span = 0;
      for (std::size_t g = d; g < e; ++g) span += gaps[g];
      if (touch > span) gaps[last ? e - 1 : d] += room - span, widened = true;
    }
  }
  std::vector<double> xs(max_depth + 1, 0);
  for (std::size_t d = 0; d < max_depth; ++d) {
    // Unchanged columns keep the even share's own arithmetic.
    xs[d + 1] = widened ? xs[d] + gaps[d] : static_cast<double>(d + 1) * kLastColumnX /
                                                static_cast<double>(max_depth);
  }
  return xs;
}

SankeyLayout compute_layout(const SankeyDiagram& diagram) {
  const std::size_t n = diagram.nodes.size();
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) index.emplace(diagram.nodes[i], i);

  std::vector<double> in(n, 0), out(n, 0);
  for (const SankeyLink& link : diagram.links) {
    out[index.at(link.source)] += link.value;
    in[index.at(link.target)] += link.value;
  }
  std::vector<double> value(n);
  for (std::size_t i = 0; i < n; ++i) value[i] = std::fmax(in[i], out[i]);

  SankeyLayout layout;
  std::vector<std::size_t> depth = node_depths(diagram, index);
  for (std::size_t d : depth) layout.max_depth = std::max(layout.max_depth, d);

  std::map<std::size_t, std::vector<std::size_t>> columns;
  for (std::size_t i = 0; i < n; ++i) columns[depth[i]].push_back(i);
  // A link that skips columns keeps room in each column it crosses, below the column's bars (in
  // the order of the links), so that its band runs between bars rather than through them.
  struct Pass {
    std::size_t link;
    double y = 0, height = 0;
  };
  std::map<std::size_t, std::vector<Pass>> passes;
  for (std::size_t l = 0; l < diagram.links.size(); ++l) {
    const std::size_t from = depth[index.at(diagram.links[l].source)], to = depth[index.at(diagram.links[l].target)];
    for (std::size_t d = from + 1; d < to; ++d) passes[d].push_back({l});
  }
  auto passes_of = [&](std::size_t d) -> std::vector<Pass>& { return passes[d]; };

  // The bars of a column are stacked in the canvas's height, so only the values' proportions
  // count: values whose column totals would pass the largest number are measured in units of
  // the largest one.
  double unit = 1;
  for (const auto& [d, members] : columns) {
    double total = 0;
    for (std::size_t i : members) total += value[i];
    for (const Pass& pass : passes_of(d)) total += diagram.links[pass.link].value;
    if (!std::isfinite(total)) unit = *std::max_element(value.begin(), value.end());
  }
  std::vector<double> scaled(n);
  for (std::size_t i = 0; i < n; ++i) scaled[i] = value[i] / unit;

  auto pass_total = [&](std::size_t d) {
    double total = 0;
    for (const Pass& pass : passes_of(d)) total += diagram.links[pass.link].value / unit;
    return total;
  };
  // The scale: every column's bars and gaps fit the height, where the room left for a column's
  // bars is at least kLeastBar a node (the drawing then grows to hold it).
  double ky = std::numeric_limits<double>::infinity();
  for (const auto& [d, members] : columns) {
    double total = pass_total(d);
    for (std::size_t i : members) total += scaled[i];
    if (!(total > 0)) continue;
    double count = static_cast<double>(members.size() + passes_of(d).size());
    const double room = std::max(kHeight - kGap * std::max(count - 1, 0.0), kLeastBar * count);
    ky = std::fmin(ky, room / total);
  }
  if (!std::isfinite(ky)) ky = 1;
  auto bar_height = [&](std::size_t i) { return std::max(ky * scaled[i], kLeastBar); };

  // Each column centred in the height, which grows to hold the tallest stack.
  auto stack_of = [&](std::size_t d, const std::vector<std::size_t>& members) {
    double total = pass_total(d);
    for (std::size_t i : members) total += scaled[i];
    double stack = ky * total + static_cast<double>(members.size() + passes_of(d).size() - 1) * kGap;
    for (std::size_t i : members) stack += bar_height(i) - ky * scaled[i];
    return stack;
  };
  layout.height = kHeight;
  for (const auto& [d, members] : columns) layout.height = std::max(layout.height, stack_of(d, members));

  std::vector<SankeyNodeLayout> nodes(n);
  for (const auto& [d, members] : columns) {
    double y = (layout.height - stack_of(d, members)) * 0.5;
    for (std::size_t i : members) {
      SankeyNodeLayout& node = nodes[i];
      node.name = diagram.nodes[i];
      node.label = node.name + " " + value_label(value[i]);
      node.id = "node-" + std::to_string(i + 1);
      node.color = i < kPalette.size() ? kPalette[i] : kPalette[0];
      node.depth = d;
      node.y = y;
      node.height = bar_height(i);
      y += node.height + kGap;
    }
    for (Pass& pass : passes_of(d)) {
      pass.y = y;
      pass.height = ky * (diagram.links[pass.link].value / unit);
      y += pass.height + kGap;
    }
  }

  for (const auto& [d, members] : columns) place_labels(nodes, members, layout.height);
  const std::vector<double> xs = column_xs(columns, nodes, layout.max_depth);
  for (SankeyNodeLayout& node : nodes) node.x = xs[node.depth];
  layout.width = xs.back() + kBarWidth;

  std::vector<double> out_offset(n, 0), in_offset(n, 0);
  for (const SankeyLink& link : diagram.links) {
    std::size_t s = index.at(link.source), t = index.at(link.target);
    SankeyLinkLayout band;
    band.width = ky * (link.value / unit);
    band.y0 = nodes[s].y + out_offset[s] + band.width / 2;
    band.y1 = nodes[t].y + in_offset[t] + band.width / 2;
    band.x0 = nodes[s].x + kBarWidth;
    band.x1 = nodes[t].x;
    out_offset[s] += band.width;
    in_offset[t] += band.width;
    band.source_color = nodes[s].color;
    band.target_color = nodes[t].color;
    for (std::size_t d = depth[s] + 1; d < depth[t]; ++d) {
      for (const Pass& pass : passes_of(d)) {
        if (pass.link == layout.links.size()) band.through.emplace_back(xs[d], pass.y + pass.height / 2);
      }
    }
    layout.links.push_back(std::move(band));
  }

  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const SankeyNodeLayout& a, const SankeyNodeLayout& b) {
                     if (a.depth != b.depth) return a.depth < b.depth;
                     std::int64_t ka = total_order_key(a.y), kb = total_order_key(b.y);
                     if (ka != kb) return ka < kb;
                     return a.name < b.name;
                   });
  layout.nodes = std::move(nodes);
  return layout;
}

}  // namespace

std::string render_sankey_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  SankeyLayout layout = compute_layout(parse_sankey(text));
  const std::string& background = theme.background;
  const double width = std::max(kWidth, layout.width);
  // Bands multiply their colours into a light page; on a dark one that would leave them nearly
  // as dark as the page, so there they screen, lightening it by their colours instead.
  const std::optional<double> from_white = contrast_ratio(background, "white");
  const std::optional<double> from_black = contrast_ratio(background, "black");
  const std::string_view blend =
      from_white && from_black && *from_white > *from_black ? "screen" : "multiply";

  std::string svg = "<svg aria-roledescription=\"sankey\" role=\"graphics-document document\" "
                    "viewBox=\"0 0 " + num(width) + " " + num(layout.height) + "\" style=\"max-width: " +
                    num(width) + "px; background-color: " +
                    background + ";\" xmlns=\"" + std::string(kSvgNamespace) +
                    "\" xmlns:xlink=\"" + std::string(kXlinkNamespace) +
                    "\" width=\"100%\" id=\"my-svg\">";
  svg += "<g/><rect x=\"0\" y=\"0\" width=\"" + num(width) + "\" height=\"" + num(layout.height) +
         "\" fill=\"" + background + "\"/>";
  svg += "<defs>";
  for (std::size_t i = 0; i < layout.links.size(); ++i) {
    const SankeyLinkLayout& band = layout.links[i];
    svg += "<linearGradient id=\"linearGradient-" + std::to_string(i) +
           "\" gradientUnits=\"userSpaceOnUse\" x1=\"" + num(band.x0) + "\" x2=\"" +
           num(band.x1) + "\"><stop offset=\"0%\" stop-color=\"" + escape(band.source_color) +
           "\"/><stop offset=\"100%\" stop-color=\"" + escape(band.target_color) +
           "\"/></linearGradient>";
  }
  svg += "</defs>";
  svg += "<g class=\"nodes\">";
  for (const SankeyNodeLayout& node : layout.nodes) {
    svg += "<g class=\"node\" id=\"" + escape(node.id) + "\" transform=\"translate(" +
           num(node.x) + "," + num(node.y) + ")\" x=\"" + num(node.x) + "\" y=\"" + num(node.y) +
           "\"><rect height=\"" + num(node.height) + "\" width=\"" + num(kBarWidth) + "\" fill=\"" +
           escape(node.color) + "\"/></g>";
  }
  svg += "</g><g class=\"links\" fill=\"none\" stroke-opacity=\"0.5\">";
  for (std::size_t i = 0; i < layout.links.size(); ++i) {
    const SankeyLinkLayout& band = layout.links[i];
    // From its source to its target, level through each column it crosses.
    std::string d = "M" + num(band.x0) + "," + num(band.y0);
    double x = band.x0, y = band.y0;
    auto curve_to = [&](double to_x, double to_y) {
      const double xm = (x + to_x) / 2;
      d += "C" + num(xm) + "," + num(y) + "," + num(xm) + "," + num(to_y) + "," + num(to_x) + "," + num(to_y);
      x = to_x;
      y = to_y;
    };
    for (const auto& [column_x, middle] : band.through) {
      curve_to(column_x, middle);
      x = column_x + kBarWidth;
      d += "L" + num(x) + "," + num(y);
    }
    curve_to(band.x1, band.y1);
    svg += "<g class=\"link\" style=\"mix-blend-mode: " + std::string(blend) + ";\"><path d=\"" + d +
           "\" stroke=\"url(#linearGradient-" + std::to_string(i) + ")\" stroke-width=\"" +
           num(band.width) + "\"/></g>";
  }
  // The labels after the bands, each on a box of the background: no band runs over its letters.
  // Black, or the theme's text colour on a page black does not read on.
  const std::string_view ink = readable_against(background, "black", theme.text_color);
  svg += "</g><g class=\"node-labels\" font-size=\"14\"";
  if (ink != "black") svg += " fill=\"" + escape(ink) + "\"";
  svg += ">";
  for (const SankeyNodeLayout& node : layout.nodes) {
    bool last = node.depth == layout.max_depth;
    double x = last ? node.x - kLabelGap : node.x + kBarWidth + kLabelGap;
    double y = node.label_y;
    double width = display_width_units(node.label) * kLabelColumnWidth + 2 * kLabelPadding;
    svg += "<rect x=\"" + num(last ? x + kLabelPadding - width : x - kLabelPadding) + "\" y=\"" +
           num(y - kLabelAscent - kLabelPadding) + "\" width=\"" + num(width) + "\" height=\"" +
           num(kLabelAscent + kLabelDescent + 2 * kLabelPadding) + "\" fill=\"" + background +
           "\" class=\"labelBkg\"/>";
    svg += "<text x=\"" + num(x) + "\" y=\"" + num(y) +
           "\" dy=\"0em\" text-anchor=\"" + (last ? "end" : "start") + "\">" +
           escape(node.label) + "</text>";
  }
  svg += "</g></svg>";
  return svg;
}

}  // namespace orvex::diagram::sankey_diagram

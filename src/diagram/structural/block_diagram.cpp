#include "diagram/structural/block_diagram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <utf8proc.h>

#include "diagram/mermaid_error.h"
#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/structural/relation_lines.h"
#include "diagram/structural/structural_common.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::block_diagram {
namespace {

using structural::Bounds;
using structural::escape_xml_named;
using structural::XY;

/// Unicode lower case, one character at a time (U+0130 becomes "i" with a combining dot above).
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    Utf8Unit unit = decode_utf8(text, pos);
    pos += unit.length;
    if (unit.scalar == U'\u0130') {
      out += "i\u0307";
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(unit.scalar))));
  }
  return out;
}

void register_block(BlockDiagram& diagram, std::pair<std::string, std::string> block) {
  auto [it, inserted] = diagram.labels.try_emplace(block.first, block.second);
  if (inserted) {
    diagram.order.push_back(std::move(block.first));
  } else if (block.second != block.first) {
    it->second = std::move(block.second);
  }
}

struct Block {
  XY centre;
  double half_width = 0;
  double half_height = 0;
  std::int64_t row = 0;
};

constexpr double kArrowSpacing = 6;  // between repeated arrows joining the same two blocks
constexpr double kArrowPull = 4;     // the end is pulled back by the arrowhead's reach
constexpr double kHead = 12;         // the arrowhead's length, which the line's last straight run takes
// How far out from a block's side the lane lies from which an arrow turns into it: the head's
// straight run and the pull, so that the head lies along its line. An arrow to its block loops as
// far out.
constexpr double kEntry = kArrowPull + kHead;
constexpr double kLoop = kEntry;
constexpr double kRowGap = 8;    // between rows, and between columns
constexpr double kLaneClear = 8;  // between a lane into a block and the row on the gap's other side
constexpr double kLineSpacing = 6;  // between arrows that run side by side along a gap
constexpr double kEndSpacing = 16;  // between the ends of arrows on one side of a block: a head's width and some
constexpr double kEndRoom = 8;      // between an arrow's end and its block's corner
constexpr int kGrowthRounds = 8;    // the most times the gaps grow and the routes are found again

// Where the line from p (inside the block) in direction d leaves the block.
XY leave(const Block& b, XY p, XY d) {
  double t = std::numeric_limits<double>::infinity();
  if (d.x > 0) t = std::min(t, (b.centre.x + b.half_width - p.x) / d.x);
  if (d.x < 0) t = std::min(t, (b.centre.x - b.half_width - p.x) / d.x);
  if (d.y > 0) t = std::min(t, (b.centre.y + b.half_height - p.y) / d.y);
  if (d.y < 0) t = std::min(t, (b.centre.y - b.half_height - p.y) / d.y);
  if (!std::isfinite(t)) t = 0;
  return {p.x + d.x * t, p.y + d.y * t};
}

// Whether the segment a-c passes through the block (shrunk by a unit).
bool crosses(const Block& b, XY a, XY c) {
  const double x0 = b.centre.x - b.half_width + 1, x1 = b.centre.x + b.half_width - 1;
  const double y0 = b.centre.y - b.half_height + 1, y1 = b.centre.y + b.half_height - 1;
  return segment_enters_box(Point{a.x, a.y}, Point{c.x, c.y}, x0, y0, x1, y1);
}

// One arrow to route: `offset` to the side of the line between the centres, among `repeats`
// arrows between the same two blocks (either way); `reversed`: it runs from the second of the two
// ids to the first.
struct ArrowCall {
  double offset = 0;
  int repeats = 1;
  bool reversed = false;
};

// The route of an arrow from block a to block b: straight when that crosses no other block, else
// out of a's top or bottom into the gap beside its row, along the gap left of b's column and into
// b from the gap beside b's row, turning into b kEntry (or more, for repeated arrows) out from its
// side. An arrow to its own block loops out of its right side. The end is pulled back for the
// head. `entry`: the gap between rows (numbered by the row above it) through which the route enters
// b and the height that gap needs for its lane, when it enters from a gap between two rows.
std::vector<XY> arrow_route(const Block& a, const Block& b, const std::vector<Block>& blocks, const ArrowCall& call,
                            std::int64_t rows, const std::vector<double>& channels,
                            std::optional<std::pair<std::int64_t, double>>& entry) {
  const double offset = call.offset;
  std::vector<XY> route;
  entry.reset();
  if (a.centre == b.centre) {
    const double x = a.centre.x + a.half_width, y = a.centre.y;
    route = {{x, y - 6 + offset}, {x + kLoop, y - 6 + offset}, {x + kLoop, y + 6 + offset}, {x, y + 6 + offset}};
  } else {
    const double dx = b.centre.x - a.centre.x, dy = b.centre.y - a.centre.y;
    const double length = std::hypot(dx, dy);
    const XY along{dx / length, dy / length};
    // Across the line from the first of the two ids to the other, whichever way the arrow runs.
    const double across = call.reversed ? -offset : offset;
    const XY side{-along.y * across, along.x * across};
    XY s = leave(a, {a.centre.x + side.x, a.centre.y + side.y}, along);
    XY e = leave(b, {b.centre.x + side.x, b.centre.y + side.y}, {-along.x, -along.y});
    bool clear = true;
    if (a.row != b.row && std::abs(dx) > 1e-9) {
      // Between rows a slanting line would cross the narrow gap along the lines that turn in it:
      // it stands upright where the two blocks share a stretch of the grid, and turns through the
      // gaps where they do not.
      const double lo = std::max(a.centre.x - a.half_width, b.centre.x - b.half_width) + kEndRoom;
      const double hi = std::min(a.centre.x + a.half_width, b.centre.x + b.half_width) - kEndRoom;
      const double x = std::clamp((lo + hi) / 2 + offset, lo, std::max(lo, hi));
      const double way = dy > 0 ? 1 : -1;
      s = {x, a.centre.y + way * a.half_height};
      e = {x, b.centre.y - way * b.half_height};
      clear = lo <= hi;
    }
    for (const Block& other : blocks) {
      if (other.centre == a.centre || other.centre == b.centre) continue;
      clear = clear && !crosses(other, s, e);
    }
    if (clear) {
      route = {s, e};
    } else {
      const double up = dy <= 0 ? -1 : 1;  // through the gap above when on one row
      const bool one_row = a.row == b.row;
      const double ax = a.centre.x + offset, bx = b.centre.x + offset;
      // The lane a route leaves a block by: halfway to the next row that way (the route runs
      // across along it, past whatever that row holds), or to the next block beyond, at most a
      // loop's reach out.
      auto lane = [&](const Block& from, double side, double way) {
        double room = 2 * kLoop;
        for (const Block& other : blocks) {
          const double near = way < 0 ? side - (other.centre.y + other.half_height)
                                      : other.centre.y - other.half_height - side;
          const bool next_row = other.row == from.row + (way < 0 ? -1 : 1);
          if (near >= 0 && (next_row || std::abs(other.centre.x - from.centre.x) < other.half_width + from.half_width)) {
            room = std::min(room, near);
          }
        }
        return side + way * room / 2;
      };
      // The gap beside the row of `block` that way, when it lies between two rows.
      auto inner_gap = [&](const Block& block, double way) -> std::optional<std::int64_t> {
        const std::int64_t g = way < 0 ? block.row - 1 : block.row;
        if (g < 0 || g + 1 >= rows) return std::nullopt;
        return g;
      };
      const double a_side = a.centre.y + up * a.half_height;
      const double b_way = one_row ? up : -up;
      const double b_side = b.centre.y + b_way * b.half_height;
      if (one_row) {
        // Repeated arrows take lanes further out, the nearest still kEntry out.
        const double out = kEntry + kArrowSpacing * (call.repeats - 1) / 2.0 + offset;
        const double gap = b_side + up * out;
        if (const auto g = inner_gap(b, up)) entry = std::pair{*g, out + kLaneClear};
        route = {{ax, a_side}, {ax, gap}, {bx, gap}, {bx, b_side}};
      } else {
        const double b_gap = b_side + b_way * kEntry;
        const auto g = inner_gap(b, b_way);
        if (g) entry = std::pair{*g, kEntry + kLaneClear};
        // Leaving into the gap the route enters b from, it keeps to that gap's lane.
        const double a_gap = g && inner_gap(a, up) == g ? b_gap : lane(a, a_side, up);
        // Down the gap left of b's column, or, where a block over two columns closes it, down the
        // nearest open one (or past the grid's side).
        const double left_of_b = b.centre.x - b.half_width;
        double gx = left_of_b - kRowGap / 2;
        double best = std::numeric_limits<double>::infinity();
        for (const double x : channels) {
          bool open = true;
          for (const Block& other : blocks) open = open && !crosses(other, {x, a_gap}, {x, b_gap});
          if (!open) continue;
          const double cost = std::abs(ax - x) + std::abs(x - bx) + std::abs(x - (left_of_b - kRowGap / 2)) * 1e-3;
          if (cost < best) {
            best = cost;
            gx = x;
          }
        }
        gx += offset / 2;
        route = {{ax, a_side}, {ax, a_gap}, {gx, a_gap}, {gx, b_gap}, {bx, b_gap}, {bx, b_side}};
      }
    }
  }
  route.erase(std::unique(route.begin(), route.end()), route.end());
  return route;
}

// Takes the head's reach off the end of a route, along its last segment, of which a unit stays.
void pull_back_end(std::vector<XY>& route) {
  if (route.size() < 2) return;
  XY& end = route.back();
  const XY before = route[route.size() - 2];
  const double last = std::hypot(end.x - before.x, end.y - before.y);
  const double pull = std::min(kArrowPull, last - 1);
  if (pull > 0) end = {end.x + (before.x - end.x) / last * pull, end.y + (before.y - end.y) / last * pull};
}

// Spreads the upright ends that meet the blocks from one gap between rows (or from above or below
// the grid) where they come closer than kEndSpacing, about where they met them and in the order
// their routes go on across the gap, so that no two arrows share an end or run into the gap on
// one line, and none crosses another there; ends that already stand apart (repeated arrows side
// by side) stay. An end moves with the upright run it ends, within its block; a straight arrow,
// whose run is the whole arrow, moves only where it stays within both its blocks and clear of
// the others.
void spread_ends(std::vector<std::vector<XY>>& routes, const std::vector<std::pair<std::string, std::string>>& edges,
                 const std::map<std::string, const Block*>& by_id, const std::vector<Block>& blocks) {
  struct End {
    std::size_t route;
    bool at_start;
    const Block* block;
    double x;
    double key;  // where the route goes on across the gap
  };
  std::map<std::int64_t, std::vector<End>> gaps;  // by the row above the gap
  for (std::size_t k = 0; k < routes.size(); ++k) {
    const std::vector<XY>& r = routes[k];
    if (r.size() < 2 || edges[k].first == edges[k].second) continue;
    for (const bool at_start : {true, false}) {
      const XY end = at_start ? r.front() : r.back();
      const XY next = at_start ? r[1] : r[r.size() - 2];
      if (std::abs(end.x - next.x) > 1e-9) continue;
      const Block* block = by_id.at(at_start ? edges[k].first : edges[k].second);
      const XY beyond = r.size() > 2 ? (at_start ? r[2] : r[r.size() - 3]) : next;
      const bool bottom = end.y > block->centre.y;
      gaps[bottom ? block->row : block->row - 1].push_back({k, at_start, block, end.x, beyond.x});
    }
  }
  auto room_of = [](const Block& b) { return std::max(0.0, b.half_width - std::min(kEndRoom, b.half_width / 4)); };
  for (auto& [gap, ends] : gaps) {
    std::stable_sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.x < b.x; });
    for (std::size_t first = 0; first < ends.size();) {
      // A run of ends each closer than kEndSpacing to the one before.
      std::size_t last = first;
      bool apart = true;
      while (last + 1 < ends.size() && ends[last + 1].x - ends[last].x < kEndSpacing - 1e-9) {
        apart = apart && ends[last + 1].x - ends[last].x >= kArrowSpacing - 1e-9;
        ++last;
      }
      if (last == first || apart) {
        first = last + 1;
        continue;
      }
      std::vector<End> cluster(ends.begin() + static_cast<std::ptrdiff_t>(first),
                               ends.begin() + static_cast<std::ptrdiff_t>(last) + 1);
      first = last + 1;
      std::stable_sort(cluster.begin(), cluster.end(), [](const End& a, const End& b) { return a.key < b.key; });
      double middle = 0;
      for (const End& end : cluster) middle += end.x;
      middle /= static_cast<double>(cluster.size());
      const double span = kEndSpacing * static_cast<double>(cluster.size() - 1);
      for (std::size_t i = 0; i < cluster.size(); ++i) {
        const End& end = cluster[i];
        const Block& block = *end.block;
        const double room = room_of(block);
        const double x = std::clamp(middle - span / 2 + kEndSpacing * static_cast<double>(i), block.centre.x - room,
                                    block.centre.x + room);
        std::vector<XY>& r = routes[end.route];
        if (r.size() == 2) {
          const Block& other = *by_id.at(end.at_start ? edges[end.route].second : edges[end.route].first);
          if (std::abs(x - other.centre.x) > room_of(other)) continue;
          bool clear = true;
          for (const Block& b : blocks) {
            if (&b != &block && &b != &other) clear = clear && !crosses(b, {x, r[0].y}, {x, r[1].y});
          }
          if (clear) r[0].x = r[1].x = x;
          continue;
        }
        if (end.at_start) {
          r[0].x = r[1].x = x;
        } else {
          r[r.size() - 1].x = r[r.size() - 2].x = x;
        }
      }
    }
  }
}

// The blocks' boxes, which the arrows keep out of.
std::vector<LabelBox> boxes_of(const std::vector<Block>& blocks) {
  std::vector<LabelBox> out;
  for (const Block& block : blocks) {
    out.push_back({block.centre.x - block.half_width, block.centre.y - block.half_height,
                   block.centre.x + block.half_width, block.centre.y + block.half_height});
  }
  return out;
}

// The most runs of `runs` (each an extent [from, to]) that lie side by side at one place.
std::size_t most_side_by_side(std::vector<std::pair<double, double>> runs) {
  std::vector<std::pair<double, int>> ends;
  for (const auto& [from, to] : runs) {
    ends.push_back({from, 1});
    ends.push_back({to, -1});
  }
  std::sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  std::size_t most = 0;
  long now = 0;
  for (const auto& [at, step] : ends) {
    now += step;
    most = std::max(most, static_cast<std::size_t>(std::max(now, 0L)));
  }
  return most;
}

constexpr std::string_view kMarkers =
    "<marker orient=\"auto\" markerHeight=\"12\" markerWidth=\"12\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5\" refX=\"6\" viewBox=\"0 0 10 10\" class=\"marker block\" id=\"my-svg_block-pointEnd\">"
    "<path style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" class=\"arrowMarkerPath\" "
    "d=\"M 0 0 L 10 5 L 0 10 z\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"12\" markerWidth=\"12\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5\" refX=\"4.5\" viewBox=\"0 0 10 10\" class=\"marker block\" "
    "id=\"my-svg_block-pointStart\"><path style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" "
    "class=\"arrowMarkerPath\" d=\"M 0 5 L 10 10 L 10 0 z\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5\" refX=\"11\" viewBox=\"0 0 10 10\" class=\"marker block\" "
    "id=\"my-svg_block-circleEnd\"><circle style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" "
    "class=\"arrowMarkerPath\" r=\"5\" cy=\"5\" cx=\"5\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5\" refX=\"-1\" viewBox=\"0 0 10 10\" class=\"marker block\" "
    "id=\"my-svg_block-circleStart\"><circle style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" "
    "class=\"arrowMarkerPath\" r=\"5\" cy=\"5\" cx=\"5\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5.2\" refX=\"12\" viewBox=\"0 0 11 11\" class=\"marker cross block\" "
    "id=\"my-svg_block-crossEnd\"><path style=\"stroke-width: 2; stroke-dasharray: 1, 0;\" "
    "class=\"arrowMarkerPath\" d=\"M 1,1 l 9,9 M 10,1 l -9,9\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5.2\" refX=\"-1\" viewBox=\"0 0 11 11\" class=\"marker cross block\" "
    "id=\"my-svg_block-crossStart\"><path style=\"stroke-width: 2; stroke-dasharray: 1, 0;\" "
    "class=\"arrowMarkerPath\" d=\"M 1,1 l 9,9 M 10,1 l -9,9\"/></marker>";

std::string stylesheet(std::string_view t, std::string_view l, std::string_view p, std::string_view b) {
  constexpr std::string_view font = "\"trebuchet ms\",verdana,arial,sans-serif";
  std::string out;
  auto put = std::back_inserter(out);
  fmt::format_to(put, "#my-svg{{font-family:{};font-size:16px;fill:{};}}", font, t);
  out += "@keyframes edge-animation-frame{from{stroke-dashoffset:0;}}@keyframes dash{to{stroke-dashoffset:0;}}";
  out += "#my-svg .edge-animation-slow{stroke-dasharray:9,5!important;stroke-dashoffset:900;animation:dash 50s linear infinite;stroke-linecap:round;}";
  out += "#my-svg .edge-animation-fast{stroke-dasharray:9,5!important;stroke-dashoffset:900;animation:dash 20s linear infinite;stroke-linecap:round;}";
  out += "#my-svg .error-icon{fill:#552222;}#my-svg .error-text{fill:#552222;stroke:#552222;}";
  out += "#my-svg .edge-thickness-normal{stroke-width:1px;}#my-svg .edge-thickness-thick{stroke-width:3.5px;}#my-svg .edge-pattern-solid{stroke-dasharray:0;}#my-svg .edge-thickness-invisible{stroke-width:0;fill:none;}#my-svg .edge-pattern-dashed{stroke-dasharray:3;}#my-svg .edge-pattern-dotted{stroke-dasharray:2;}";
  fmt::format_to(put, "#my-svg .marker{{fill:{0};stroke:{0};}}#my-svg .marker.cross{{stroke:{0};}}", l);
  fmt::format_to(put, "#my-svg svg{{font-family:{};font-size:16px;}}#my-svg p{{margin:0;}}", font);
  fmt::format_to(put,
                 "#my-svg .label{{font-family:{0};color:{1};}}#my-svg .cluster-label text{{fill:{1};}}"
                 "#my-svg .cluster-label span,#my-svg p{{color:{1};}}#my-svg .label text,#my-svg span,"
                 "#my-svg p{{fill:{1};color:{1};}}",
                 font, t);
  fmt::format_to(put,
                 "#my-svg .node rect,#my-svg .node circle,#my-svg .node ellipse,#my-svg .node polygon,"
                 "#my-svg .node path{{fill:{};stroke:{};stroke-width:1px;}}",
                 p, b);
  out += "#my-svg .flowchart-label text{text-anchor:middle;}#my-svg .node .label{text-align:center;}#my-svg .node.clickable{cursor:pointer;}";
  fmt::format_to(put,
                 "#my-svg .arrowheadPath{{fill:{0};}}#my-svg .edgePath .path{{stroke:{0};stroke-width:2.0px;}}"
                 "#my-svg .flowchart-link{{stroke:{0};fill:none;}}",
                 l);
  out += "#my-svg .edgeLabel{background-color:rgba(232,232,232, 0.8);text-align:center;}#my-svg .edgeLabel rect{opacity:0.5;background-color:rgba(232,232,232, 0.8);fill:rgba(232,232,232, 0.8);}#my-svg .labelBkg{background-color:rgba(232, 232, 232, 0.5);}";
  out += "#my-svg .node .cluster{fill:rgba(255, 255, 222, 0.5);stroke:rgba(170, 170, 51, 0.2);box-shadow:rgba(50, 50, 93, 0.25) 0px 13px 27px -5px,rgba(0, 0, 0, 0.3) 0px 8px 16px -8px;stroke-width:1px;}";
  fmt::format_to(put, "#my-svg .cluster text{{fill:{0};}}#my-svg .cluster span,#my-svg p{{color:{0};}}", t);
  fmt::format_to(put,
                 "#my-svg div.mermaidTooltip{{position:absolute;text-align:center;max-width:200px;"
                 "padding:2px;font-family:{};font-size:12px;background:hsl(80, 100%, 96.2745098039%);"
                 "border:1px solid #aaaa33;border-radius:2px;pointer-events:none;z-index:100;}}",
                 font);
  fmt::format_to(put,
                 "#my-svg .flowchartTitleText{{text-anchor:middle;font-size:18px;fill:{};}}"
                 "#my-svg :root{{--mermaid-font-family:{};}}",
                 t, font);
  return out;
}

}  // namespace

std::pair<std::string, std::string> parse_block_node(std::string_view text, std::size_t line) {
  text = trim(text);
  if (text.empty()) throw MermaidError::parse(line, "Empty node").error();
  const std::size_t bracket = text.find('[');
  if (bracket == std::string_view::npos) return {std::string(text), std::string(text)};
  std::string_view id = trim(text.substr(0, bracket));
  std::string_view label = trim(text.substr(bracket + 1));
  if (!label.empty() && label.back() == ']') label.remove_suffix(1);
  label = trim(label);
  // The inner marks of a shape written inside the brackets ("[(...)]", "[[...]]", "[/.../]",
  // "[\...\]") are the shape's, not the label's: every block is drawn as a box. A label that
  // holds such a mark inside too, as "(a) or (b)", is kept whole.
  if (label.size() >= 2) {
    const char open = label.front(), close = label.back();
    const bool paired = (open == '(' && close == ')') || (open == '[' && close == ']') ||
                        ((open == '/' || open == '\\') && (close == '/' || close == '\\'));
    const std::string_view inner = label.substr(1, label.size() - 2);
    if (paired && inner.find(open) == std::string_view::npos && inner.find(close) == std::string_view::npos) {
      label = trim(inner);
    }
  }
  if (label.size() >= 2 && (label.front() == '"' || label.front() == '\'') &&
      label.back() == label.front()) {
    label = label.substr(1, label.size() - 2);
  }
  if (id.empty()) {
    throw MermaidError::parse(line, fmt::format("Missing node id in '{}'", text)).error();
  }
  return {std::string(id), std::string(label)};
}

std::vector<std::string_view> split_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) {
      if (text[i] != '[') {
        ++i;
        continue;
      }
      // A label runs to its "]"; a quoted one to the "]" after its closing quote.
      ++i;
      while (i < text.size() && blank(text[i])) ++i;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        const std::size_t close = text.find(text[i], i + 1);
        i = close == std::string_view::npos ? text.size() : close + 1;
      }
      const std::size_t close = text.find(']', i);
      i = close == std::string_view::npos ? text.size() : close + 1;
    }
    if (i > start) blocks.push_back(text.substr(start, i - start));
  }
  return blocks;
}

namespace {

// "space" or "space:n": room left in the grid, which is not drawn and leaves no gap.
bool is_space(std::string_view token) { return token == "space" || token.starts_with("space:"); }

// A block's column span, "id:n" or "id[label]:n", taken off its text: 1 when it has none.
std::int32_t take_span(std::string_view& block) {
  const std::size_t colon = block.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == block.size() ||
      block.find(']', colon) != std::string_view::npos) {
    return 1;
  }
  const std::optional<std::int32_t> span = parse_int32(block.substr(colon + 1));
  if (!span || *span < 1) return 1;
  block = block.substr(0, colon);
  return *span;
}

}  // namespace

BlockDiagram parse_block_beta(std::string_view text) {
  BlockDiagram diagram;
  bool declared = false;
  const std::vector<std::string_view> lines = text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t number = i + 1;
    std::string_view line = trim(lines[i]);
    if (line.empty() || is_comment(line)) continue;
    if (!declared) {
      expect_declaration({number, lines[i], line}, "block-beta");
      declared = true;
      continue;
    }
    if (line == "end" || line == "space") continue;
    if (line.starts_with("columns")) {
      std::string_view value = trim(line.substr(7));
      if (value == "auto") {
        diagram.columns = -1;
      } else if (std::optional<std::int32_t> count = parse_int32(value)) {
        diagram.columns = *count;
      }
      continue;
    }
    bool skipped = false;
    for (std::string_view prefix : {"block:", "block ", "style ", "classDef ", "class ", "linkStyle "}) {
      if (line.starts_with(prefix)) skipped = true;
    }
    if (skipped) continue;
    std::size_t arrow = line.find("-->");
    if (is_space(line) && arrow != std::string_view::npos) continue;
    if (arrow != std::string_view::npos) {
      auto left = parse_block_node(trim(line.substr(0, arrow)), number);
      auto right = parse_block_node(trim(line.substr(arrow + 3)), number);
      std::pair<std::string, std::string> edge{left.first, right.first};
      register_block(diagram, std::move(left));
      register_block(diagram, std::move(right));
      diagram.edges.push_back(std::move(edge));
      continue;
    }
    // Several blocks may share a line, each read on its own; a space among them is no block.
    for (std::string_view block : split_blocks(line)) {
      if (is_space(block)) continue;
      const std::int32_t span = take_span(block);
      try {
        std::pair<std::string, std::string> read = parse_block_node(block, number);
        if (span > 1) diagram.spans[read.first] = span;
        register_block(diagram, std::move(read));
      } catch (const Error&) {
        // A block that cannot be read is passed over.
      }
    }
  }
  if (!declared) throw MermaidError::parse(1, "Expected 'block-beta' declaration").error();
  return diagram;
}

std::string fmt_num(double value) {
  const double rounded = std::round(value * 1000) / 1000;
  if (std::abs(rounded - std::round(rounded)) < 1e-9) return format_fixed(rounded, 0);
  std::string text = format_fixed(rounded, 3);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string render_block_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  const BlockDiagram diagram = parse_block_beta(text);
  const std::string background = theme.background == "#ffffff" ? "white" : theme.background;
  const std::string text_colour = theme.text_color == "#333333" ? "#333" : theme.text_color;

  // Every column gets the width of the widest block (a block over n columns shares its width
  // with the n - 1 gaps between them), every block the same height.
  double w = 0;
  double h = 0;
  auto span_of = [&](const std::string& id) -> std::int64_t {
    auto it = diagram.spans.find(id);
    const std::int64_t span = it == diagram.spans.end() ? 1 : it->second;
    return diagram.columns > 0 ? std::min<std::int64_t>(span, diagram.columns) : span;
  };
  for (const std::string& id : diagram.order) {
    const std::string& label = diagram.labels.at(id);
    const double text = label.empty() ? 8.0 : display_width_units(label) * 10.97 + 8;
    const double span = static_cast<double>(span_of(id));
    w = std::max(w, (text - 8 * (span - 1)) / span);
    h = std::max(h, 27.0);
  }

  // Rows of `columns` columns (one row when the count is not positive); a block that does not
  // fit in what is left of a row starts the next.
  const std::int64_t c = diagram.columns;
  std::vector<std::int64_t> row_of;
  std::vector<std::int64_t> column_of;
  std::int64_t row = 0;
  std::int64_t column = 0;
  for (const std::string& id : diagram.order) {
    const std::int64_t span = span_of(id);
    if (c > 0 && column > 0 && column + span > c) {
      ++row;
      column = 0;
    }
    row_of.push_back(row);
    column_of.push_back(column);
    column += span;
  }
  const std::int64_t rows = diagram.order.empty() ? 1 : row_of.back() + 1;

  // The arrows; repeated ones between the same two blocks (either way) lie side by side.
  std::map<std::pair<std::string, std::string>, int> between;
  for (const auto& [from, to] : diagram.edges) ++between[std::minmax(from, to)];
  std::vector<ArrowCall> calls;
  {
    std::map<std::pair<std::string, std::string>, int> drawn;
    for (const auto& [from, to] : diagram.edges) {
      const auto pair = std::minmax(from, to);
      const int count = between[pair];
      const int k = drawn[pair]++;
      calls.push_back({(static_cast<double>(k) - static_cast<double>(count - 1) / 2) * kArrowSpacing, count,
                       from != pair.first});
    }
  }

  // Rows and columns kRowGap apart, the rows centred on y = 0, except that a gap between two rows
  // through which an arrow turns into a block grows to hold its lane, and a gap between two rows
  // or two columns that several arrows run along side by side grows to hold them kLineSpacing
  // apart; the routes are found again after the blocks move, until no gap needs to grow.
  std::vector<double> gap_extra(static_cast<std::size_t>(std::max<std::int64_t>(rows - 1, 0)), 0.0);
  std::int64_t columns_used = 1;
  for (std::size_t i = 0; i < diagram.order.size(); ++i) {
    columns_used = std::max(columns_used, column_of[i] + span_of(diagram.order[i]));
  }
  std::vector<double> column_extra(static_cast<std::size_t>(columns_used - 1), 0.0);
  std::vector<Block> blocks;
  std::vector<std::vector<XY>> routes;
  std::optional<std::vector<std::vector<XY>>> separated;  // the routes moved apart, once settled
  for (int round = 0, settled = 0; !settled && round < kGrowthRounds; ++round) {
    double total_extra = 0;
    for (double extra : gap_extra) total_extra += extra;
    std::vector<double> shift(static_cast<std::size_t>(rows), -total_extra / 2);
    for (std::size_t r = 1; r < shift.size(); ++r) shift[r] = shift[r - 1] + gap_extra[r - 1];
    // Where each column starts: after the columns and gaps before it, and how much the gaps
    // before it have grown.
    std::vector<double> grown(static_cast<std::size_t>(columns_used) + 1, 0.0);
    for (std::size_t j = 1; j < grown.size(); ++j) {
      grown[j] = grown[j - 1] + (j - 1 < column_extra.size() ? column_extra[j - 1] : 0.0);
    }
    std::vector<double> column_left(grown.size());
    for (std::size_t j = 0; j < grown.size(); ++j) {
      column_left[j] = static_cast<double>(j) * (w + kRowGap) + (grown[j] > 0 ? grown[j] : 0.0);
    }
    blocks.clear();
    for (std::size_t i = 0; i < diagram.order.size(); ++i) {
      const std::size_t first = static_cast<std::size_t>(column_of[i]);
      const double span = static_cast<double>(span_of(diagram.order[i]));
      const std::size_t last = first + static_cast<std::size_t>(span) - 1;
      const double left = column_left[first];
      double width = span * w + (span - 1) * kRowGap;
      if (grown[last] > grown[first]) width += grown[last] - grown[first];
      double y = h / 2 + (h + kRowGap) * static_cast<double>(row_of[i]) -
                 ((h + kRowGap) * static_cast<double>(rows) + kRowGap) / 2 + kRowGap;
      if (total_extra > 0) y += shift[static_cast<std::size_t>(row_of[i])];
      blocks.push_back(Block{{left + width / 2, y}, width / 2, h / 2, row_of[i]});
    }
    // The lanes down the grid: the middle of each gap between two columns, and a lane past
    // either side.
    std::vector<double> channels{-kRowGap / 2};
    for (std::size_t j = 1; j < column_left.size(); ++j) channels.push_back((column_left[j - 1] + w + column_left[j]) / 2);
    std::map<std::string, const Block*> by_id;
    for (std::size_t i = 0; i < diagram.order.size(); ++i) by_id.emplace(diagram.order[i], &blocks[i]);
    routes.clear();
    std::vector<double> gap_needs(gap_extra.size(), 0.0);
    for (std::size_t k = 0; k < diagram.edges.size(); ++k) {
      const auto& [from, to] = diagram.edges[k];
      std::optional<std::pair<std::int64_t, double>> entry;
      routes.push_back(arrow_route(*by_id.at(from), *by_id.at(to), blocks, calls[k], rows, channels, entry));
      if (entry) gap_needs[static_cast<std::size_t>(entry->first)] =
                     std::max(gap_needs[static_cast<std::size_t>(entry->first)], entry->second);
    }
    spread_ends(routes, diagram.edges, by_id, blocks);
    // How many runs lie side by side in each gap between rows and between columns.
    std::vector<double> row_bottom(static_cast<std::size_t>(rows), -std::numeric_limits<double>::infinity());
    std::vector<double> row_top(static_cast<std::size_t>(rows), std::numeric_limits<double>::infinity());
    for (const Block& block : blocks) {
      const std::size_t r = static_cast<std::size_t>(block.row);
      row_top[r] = std::min(row_top[r], block.centre.y - block.half_height);
      row_bottom[r] = std::max(row_bottom[r], block.centre.y + block.half_height);
    }
    std::vector<std::vector<std::pair<double, double>>> across(gap_extra.size()), down(column_extra.size());
    for (const std::vector<XY>& route : routes) {
      for (std::size_t q = 0; q + 1 < route.size(); ++q) {
        const XY a = route[q], b = route[q + 1];
        if (std::abs(a.y - b.y) < 1e-9) {
          for (std::size_t g = 0; g < across.size(); ++g) {
            if (a.y > row_bottom[g] && a.y < row_top[g + 1]) across[g].push_back(std::minmax(a.x, b.x));
          }
        } else if (std::abs(a.x - b.x) < 1e-9) {
          for (std::size_t j = 0; j < down.size(); ++j) {
            if (a.x > column_left[j] + w && a.x < column_left[j + 1]) down[j].push_back(std::minmax(a.y, b.y));
          }
        }
      }
    }
    settled = 1;
    for (std::size_t g = 0; g < gap_extra.size(); ++g) {
      const std::size_t side_by_side = most_side_by_side(across[g]);
      double need = gap_needs[g];
      if (side_by_side > 1) {
        need = gap_needs[g] > 0 ? gap_needs[g] + static_cast<double>(side_by_side - 1) * kLineSpacing
                                : static_cast<double>(side_by_side + 1) * kLineSpacing;
      }
      if (kRowGap + gap_extra[g] < need - 1e-9) {
        gap_extra[g] = need - kRowGap;
        settled = 0;
      }
    }
    for (std::size_t j = 0; j < column_extra.size(); ++j) {
      const std::size_t side_by_side = most_side_by_side(down[j]);
      const double need = side_by_side > 1 ? static_cast<double>(side_by_side + 1) * kLineSpacing : 0;
      if (kRowGap + column_extra[j] < need - 1e-9) {
        column_extra[j] = need - kRowGap;
        settled = 0;
      }
    }
    // Once no gap grows for the arrows counted side by side, arrows that stay on one track when
    // moved apart (their turns, the blocks and the other arrows leaving them no room) widen the
    // gap they run along.
    if (settled) {
      std::vector<bool> row_gap_crowded(gap_extra.size(), false), column_gap_crowded(column_extra.size(), false);
      separated = routes;
      std::vector<structural::SeparableLine> lines;
      for (std::vector<XY>& route : *separated) lines.push_back({&route, kArrowPull, kEntry, std::nullopt});
      structural::separate_lines(lines, boxes_of(blocks), kLineSpacing);
      const std::vector<std::vector<XY>>& moved = *separated;
      for (std::size_t i = 0; i < moved.size(); ++i) {
        for (std::size_t o = i + 1; o < moved.size(); ++o) {
          for (std::size_t q = 0; q + 1 < moved[i].size(); ++q) {
            for (std::size_t r = 0; r + 1 < moved[o].size(); ++r) {
              const XY a = moved[i][q], b = moved[i][q + 1], c = moved[o][r], d = moved[o][r + 1];
              const bool level = std::abs(a.y - b.y) < 1e-9 && std::abs(c.y - d.y) < 1e-9 && std::abs(a.y - c.y) < 1;
              const bool upright = std::abs(a.x - b.x) < 1e-9 && std::abs(c.x - d.x) < 1e-9 && std::abs(a.x - c.x) < 1;
              if (!level && !upright) continue;
              const auto [p0, p1] = level ? std::minmax(a.x, b.x) : std::minmax(a.y, b.y);
              const auto [q0, q1] = level ? std::minmax(c.x, d.x) : std::minmax(c.y, d.y);
              if (std::min(p1, q1) - std::max(p0, q0) <= 1) continue;
              for (std::size_t g = 0; level && g < row_gap_crowded.size(); ++g) {
                if (a.y > row_bottom[g] && a.y < row_top[g + 1]) row_gap_crowded[g] = true;
              }
              for (std::size_t j = 0; upright && j < column_gap_crowded.size(); ++j) {
                if (a.x > column_left[j] + w && a.x < column_left[j + 1]) column_gap_crowded[j] = true;
              }
            }
          }
        }
      }
      for (std::size_t g = 0; g < gap_extra.size(); ++g) {
        if (row_gap_crowded[g]) gap_extra[g] += 2 * kLineSpacing, settled = 0;
      }
      for (std::size_t j = 0; j < column_extra.size(); ++j) {
        if (column_gap_crowded[j]) column_extra[j] += 2 * kLineSpacing, settled = 0;
      }
      if (!settled) separated.reset();
    }
  }
  // Arrows that run along one another in a gap move apart onto tracks of their own; then each
  // end is pulled back for its head.
  if (separated) {
    routes = std::move(*separated);
  } else {
    std::vector<structural::SeparableLine> lines;
    for (std::vector<XY>& route : routes) lines.push_back({&route, kArrowPull, kEntry, std::nullopt});
    structural::separate_lines(lines, boxes_of(blocks), kLineSpacing);
  }
  for (std::vector<XY>& route : routes) pull_back_end(route);

  Bounds bounds;
  for (const Block& block : blocks) bounds.add_box(block.centre.x, block.centre.y, block.half_width * 2, h);
  for (const std::vector<XY>& route : routes) {
    for (const XY& p : route) bounds.add(p.x, p.y);
  }
  if (bounds.empty()) bounds.add(0, 0);  // no blocks: a small box around the origin
  const double view_x = bounds.min_x - 5;
  const double view_y = bounds.min_y - 5;
  const double view_w = bounds.max_x - bounds.min_x + 10;
  const double view_h = bounds.max_y - bounds.min_y + 10;

  std::string out;
  auto put = std::back_inserter(out);
  fmt::format_to(put,
                 "<svg aria-roledescription=\"block\" role=\"graphics-document document\" "
                 "viewBox=\"{} {} {} {}\" style=\"max-width: {}px; background-color: {};\" "
                 "xmlns:xlink=\"{}\" xmlns=\"{}\" width=\"100%\" id=\"my-svg\">",
                 num(view_x), num(view_y), num(view_w), num(view_h), num(view_w), background,
                 kXlinkNamespace, kSvgNamespace);
  out += "<style>";
  out += stylesheet(text_colour, theme.line_color, theme.primary_color, theme.primary_border_color);
  out += "</style><g/>";
  out += kMarkers;
  out += "<g class=\"block\">";
  for (std::size_t i = 0; i < diagram.order.size(); ++i) {
    const std::string& id = diagram.order[i];
    const Block& block = blocks[i];
    fmt::format_to(put,
                   "<g class=\"node default default flowchart-label\" id=\"{}\" transform=\"translate({}, {})\">"
                   "<rect class=\"basic label-container\" style=\"\" rx=\"0\" ry=\"0\" x=\"{}\" y=\"{}\" "
                   "width=\"{}\" height=\"{}\"/><g class=\"label\" style=\"\"><text text-anchor=\"middle\" "
                   "dominant-baseline=\"central\" class=\"nodeLabel\" dy=\"0\">{}</text></g></g>",
                   escape_xml_named(id), num(block.centre.x), num(block.centre.y), num(-block.half_width),
                   num(-h / 2), num(block.half_width * 2), num(h), escape_xml_named(diagram.labels.at(id)));
  }
  for (std::size_t k = 0; k < diagram.edges.size(); ++k) {
    const auto& [from, to] = diagram.edges[k];
    std::string d;
    for (std::size_t i = 0; i < routes[k].size(); ++i) {
      d += fmt::format("{}{},{}", i == 0 ? 'M' : 'L', fmt_num(routes[k][i].x), fmt_num(routes[k][i].y));
    }
    fmt::format_to(put,
                   "<path marker-end=\"url(#my-svg_block-pointEnd)\" class=\"edge-thickness-normal "
                   "edge-pattern-solid flowchart-link LS-{} LE-{}\" id=\"{}-{}-{}\" d=\"{}\"/>",
                   escape_xml_named(lower_case(from) + "1"), escape_xml_named(lower_case(to) + "1"),
                   k + 1, escape_xml_named(from), escape_xml_named(to), d);
  }
  out += "</g></svg>";
  return out;
}

}  // namespace orvex::diagram::block_diagram

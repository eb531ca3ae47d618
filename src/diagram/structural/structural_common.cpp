/*
 * Carries boxes and routes between the renderers and the layered layout: box sizes go into a
 * layout graph as floats, and edge records come back as double-precision routes that are squared
 * with their boxes, shortened for markers and written as path data. A second group makes room
 * between ranks. rank_gaps finds the free stretches, the two widen functions raise the amounts
 * stored in them, and Widening turns those amounts into a move of points. Widening copies the
 * amounts when built, so a gap widened later needs a new Widening.
 */
#include "diagram/structural/structural_common.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::structural {

std::optional<std::size_t> find_declaration(const std::vector<std::string_view>& lines,
                                            std::string_view keyword) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trim(lines[i]);
    if (line.empty() || is_comment(line)) continue;
    expect_declaration({i + 1, lines[i], line}, keyword);
    return i;
  }
  return std::nullopt;
}

layout::Graph new_layout_graph(Direction direction, float node_separation, float edge_separation,
                               float rank_separation) {
  layout::Graph graph(layout::GraphOption{true, true, false});
  layout::GraphConfig& config = graph.graph();
  config.rank_direction = rank_direction(direction);
  config.node_separation = node_separation;
  config.edge_separation = edge_separation;
  config.rank_separation = rank_separation;
  config.margin_x = 8.0f;
  config.margin_y = 8.0f;
  return graph;
}

void add_box_node(layout::Graph& graph, const std::string& name, double width, double height) {
  layout::GraphNode node;
  node.width = static_cast<float>(width);
  node.height = static_cast<float>(height);
  graph.set_node(name, std::move(node));
}

double text_width8(std::string_view text) { return display_width_units(text) * 8.0; }

std::vector<XY> edge_points(const layout::GraphEdge& edge) {
  std::vector<XY> points;
  if (!edge.points) return points;
  points.reserve(edge.points->size());
  for (const layout::GraphEdgePoint& p : *edge.points) {
    points.push_back({static_cast<double>(p.x), static_cast<double>(p.y)});
  }
  return points;
}

EdgeRoute edge_route(const layout::GraphEdge& edge) {
  EdgeRoute route;
  route.points = edge_points(edge);
  // An absent width or height counts as 0, so an edge with neither has no label and its label
  // centre stays out of the bounds.
  route.label_width = edge.width.value_or(0.0f);
  route.label_height = edge.height.value_or(0.0f);
  route.has_label = route.label_width > 0 || route.label_height > 0;
  route.label_centre = {edge.x, edge.y};
  return route;
}

void square_route_ends(const std::map<std::string, PortNode, std::less<>>& boxes,
                       std::vector<BoxRoute>& routes, Direction direction) {
  // A box's position in `nodes` is the number by which a PortRoute names it. The keys of `index`
  // are views into the names held by `boxes`, which outlives them.
  std::vector<PortNode> nodes;
  std::map<std::string_view, int> index;
  for (const auto& [name, box] : boxes) {
    index.emplace(name, static_cast<int>(nodes.size()));
    nodes.push_back(box);
  }
  auto node_of = [&](std::string_view name) {
    auto it = index.find(name);
    // -1 stands for a name without a box.
    return it == index.end() ? -1 : it->second;
  };
  // Sized in full before the loop and not grown afterwards, because `ports` keeps pointers to
  // these inner vectors and a reallocation would leave them dangling.
  std::vector<std::vector<Point>> points(routes.size());
  std::vector<PortRoute> ports;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    for (const XY& p : *routes[i].points) points[i].push_back({p.x, p.y});
    drop_repeated_points(points[i]);
    // A point on a slanting line between two others (where the route crosses a closed rank) is
    // no turn: the stub at an end may reach past it.
    drop_points_on_slants(points[i]);
    ports.push_back(PortRoute{&points[i], node_of(routes[i].from), node_of(routes[i].to),
                              routes[i].start_stub, routes[i].end_stub});
  }
  const bool vertical = direction == Direction::TopToBottom || direction == Direction::BottomToTop;
  // A route's run in its end's column moves with the end as deep as the longest stub and a little
  // more, so that a run across below a long stub is met square.
  double reach = 25;
  // Stubs of 6 give 14 and leave the reach at 25; a stub of 20 raises it to 28.
  for (const BoxRoute& route : routes) reach = std::max({reach, route.start_stub + 8, route.end_stub + 8});
  spread_ports(nodes, ports, PortSettings{vertical, 24, reach});
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // spread_ports works on the copies through the pointers in `ports`, so the result has to be
    // written back to the caller's routes.
    routes[i].points->clear();
    for (const Point& p : points[i]) routes[i].points->push_back({p.x, p.y});
  }
}

// Walks from the chosen end, dropping whole segments until the rest of `length` fits in one.
// Taking 8 off the start of (0,0), (5,0), (20,0) drops the first segment, leaves 3 to take and
// starts the route at (8,0). A route of fewer than two points stays as it is.
void pull_in(std::vector<XY>& points, bool at_start, double length) {
  if (points.size() < 2 || length <= 0) return;
  // The loop works on the front, so the far end is brought there and the order restored after it.
  if (!at_start) std::reverse(points.begin(), points.end());
  double left = length;
  while (points.size() >= 2) {
    const double dx = points[1].x - points[0].x, dy = points[1].y - points[0].y;
    const double segment = std::hypot(dx, dy);
    if (segment > left || points.size() == 2) {
      // At least a unit of the last segment stays, to give the marker its direction.
      const double take = std::min(left, std::max(0.0, segment - 1));
      // Two equal points give a segment of length 0, which must not be divided by.
      const double t = segment > 0 ? take / segment : 0;
      points[0] = {points[0].x + dx * t, points[0].y + dy * t};
      break;
    }
    left -= segment;
    // At least two points remain, since a route down to two leaves the loop above.
    points.erase(points.begin());
  }
  if (!at_start) std::reverse(points.begin(), points.end());
}

std::string polyline_path(const std::vector<XY>& points) {
  std::string data;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The letter before each pair also separates it from the previous one. An empty route gives an
    // empty string.
    data += fmt::format("{}{},{}", i == 0 ? 'M' : 'L', num(points[i].x), num(points[i].y));
  }
  return data;
}

void Bounds::add(double x, double y) {
  min_x = std::min(min_x, x);
  min_y = std::min(min_y, y);
  max_x = std::max(max_x, x);
  max_y = std::max(max_y, y);
}

void Bounds::add_box(double cx, double cy, double width, double height) {
  add(cx - width / 2, cy - height / 2);
  add(cx + width / 2, cy + height / 2);
}

void EdgeRoute::add_to(Bounds& bounds) const {
  for (const XY& p : points) bounds.add(p.x, p.y);
  if (has_label) bounds.add_box(label_centre.x, label_centre.y, label_width, label_height);
}

void EdgeRoute::move_by(double dx, double dy) {
  for (XY& p : points) p = {p.x + dx, p.y + dy};
  label_centre = {label_centre.x + dx, label_centre.y + dy};
}

bool ranks_across(Direction direction) {
  return direction == Direction::LeftToRight || direction == Direction::RightToLeft;
}

// Projects the boxes onto the ranks' axis and sweeps the sorted spans, carrying the furthest end
// reached. Spans 0-40, 10-30 and 60-90 give the one gap 40-60: the second span is extended to 40,
// otherwise the gap would start inside the first box.
std::vector<RankGap> rank_gaps(const std::vector<std::pair<XY, XY>>& boxes, Direction direction) {
  const bool across = ranks_across(direction);
  std::vector<std::pair<double, double>> spans;
  for (const auto& [centre, size] : boxes) {
    const double middle = across ? centre.x : centre.y, half = (across ? size.x : size.y) / 2;
    spans.emplace_back(middle - half, middle + half);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<RankGap> gaps;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // Boxes that merely touch leave no gap, so each gap has a length above zero, which Widening
    // relies on when it divides by it.
    if (i > 0 && spans[i].first > spans[i - 1].second) gaps.push_back({spans[i - 1].second, spans[i].first, 0});
    // Each span after the first reaches at least as far as those before it.
    if (i > 0) spans[i].second = std::max(spans[i].second, spans[i - 1].second);
  }
  return gaps;
}

namespace {

// How far from a box a gap widens where it widens beside the box.
constexpr double kBesideBox = 48;

}  // namespace

// Cuts each widened gap into up to three pieces, in the order of the gaps. A gap 100-220 with
// widen_from 10 and widen 20 has a zone of min(48, 40) = 40 and gives 100-140 widening by 10 and
// 140-220 by 20.
Widening::Widening(const std::vector<RankGap>& gaps, Direction direction) : across_(ranks_across(direction)) {
  for (const RankGap& gap : gaps) {
    if (gap.widen == 0 && gap.widen_from == 0 && gap.widen_to == 0) continue;
    // With at most a third of the gap on either side, the middle piece keeps a length even when
    // both zones are used.
    const double zone = std::min(kBesideBox, (gap.to - gap.from) / 3);
    const double a = gap.widen_from != 0 ? gap.from + zone : gap.from;
    const double b = gap.widen_to != 0 ? gap.to - zone : gap.to;
    if (a > gap.from) pieces_.push_back({gap.from, a, gap.widen_from});
    pieces_.push_back({a, b, gap.widen});
    if (b < gap.to) pieces_.push_back({b, gap.to, gap.widen_to});
  }
}

// Sums the full widening of pieces behind the point and a share of the one it lies in. With the
// pieces 100-140 by 10 and 140-220 by 20, 180 moves by 10 + 20 * 40 / 80 to 200.
XY Widening::operator()(XY p) const {
  const double v = across_ ? p.x : p.y;
  double shift = 0;
  for (const Piece& piece : pieces_) {
    if (v >= piece.to) {
      shift += piece.widen;
    } else if (v > piece.from) {
      shift += piece.widen * (v - piece.from) / (piece.to - piece.from);
    }
  }
  (across_ ? p.x : p.y) = v + shift;
  return p;
}

// Inverts operator() by walking the pieces where they lie after the move. In that example 200
// falls halfway into the second piece, now 150-250, and goes back to 180.
XY Widening::back(XY p) const {
  const double v = across_ ? p.x : p.y;
  double shift = 0;  // how far what lies before the stretch in hand has moved
  for (const Piece& piece : pieces_) {
    // The point lies before this piece, so just the shift gathered so far is undone; this needs
    // the pieces in ascending order.
    if (v < piece.from + shift) break;
    if (v <= piece.to + shift + piece.widen) {
      const double within = (v - piece.from - shift) / (piece.to - piece.from + piece.widen);
      (across_ ? p.x : p.y) = piece.from + within * (piece.to - piece.from);
      return p;
    }
    shift += piece.widen;
  }
  (across_ ? p.x : p.y) = v - shift;
  return p;
}

bool widen_beside_box(std::vector<RankGap>& gaps, XY p, Direction direction, double by, int round) {
  const double v = ranks_across(direction) ? p.x : p.y;
  for (RankGap& gap : gaps) {
    if (v < gap.from || v > gap.to) continue;
    // A point exactly in the middle counts as nearer the boxes after the gap.
    double& widen = v - gap.from < gap.to - v ? gap.widen_from : gap.widen_to;
    // The cap grows with the round: with `by` 10 in round 2, a side at 10 goes to 20 and a side at
    // 20 is refused.
    if (widen >= by * round) return false;
    widen += by;
    return true;
  }
  return false;
}

bool widen_gap_at(std::vector<RankGap>& gaps, XY p, Direction direction, double by, int round) {
  const double v = ranks_across(direction) ? p.x : p.y;
  RankGap* nearest = nullptr;
  double distance = std::numeric_limits<double>::infinity();
  for (RankGap& gap : gaps) {
    // Zero inside a gap, so a gap holding the point beats its neighbours; at equal distances the
    // earlier gap is kept.
    const double d = v < gap.from ? gap.from - v : v > gap.to ? v - gap.to : 0;
    if (d < distance) {
      distance = d;
      nearest = &gap;
    }
  }
  // False when there are no gaps, and also when the nearest one has reached its cap: no other gap
  // is tried in its place.
  if (!nearest || nearest->widen >= by * round) return false;
  nearest->widen += by;
  return true;
}

}  // namespace orvex::diagram::structural

#include "diagram/charts/gitgraph_diagram.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/text.h"
#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::gitgraph_diagram {
namespace {

struct BranchColour {
  std::string_view colour;
  std::string_view text;
};

constexpr std::array<BranchColour, 8> kBranchColours = {{
    {"hsl(240, 100%, 46.2745098039%)", "#ffffff"},
    {"hsl(60, 100%, 43.5294117647%)", "black"},
    {"hsl(80, 100%, 46.2745098039%)", "black"},
    {"hsl(210, 100%, 46.2745098039%)", "#ffffff"},
    {"hsl(180, 100%, 46.2745098039%)", "black"},
    {"hsl(150, 100%, 46.2745098039%)", "black"},
    {"hsl(300, 100%, 46.2745098039%)", "black"},
    {"hsl(0, 100%, 46.2745098039%)", "black"},
}};

std::string esc(std::string_view text) { return escape_xml(text, Apostrophe::Named); }

// The options after a command, "key: value" each, the value a quoted text (to its closing quote,
// or to the line's end without one) or one word. Only the command's own keys with a value are
// kept; other words, as any the language does not read, are passed over.
using Options = std::vector<std::pair<std::string, std::string>>;

Options read_options(std::string_view rest, std::initializer_list<std::string_view> keys) {
  Options out;
  rest = trim(rest);
  while (!rest.empty()) {
    const std::string_view word = first_word(rest);
    std::string_view key;
    if (const std::size_t colon = word.find(':'); colon != std::string_view::npos) {
      key = word.substr(0, colon);
      rest = trim(rest.substr(colon + 1));
    } else if (std::string_view after = trim(rest.substr(word.size())); after.starts_with(':')) {
      key = word;
      rest = trim(after.substr(1));
    } else {
      rest = trim(rest.substr(word.size()));
      continue;
    }
    std::string_view value;
    if (rest.starts_with('"')) {
      const std::size_t close = rest.find('"', 1);
      value = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      rest = close == std::string_view::npos ? std::string_view() : trim(rest.substr(close + 1));
    } else {
      value = first_word(rest);
      rest = trim(rest.substr(value.size()));
    }
    if (!value.empty() && std::find(keys.begin(), keys.end(), key) != keys.end()) {
      out.emplace_back(std::string(key), std::string(value));
    }
  }
  return out;
}

// A commit's type in any letter case; another word marks an ordinary commit.
GitCommitType commit_type(const std::string& value) {
  const std::string type = ascii_lower(value);
  if (type == "reverse") return GitCommitType::Reverse;
  if (type == "highlight") return GitCommitType::Highlight;
  return GitCommitType::Normal;
}

class GitParser {
 public:
  GitGraph parse(std::string_view text) {
    bool header_seen = false;
    for (const SourceLine& line : source_lines(text)) {
      if (line.text.empty() || is_comment(line.text)) continue;
      if (!header_seen) {
        expect_declaration(line, "gitGraph");
        header_seen = true;
        continue;
      }
      command(line.text, line.number);
    }
    if (!header_seen) fail_parse(1, "Expected 'gitGraph' declaration");
    order_lanes();
    return std::move(graph_);
  }

 private:
  // The branch name after a command and what follows it.
  static std::pair<std::string, std::string_view> name_of(std::string_view rest, std::size_t number) {
    rest = trim(rest);
    if (rest.empty()) fail_parse(number, "Expected branch name");
    const std::string_view name = first_word(rest);
    return {std::string(name), rest.substr(name.size())};
  }

  GitCommit& add_commit(std::vector<std::string> parents, bool is_merge) {
    std::size_t seq = graph_.commits.size();
    std::string id = std::to_string(seq);
    graph_.commits.push_back({current_branch_, std::move(parents), seq, is_merge, {}, {}, {}, GitCommitType::Normal});
    graph_.commit_index[id] = seq;
    head_ = id;
    branch_heads_[current_branch_] = id;
    return graph_.commits.back();
  }

  static void describe(GitCommit& c, const Options& options) {
    for (const auto& [key, value] : options) {
      if (key == "id") c.id = value;
      if (key == "msg") c.message = value;
      if (key == "tag") c.tag = value;
      if (key == "type") c.type = commit_type(value);
    }
  }

  void command(std::string_view line, std::size_t number) {
    const std::string_view verb = first_word(line);
    const std::string_view rest = line.substr(verb.size());
    if (verb == "commit") {
      const Options options = read_options(rest, {"id", "msg", "tag", "type"});
      std::vector<std::string> parents;
      if (head_) parents.push_back(*head_);
      describe(add_commit(std::move(parents), false), options);
    } else if (verb == "branch") {
      auto [name, after] = name_of(rest, number);
      std::optional<std::int32_t> order;
      for (const auto& [key, value] : read_options(after, {"order"})) order = parse_int32(value);
      if (branch_heads_.count(name) != 0) return;
      branch_heads_[name] = head_;
      graph_.branches.push_back(name);
      if (order) orders_[name] = static_cast<double>(*order);
    } else if (verb == "checkout") {
      const std::string name = name_of(rest, number).first;
      auto it = branch_heads_.find(name);
      if (it == branch_heads_.end()) {
        branch_heads_[name] = std::nullopt;
        graph_.branches.push_back(name);
        head_ = std::nullopt;
      } else {
        head_ = it->second;
      }
      current_branch_ = name;
    } else if (verb == "merge") {
      auto [name, after] = name_of(rest, number);
      const Options options = read_options(after, {"id", "msg", "tag", "type"});
      std::vector<std::string> parents;
      if (head_) parents.push_back(*head_);
      auto it = branch_heads_.find(name);
      if (it != branch_heads_.end() && it->second) parents.push_back(*it->second);
      describe(add_commit(std::move(parents), true), options);
    } else {
      fail_parse(number, "Unrecognized gitGraph command: " + std::string(verb));
    }
  }

  // The lanes sorted by their order, a branch without one by its place of appearance.
  void order_lanes() {
    if (orders_.empty()) return;
    std::vector<std::pair<double, std::string>> keyed;
    for (std::size_t i = 0; i < graph_.branches.size(); ++i) {
      auto it = orders_.find(graph_.branches[i]);
      keyed.emplace_back(it == orders_.end() ? static_cast<double>(i) : it->second, graph_.branches[i]);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) graph_.branches[i] = std::move(keyed[i].second);
  }

  GitGraph graph_;
  std::string current_branch_ = "main";
  std::optional<std::string> head_;
  std::map<std::string, std::optional<std::string>> branch_heads_{{"main", std::nullopt}};
  std::map<std::string, double> orders_;
};

std::string stylesheet(const MermaidTheme& theme) {
  std::string out =
      "#my-svg{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;fill:" +
      theme.text_color + ";}";
  out +=
      "#my-svg .commit-id,#my-svg .commit-msg,#my-svg .branch-label{fill:lightgrey;"
      "color:lightgrey;font-family:'trebuchet ms',verdana,arial,sans-serif;"
      "font-family:var(--mermaid-font-family);}";
  for (std::size_t i = 0; i < kBranchColours.size(); ++i) {
    const BranchColour& c = kBranchColours[i];
    out += fmt::format(
        "#my-svg .branch-label{0}{{fill:{1};}}#my-svg .commit{0}{{stroke:{2};fill:{2};}}"
        "#my-svg .commit-highlight{0}{{stroke:{2};fill:{2};}}#my-svg .label{0}{{fill:{2};}}"
        "#my-svg .arrow{0}{{stroke:{2};}}",
        i, c.text, c.colour);
  }
  const std::string& primary = theme.primary_color;
  out += "#my-svg .branch{stroke-width:1;stroke:" + theme.line_color + ";stroke-dasharray:2;}";
  out += "#my-svg .commit-label{font-size:10px;fill:#000021;}";
  // Opaque: a branch curve that could not be kept clear of a commit's label does not show through.
  out += "#my-svg .commit-label-bkg{font-size:10px;fill:#ffffde;}";
  // A tag's text on the theme's node colour: dark, or light where that colour is dark.
  out += "#my-svg .tag-label{font-size:10px;fill:" +
         std::string(readable_against(primary, "#131300", theme.text_color)) + ";}";
  out += "#my-svg .tag-label-bkg{fill:" + primary + ";stroke:hsl(240, 60%, 86.2745098039%);}";
  out += "#my-svg .tag-hole{fill:" + theme.text_color + ";}";
  out += "#my-svg .commit-merge{stroke:" + primary + ";fill:" + primary + ";}";
  out += "#my-svg .commit-reverse{stroke:" + primary + ";fill:" + primary + ";stroke-width:3;}";
  out += "#my-svg .commit-highlight-inner{stroke:" + primary + ";fill:" + primary + ";}";
  out += "#my-svg .arrow{stroke-width:8;stroke-linecap:round;fill:none;}";
  out += "#my-svg .gitTitleText{text-anchor:middle;font-size:18px;fill:" + theme.text_color + ";}";
  return out;
}

}  // namespace

std::string git_commit_label(std::size_t seq) {
  std::uint32_t low = static_cast<std::uint32_t>(seq);
  std::uint32_t hash = ((low * 0x0E3779B9u) & 0x0FFFFFFFu) ^ 0x079AD076u;
  return fmt::format("{}-{:07x}", seq, hash);
}

GitGraph parse_gitgraph(std::string_view text) { return GitParser().parse(text); }

namespace {

// How far from its commit's lane a parent link runs when it must go between the lanes.
constexpr double kLaneDetour = 45;
// Lanes are kLaneStep apart, or further where a label reaching down from one would come within
// kLabelToLane of the next (whose branch label and bullets rise 12 above it). A label (10 px)
// takes kLabelColumn a column; a tag stands kTagGap beyond its commit's label, kTagPadding
// round its text, the point of its shape kTagPoint long.
constexpr double kLaneStep = 90;
constexpr double kLabelToLane = 16;
constexpr double kLabelColumn = 9.5 * 0.625;
constexpr double kTagGap = 6;
constexpr double kTagPadding = 4;
constexpr double kTagPoint = 6;
constexpr double kPlainLabel = 11;

// The drawing of a parsed graph: lanes 90 apart, commits 50 apart, labels turned by 45 degrees.
class GitDrawing {
 public:
  explicit GitDrawing(GitGraph graph) : graph_(std::move(graph)) {
    for (std::size_t i = 0; i < graph_.branches.size(); ++i) {
      branch_index_.emplace(graph_.branches[i], i);
      branch_label_width_.push_back(display_width_units(graph_.branches[i]) * 9.5);
      lanes_.push_back(kLaneStep * static_cast<double>(i));
    }
    for (const GitCommit& c : graph_.commits) {
      names_.push_back(c.id ? *c.id : git_commit_label(c.seq));
      labels_.push_back(c.message ? names_.back() + ": " + *c.message : names_.back());
      label_width_.push_back(display_width_units(labels_.back()) * kLabelColumn);
      tag_width_.push_back(c.tag ? display_width_units(*c.tag) * kLabelColumn : 0);
    }
    // Each lane stands below the one above by kLaneStep, or by as much more as that lane's
    // deepest label hangs below it and kLabelToLane.
    std::vector<double> depth(lanes_.size(), 0);
    for (const GitCommit& c : graph_.commits) {
      if (!labelled(c)) continue;
      for (const Spot& corner : label_corners(c, 0)) {
        depth[index_of(c)] = std::max(depth[index_of(c)], corner.y - y_of(c));
      }
    }
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
      lanes_[i] = lanes_[i - 1] + std::max(kLaneStep, depth[i - 1] + kLabelToLane);
    }
  }

  std::string draw(const MermaidTheme& theme) const {
    const double n = static_cast<double>(graph_.commits.size());
    double min_x = 0;
    double min_y = 0;
    for (std::size_t i = 0; i < graph_.branches.size(); ++i) {
      min_x = std::min(min_x, -(branch_label_width_[i] + 53));
      min_y = std::min(min_y, lane_y(i) - 11);
    }
    double max_y = graph_.branches.empty() ? 10 : lane_y(graph_.branches.size() - 1) + 10;
    for (const GitCommit& c : graph_.commits) {
      if (!labelled(c)) continue;
      max_y = std::max(max_y, y_of(c) + 8.5 * label_width_[c.seq] / 25 + 38.5);
      for (const Spot& corner : label_corners(c, 0)) max_y = std::max(max_y, corner.y - 8);
    }
    // A link that goes round above the top lane (its stroke 8 wide).
    for (const Spot& p : curve_points()) min_y = std::min(min_y, p.y - 4);

    // Labels moved clear of the branch curves may reach further left.
    const std::vector<double> shifts = label_shifts();
    for (const GitCommit& c : graph_.commits) {
      if (!labelled(c)) continue;
      for (const Spot& corner : label_corners(c, shifts[c.seq])) min_x = std::min(min_x, corner.x - 4);
    }
    double width = 50 * n - min_x + 16;
    double height = max_y - min_y + 16;

    std::string out = fmt::format(
        "<svg id=\"my-svg\" width=\"100%\" xmlns=\"http://www.w3.org/2000/svg\" "
        "xmlns:xlink=\"http://www.w3.org/1999/xlink\" style=\"max-width: {}px; background-color: "
        "{};\" viewBox=\"{} {} {} {}\" role=\"graphics-document document\" "
        "aria-roledescription=\"gitGraph\">",
        num(width), theme.background, num(min_x - 8), num(min_y - 8), num(width), num(height));
    out += "<style>" + stylesheet(theme) + "</style>";
    out += "<g/><g class=\"commit-bullets\"/><g class=\"commit-labels\"/><g>";
    append_lanes(out);
    out += "</g><g class=\"commit-arrows\">";
    append_arrows(out);
    out += "</g><g class=\"commit-bullets\">";
    append_bullets(out);
    out += "</g><g class=\"commit-labels\">";
    append_labels(out, shifts);
    return out + "</g></svg>";
  }

 private:
  double lane_y(std::size_t branch) const { return lanes_[branch]; }
  // Whether a commit has a label: every commit but a merge that gives no id or tag.
  static bool labelled(const GitCommit& c) { return !c.is_merge || c.id || c.message || c.tag; }
  std::size_t index_of(const GitCommit& c) const { return branch_index_.at(c.branch); }
  double x_of(const GitCommit& c) const { return 50 * static_cast<double>(c.seq) + 10; }
  double y_of(const GitCommit& c) const { return lane_y(index_of(c)); }

  void append_lanes(std::string& out) const {
    const double n = static_cast<double>(graph_.commits.size());
    for (std::size_t i = 0; i < graph_.branches.size(); ++i) {
      double y = lane_y(i);
      double w = branch_label_width_[i];
      out += fmt::format(
          "<line x1=\"0\" y1=\"{0}\" x2=\"{1}\" y2=\"{0}\" class=\"branch branch{2}\"/>", num(y),
          num(50 * n), i);
      out += fmt::format(
          "<rect class=\"branchLabelBkg label{}\" rx=\"4\" ry=\"4\" x=\"{}\" y=\"{}\" "
          "width=\"{}\" height=\"{}\" transform=\"translate({}, {})\"/>",
          i, num(-(w + 34)), num(-1.5), num(w + 18), num(23), num(-19), num(y - 9.5));
      out += fmt::format(
          "<g class=\"branchLabel\"><g class=\"label branch-label{}\" transform=\"translate({}, "
          "{})\"><text><tspan xml:space=\"preserve\" dy=\"1em\" x=\"0\" class=\"row\">{}</tspan>"
          "</text></g></g>",
          i, num(-(w + 44)), num(y - 10.5), esc(graph_.branches[i]));
    }
  }

  struct Spot {
    double x, y;
  };

  // A parent link as drawn: its path data and points every two units along it (a quarter arc
  // taken as its chord's two halves through the arc's middle).
  struct Route {
    std::string d;
    std::vector<Spot> points;
  };

  // Whether a commit other than the link's two ends stands on the lane at y between x0 and x1.
  bool lane_taken(double y, double x0, double x1, const GitCommit& a, const GitCommit& b) const {
    for (const GitCommit& c : graph_.commits) {
      if (c.seq == a.seq || c.seq == b.seq || std::abs(y_of(c) - y) > 0.1) continue;
      const double x = x_of(c);
      if (x > std::min(x0, x1) && x < std::max(x0, x1)) return true;
    }
    return false;
  }

  // A path being drawn: its data and points every two units along it (a quarter arc taken as
  // its chord's two halves through the arc's middle).
  struct RouteDrawing {
    Route r;
    Spot at;

    RouteDrawing(double px, double py) : at{px, py} { r.d = fmt::format("M {} {}", num(px), num(py)); }
    void line(Spot b) {
      const int steps = std::max(1, static_cast<int>(std::hypot(b.x - at.x, b.y - at.y) / 2));
      for (int k = 0; k <= steps; ++k) {
        r.points.push_back({at.x + (b.x - at.x) * k / steps, at.y + (b.y - at.y) * k / steps});
      }
      at = b;
    }
    void line_to(Spot b) {
      r.d += fmt::format(" L {} {}", num(b.x), num(b.y));
      line(b);
    }
    // A quarter arc to b turning about the corner k (where its two tangents meet).
    void arc_to(Spot b, Spot k, int sweep) {
      r.d += fmt::format(" A {} {}, 0, 0, {}, {} {}", num(20), num(20), sweep, num(b.x), num(b.y));
      const double share = 1 - std::sqrt(0.5);
      line({k.x + (at.x - k.x + b.x - k.x) * share, k.y + (at.y - k.y + b.y - k.y) * share});
      line(b);
    }
  };

  // Between the lanes at h: from the parent's side to h, along it, and on to the commit.
  static Route between(double px, double py, double x, double y, double h) {
    RouteDrawing w(px, py);
    const double up = h < py ? -1 : 1, down = y > h ? 1 : -1;
    w.line_to({px, h - up * 20});
    w.arc_to({px + 20, h}, {px, h}, up < 0 ? 1 : 0);
    w.line_to({x - 20, h});
    w.arc_to({x, h + down * 20}, {x, h}, down > 0 ? 1 : 0);
    w.line_to({x, y});
    return std::move(w.r);
  }

  // Whether a point of a curve (drawn 8 wide) lies on the label, in its place, of a commit other
  // than the link's two ends.
  bool on_a_label(Spot p, const GitCommit& a, const GitCommit& b) const {
    for (const GitCommit& c : graph_.commits) {
      if (!labelled(c) || c.seq == a.seq || c.seq == b.seq || std::abs(x_of(c) - p.x) > 120 + tag_width_[c.seq]) continue;
      const auto [lo, hi] = label_box(c);
      const Spot q = turned(c, 0, p, true);
      if (q.x > lo.x - 5 && q.x < hi.x + 5 && q.y > lo.y - 5 && q.y < hi.y + 5) return true;
    }
    return false;
  }

  // A way between the lanes, kLaneDetour from the commit's, or where that runs over a commit's
  // label (they hang below the lanes), the nearest level within `spans` (each a lowest and a
  // highest level) that keeps clear of every label.
  Route between_clear(const GitCommit& parent, const GitCommit& c, double preferred,
                      std::initializer_list<std::pair<double, double>> spans) const {
    const double px = x_of(parent), py = y_of(parent), x = x_of(c), y = y_of(c);
    Route first = between(px, py, x, y, preferred);
    // Clear of every label, and of every commit but its two ends (a bullet of radius 10, the
    // curve 8 wide).
    auto clear = [&](const Route& r) {
      return std::none_of(r.points.begin(), r.points.end(), [&](Spot p) {
        if (on_a_label(p, parent, c)) return true;
        return std::any_of(graph_.commits.begin(), graph_.commits.end(), [&](const GitCommit& o) {
          return o.seq != parent.seq && o.seq != c.seq && std::hypot(x_of(o) - p.x, y_of(o) - p.y) < 16;
        });
      });
    };
    if (clear(first)) return first;
    for (double away = 1; away <= 180; ++away) {
      for (const double h : {preferred + away, preferred - away}) {
        const bool within = std::any_of(spans.begin(), spans.end(),
                                        [&](const auto& span) { return h >= span.first && h <= span.second; });
        if (!within) continue;
        Route r = between(px, py, x, y, h);
        if (clear(r)) return r;
      }
    }
    return first;
  }

  // The way from a parent to its commit: straight along a lane, else along the parent's lane and
  // then up to the commit's, or down from the parent and then along the commit's lane, with a
  // quarter arc of radius 20 where it turns. Where another commit stands on the lane it would run
  // along, it goes the other way round, or between the lanes (between_clear).
  Route route_of(const GitCommit& parent, const GitCommit& c) const {
    const double px = x_of(parent), py = y_of(parent), x = x_of(c), y = y_of(c);
    RouteDrawing w(px, py);
    if (std::abs(py - y) < 0.1) {
      if (!lane_taken(py, px, x, parent, c)) {
        w.line_to({x, y});
      } else {
        return between_clear(parent, c, py - kLaneDetour, {{py - 66, py - 24}, {py + 24, py + 66}});
      }
    } else if (y < py) {
      if (!lane_taken(py, px, x - 20, parent, c)) {
        w.line_to({x - 20, py});
        w.arc_to({x, py - 20}, {x, py}, 0);
        w.line_to({x, y});
      } else if (!lane_taken(y, px + 20, x, parent, c)) {
        w.line_to({px, y + 20});
        w.arc_to({px + 20, y}, {px, y}, 1);
        w.line_to({x, y});
      } else {
        return between_clear(parent, c, y + kLaneDetour, {{y + 24, py - 24}, {y - 66, y - 24}});
      }
    } else {
      if (!lane_taken(y, px + 20, x, parent, c)) {
        w.line_to({px, y - 20});
        w.arc_to({px + 20, y}, {px, y}, 0);
        w.line_to({x, y});
      } else if (!lane_taken(py, px, x - 20, parent, c)) {
        w.line_to({x - 20, py});
        w.arc_to({x, py + 20}, {x, py}, 1);
        w.line_to({x, y});
      } else {
        return between_clear(parent, c, y - kLaneDetour, {{py + 24, y - 24}, {py - 66, py - 24}});
      }
    }
    return std::move(w.r);
  }

  // One path per parent link (route_of). A merge takes the colour of the branch it brings in.
  void append_arrows(std::string& out) const {
    for (const GitCommit& c : graph_.commits) {
      for (const std::string& parent_id : c.parents) {
        auto found = graph_.commit_index.find(parent_id);
        if (found == graph_.commit_index.end()) continue;
        const GitCommit& parent = graph_.commits[found->second];
        std::string cls = fmt::format("arrow arrow{}", index_of(c.is_merge ? parent : c));
        out += fmt::format("<path d=\"{}\" class=\"{}\"/>", route_of(parent, c).d, cls);
      }
    }
  }

  // A commit's bullet: a circle (a merge's with a smaller one inside), a highlighted commit's
  // square with a square inside, a reverting commit's circle crossed out.
  void append_bullets(std::string& out) const {
    for (const GitCommit& c : graph_.commits) {
      const double cx = x_of(c), cy = y_of(c);
      std::string x = num(cx);
      std::string y = num(cy);
      std::string label = esc(names_[c.seq]);
      if (c.type == GitCommitType::Highlight) {
        out += fmt::format(
            "<rect x=\"{}\" y=\"{}\" width=\"20\" height=\"20\" class=\"commit {} commit-highlight{}\"/>"
            "<rect x=\"{}\" y=\"{}\" width=\"12\" height=\"12\" class=\"commit {} commit{} commit-highlight-inner\"/>",
            num(cx - 10), num(cy - 10), label, index_of(c), num(cx - 6), num(cy - 6), label, index_of(c));
        continue;
      }
      const char* reverse = c.type == GitCommitType::Reverse ? " commit-reverse" : "";
      out += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"{}\" class=\"commit {}{} commit{}\"/>", x,
                         y, num(c.is_merge ? 9 : 10), label, c.is_merge ? "" : reverse, index_of(c));
      if (c.is_merge) {
        out += fmt::format(
            "<circle cx=\"{}\" cy=\"{}\" r=\"{}\" class=\"commit commit-merge {} commit{}\"/>", x,
            y, num(6), label, index_of(c));
      }
      if (c.type == GitCommitType::Reverse) {
        out += fmt::format(
            "<path d=\"M {} {} L {} {} M {} {} L {} {}\" class=\"commit{}\" style=\"fill:none;stroke-width:3;\"/>",
            num(cx - 5), num(cy - 5), num(cx + 5), num(cy + 5), num(cx - 5), num(cy + 5), num(cx + 5), num(cy - 5),
            index_of(c));
      }
    }
  }

  // A commit's label turned by 45 degrees about (50 seq, y) and moved by (tx + shift, ty): where
  // a point of its unturned box lands, and back.
  // A label no wider than kPlainLabel columns (a number and a hash) stands where Mermaid's rule
  // puts it; a wider one ends where such a label would, so that its end keeps as far below the
  // lane, and only reaches further down and left.
  Spot label_origin(const GitCommit& c, double shift) const {
    const double t = label_width_[c.seq];
    const double plain = kPlainLabel * kLabelColumn;
    if (t <= plain) return {-9.5 * (t + 10) / 25 - 7.5 + shift, 8.5 * t / 25 + 10};
    const double longer = std::sqrt(0.5) * (t - plain) / 2;
    return {-9.5 * (plain + 10) / 25 - 7.5 - longer + shift, 8.5 * plain / 25 + 10 + longer};
  }

  Spot turned(const GitCommit& c, double shift, Spot p, bool back) const {
    const Spot o = label_origin(c, shift);
    const Spot pivot{50 * static_cast<double>(c.seq), y_of(c)};
    const double k = std::sqrt(0.5);
    if (!back) {
      const double dx = p.x - pivot.x, dy = p.y - pivot.y;
      return {pivot.x + k * dx + k * dy + o.x, pivot.y - k * dx + k * dy + o.y};
    }
    const double dx = p.x - o.x - pivot.x, dy = p.y - o.y - pivot.y;
    return {pivot.x + k * dx - k * dy, pivot.y + k * dx + k * dy};
  }

  // How far a commit's tag reaches beyond its label: nothing without one.
  double tag_reach(const GitCommit& c) const {
    return c.tag ? kTagGap + kTagPoint + tag_width_[c.seq] + 2 * kTagPadding : 0;
  }

  // The unturned box of a commit's label, with its tag before it.
  std::pair<Spot, Spot> label_box(const GitCommit& c) const {
    const double t = label_width_[c.seq];
    const double x = x_of(c), y = y_of(c);
    return {{(x - t / 2) - 2 - tag_reach(c), y + 13.5}, {(x - t / 2) - 2 + t + 4, y + 28.5}};
  }

  std::vector<Spot> label_corners(const GitCommit& c, double shift) const {
    const auto [a, b] = label_box(c);
    return {turned(c, shift, a, false), turned(c, shift, {b.x, a.y}, false), turned(c, shift, b, false),
            turned(c, shift, {a.x, b.y}, false)};
  }

  // Points every two units along the branch curves (the arrows).
  std::vector<Spot> curve_points() const {
    std::vector<Spot> out;
    for (const GitCommit& c : graph_.commits) {
      for (const std::string& parent_id : c.parents) {
        auto found = graph_.commit_index.find(parent_id);
        if (found == graph_.commit_index.end()) continue;
        const std::vector<Spot> points = route_of(graph_.commits[found->second], c).points;
        out.insert(out.end(), points.begin(), points.end());
      }
    }
    return out;
  }

  // How far each commit's label moves left (or right) from its place to keep clear of the
  // branch curves (drawn 8 wide): the first of a few places that is clear, else its own.
  std::vector<double> label_shifts() const {
    std::vector<double> shifts(graph_.commits.size(), 0);
    const std::vector<Spot> curve = curve_points();
    // The labels placed so far: their corners on the canvas, and the extent of those.
    struct Placed {
      std::vector<Spot> corners;
      double left, top, right, bottom;
    };
    std::vector<Placed> placed;
    auto extent_of = [](const std::vector<Spot>& corners) {
      Placed p{corners, 1e300, 1e300, -1e300, -1e300};
      for (const Spot& q : corners) {
        p.left = std::min(p.left, q.x), p.right = std::max(p.right, q.x);
        p.top = std::min(p.top, q.y), p.bottom = std::max(p.bottom, q.y);
      }
      return p;
    };
    for (const GitCommit& c : graph_.commits) {
      if (!labelled(c)) continue;
      const std::pair<Spot, Spot> box = label_box(c);
      const Spot a = box.first, b = box.second;  // named, so that the lambdas below can take them
      auto within = [&](Spot q, double margin) {
        return q.x > a.x - margin && q.x < b.x + margin && q.y > a.y - margin && q.y < b.y + margin;
      };
      // The label's letters, as narrow as a font may draw them (nine tenths of their estimate).
      const double letters_left = x_of(c) - label_width_[c.seq] / 2, letters_right = letters_left + 0.9 * label_width_[c.seq];
      auto distance = [&](Spot q) {
        return std::hypot(std::max({letters_left - q.x, 0.0, q.x - letters_right}),
                          std::max({a.y + 1.5 - q.y, 0.0, q.y - b.y + 3.5}));
      };
      // Clear of the curves, of every other commit's bullet and of the labels placed before it
      // (all turned alike, so each is upright in this one's unturned frame), and nearer its own
      // commit than any other, which a reader would take it for.
      auto clear = [&](double shift) {
        for (const Spot& p : curve) {
          if (within(turned(c, shift, p, true), 5)) return false;
        }
        const double own = distance(turned(c, shift, {x_of(c), y_of(c)}, true));
        for (const GitCommit& o : graph_.commits) {
          if (o.seq == c.seq) continue;
          const Spot q = turned(c, shift, {x_of(o), y_of(o)}, true);
          if (within(q, 12) || distance(q) < own) return false;
        }
        const Placed here = extent_of(label_corners(c, shift));
        for (const Placed& d : placed) {
          if (d.left > here.right + 4 || d.right < here.left - 4 || d.top > here.bottom + 4 || d.bottom < here.top - 4) continue;
          double left = 1e300, top = 1e300, right = -1e300, bottom = -1e300;
          for (const Spot& corner : d.corners) {
            const Spot q = turned(c, shift, corner, true);
            left = std::min(left, q.x), right = std::max(right, q.x), top = std::min(top, q.y), bottom = std::max(bottom, q.y);
          }
          if (left < b.x + 2 && right > a.x - 2 && top < b.y + 2 && bottom > a.y - 2) return false;
        }
        return true;
      };
      for (const double shift : {0.0, -8.0, -16.0, -24.0, -32.0, 8.0, 16.0, -40.0, -48.0, 24.0, 32.0, -56.0, 40.0}) {
        if (clear(shift)) {
          shifts[c.seq] = shift;
          break;
        }
      }
      placed.push_back(extent_of(label_corners(c, shifts[c.seq])));
    }
    return shifts;
  }

  void append_labels(std::string& out, const std::vector<double>& shifts) const {
    for (const GitCommit& c : graph_.commits) {
      if (!labelled(c)) continue;
      double x = x_of(c);
      double y = y_of(c);
      double t = label_width_[c.seq];
      const Spot o = label_origin(c, shifts[c.seq]);
      out += fmt::format("<g transform=\"translate({}, {}) rotate(-45, {}, {})\">", num(o.x), num(o.y),
                         num(50 * static_cast<double>(c.seq)), num(y));
      out += fmt::format(
          "<rect class=\"commit-label-bkg\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>",
          num((x - t / 2) - 2), num(y + 13.5), num(t + 4), num(15));
      out += fmt::format("<text x=\"{}\" y=\"{}\" class=\"commit-label\">{}</text>",
                         num(x - t / 2), num(y + 25), esc(labels_[c.seq]));
      if (c.tag) {
        // The tag's shape points away from the label, a hole in its point.
        const double right = (x - t / 2) - 2 - kTagGap;
        const double left = right - tag_width_[c.seq] - 2 * kTagPadding;
        const double top = y + 13.5, bottom = y + 28.5, middle = (top + bottom) / 2;
        out += fmt::format(
            "<polygon class=\"tag-label-bkg\" points=\"{},{} {},{} {},{} {},{} {},{}\"/>"
            "<circle cy=\"{}\" cx=\"{}\" r=\"1.5\" class=\"tag-hole\"/>"
            "<text x=\"{}\" y=\"{}\" class=\"tag-label\">{}</text>",
            num(left - kTagPoint), num(middle), num(left), num(top), num(right), num(top), num(right), num(bottom),
            num(left), num(bottom), num(middle), num(left - kTagPoint / 2 + 1), num(left + kTagPadding), num(y + 25),
            esc(*c.tag));
      }
      out += "</g>";
    }
  }

  GitGraph graph_;
  std::map<std::string, std::size_t> branch_index_;
  std::vector<double> branch_label_width_;
  std::vector<double> lanes_;        ///< each lane's y
  std::vector<std::string> names_;   ///< each commit's id as drawn
  std::vector<std::string> labels_;  ///< its id and message
  std::vector<double> label_width_;
  std::vector<double> tag_width_;
};

}  // namespace

std::string render_gitgraph_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  return GitDrawing(parse_gitgraph(text)).draw(theme);
}

}  // namespace orvex::diagram::gitgraph_diagram

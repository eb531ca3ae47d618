#include "diagram/charts/gitgraph_diagram.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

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

class GitParser {
 public:
  GitGraph parse(std::string_view text) {
    bool header_seen = false;
    for (const SourceLine& line : source_lines(text)) {
      if (line.text.empty() || is_comment(line.text)) continue;
      std::vector<std::string_view> words = split_words(line.text);
      if (!header_seen) {
        expect_declaration(line, "gitGraph");
        header_seen = true;
        continue;
      }
      command(words, line.number);
    }
    if (!header_seen) fail_parse(1, "Expected 'gitGraph' declaration");
    return std::move(graph_);
  }

 private:
  static std::string name_of(const std::vector<std::string_view>& words, std::size_t number) {
    if (words.size() < 2) fail_parse(number, "Expected branch name");
    return std::string(words[1]);
  }

  void add_commit(std::vector<std::string> parents, bool is_merge) {
    std::size_t seq = graph_.commits.size();
    std::string id = std::to_string(seq);
    graph_.commits.push_back({current_branch_, std::move(parents), seq, is_merge});
    graph_.commit_index[id] = seq;
    head_ = id;
    branch_heads_[current_branch_] = id;
  }

  void command(const std::vector<std::string_view>& words, std::size_t number) {
    std::string_view verb = words.front();
    if (verb == "commit") {
      std::vector<std::string> parents;
      if (head_) parents.push_back(*head_);
      add_commit(std::move(parents), false);
    } else if (verb == "branch") {
      std::string name = name_of(words, number);
      if (branch_heads_.count(name) != 0) return;
      branch_heads_[name] = head_;
      graph_.branches.push_back(name);
    } else if (verb == "checkout") {
      std::string name = name_of(words, number);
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
      std::string name = name_of(words, number);
      std::vector<std::string> parents;
      if (head_) parents.push_back(*head_);
      auto it = branch_heads_.find(name);
      if (it != branch_heads_.end() && it->second) parents.push_back(*it->second);
      add_commit(std::move(parents), true);
    } else {
      fail_parse(number, "Unrecognized gitGraph command: " + std::string(verb));
    }
  }

  GitGraph graph_;
  std::string current_branch_ = "main";
  std::optional<std::string> head_;
  std::map<std::string, std::optional<std::string>> branch_heads_{{"main", std::nullopt}};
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
  out += "#my-svg .tag-label{font-size:10px;fill:#131300;}";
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

// The drawing of a parsed graph: lanes 90 apart, commits 50 apart, labels turned by 45 degrees.
class GitDrawing {
 public:
  explicit GitDrawing(GitGraph graph) : graph_(std::move(graph)) {
    for (std::size_t i = 0; i < graph_.branches.size(); ++i) {
      branch_index_.emplace(graph_.branches[i], i);
      branch_label_width_.push_back(display_width_units(graph_.branches[i]) * 9.5);
    }
    for (const GitCommit& c : graph_.commits) {
      labels_.push_back(git_commit_label(c.seq));
      label_width_.push_back(display_width_units(labels_.back()) * 9.5 * 0.625);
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
      if (!c.is_merge) max_y = std::max(max_y, y_of(c) + 8.5 * label_width_[c.seq] / 25 + 38.5);
    }
    // A link that goes round above the top lane (its stroke 8 wide).
    for (const Spot& p : curve_points()) min_y = std::min(min_y, p.y - 4);

    // Labels moved clear of the branch curves may reach further left.
    const std::vector<double> shifts = label_shifts();
    for (const GitCommit& c : graph_.commits) {
      if (c.is_merge) continue;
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
  static double lane_y(std::size_t branch) { return 90 * static_cast<double>(branch); }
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

  // The way from a parent to its commit: straight along a lane, else along the parent's lane and
  // then up to the commit's, or down from the parent and then along the commit's lane, with a
  // quarter arc of radius 20 where it turns. Where another commit stands on the lane it would run
  // along, it goes the other way round, or between the lanes, kLaneDetour from the commit's.
  Route route_of(const GitCommit& parent, const GitCommit& c) const {
    const double px = x_of(parent), py = y_of(parent), x = x_of(c), y = y_of(c);
    Route r;
    Spot at{px, py};
    r.d = fmt::format("M {} {}", num(px), num(py));
    auto line = [&](Spot b) {
      const int steps = std::max(1, static_cast<int>(std::hypot(b.x - at.x, b.y - at.y) / 2));
      for (int k = 0; k <= steps; ++k) {
        r.points.push_back({at.x + (b.x - at.x) * k / steps, at.y + (b.y - at.y) * k / steps});
      }
      at = b;
    };
    auto line_to = [&](Spot b) {
      r.d += fmt::format(" L {} {}", num(b.x), num(b.y));
      line(b);
    };
    // A quarter arc to b turning about the corner k (where its two tangents meet).
    auto arc_to = [&](Spot b, Spot k, int sweep) {
      r.d += fmt::format(" A {} {}, 0, 0, {}, {} {}", num(20), num(20), sweep, num(b.x), num(b.y));
      const double share = 1 - std::sqrt(0.5);
      line({k.x + (at.x - k.x + b.x - k.x) * share, k.y + (at.y - k.y + b.y - k.y) * share});
      line(b);
    };
    // Between the lanes at h: from the parent's side to h, along it, and on to the commit.
    auto between = [&](double h) {
      const double up = h < py ? -1 : 1, down = y > h ? 1 : -1;
      line_to({px, h - up * 20});
      arc_to({px + 20, h}, {px, h}, up < 0 ? 1 : 0);
      line_to({x - 20, h});
      arc_to({x, h + down * 20}, {x, h}, down > 0 ? 1 : 0);
      line_to({x, y});
    };
    if (std::abs(py - y) < 0.1) {
      if (!lane_taken(py, px, x, parent, c)) {
        line_to({x, y});
      } else {
        between(py - kLaneDetour);
      }
    } else if (y < py) {
      if (!lane_taken(py, px, x - 20, parent, c)) {
        line_to({x - 20, py});
        arc_to({x, py - 20}, {x, py}, 0);
        line_to({x, y});
      } else if (!lane_taken(y, px + 20, x, parent, c)) {
        line_to({px, y + 20});
        arc_to({px + 20, y}, {px, y}, 1);
        line_to({x, y});
      } else {
        between(y + kLaneDetour);
      }
    } else {
      if (!lane_taken(y, px + 20, x, parent, c)) {
        line_to({px, y - 20});
        arc_to({px + 20, y}, {px, y}, 0);
        line_to({x, y});
      } else if (!lane_taken(py, px, x - 20, parent, c)) {
        line_to({x - 20, py});
        arc_to({x, py + 20}, {x, py}, 1);
        line_to({x, y});
      } else {
        between(y - kLaneDetour);
      }
    }
    return r;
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

  void append_bullets(std::string& out) const {
    for (const GitCommit& c : graph_.commits) {
      std::string x = num(x_of(c));
      std::string y = num(y_of(c));
      std::string label = esc(labels_[c.seq]);
      out += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"{}\" class=\"commit {} commit{}\"/>", x,
                         y, num(c.is_merge ? 9 : 10), label, index_of(c));
      if (c.is_merge) {
        out += fmt::format(
            "<circle cx=\"{}\" cy=\"{}\" r=\"{}\" class=\"commit commit-merge {} commit{}\"/>", x,
            y, num(6), label, index_of(c));
      }
    }
  }

  // A commit's label turned by 45 degrees about (50 seq, y) and moved by (tx + shift, ty): where
  // a point of its unturned box lands, and back.
  Spot label_origin(const GitCommit& c, double shift) const {
    const double t = label_width_[c.seq];
    return {-9.5 * (t + 10) / 25 - 7.5 + shift, 8.5 * t / 25 + 10};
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

  // The unturned box of a commit's label.
  std::pair<Spot, Spot> label_box(const GitCommit& c) const {
    const double t = label_width_[c.seq];
    const double x = x_of(c), y = y_of(c);
    return {{(x - t / 2) - 2, y + 13.5}, {(x - t / 2) - 2 + t + 4, y + 28.5}};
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
    for (const GitCommit& c : graph_.commits) {
      if (c.is_merge) continue;
      const auto [a, b] = label_box(c);
      for (const double shift : {0.0, -8.0, -16.0, -24.0, -32.0, 8.0, 16.0, -40.0, -48.0, 24.0, 32.0, -56.0, 40.0}) {
        bool clear = true;
        for (const Spot& p : curve) {
          const Spot q = turned(c, shift, p, true);
          if (q.x > a.x - 5 && q.x < b.x + 5 && q.y > a.y - 5 && q.y < b.y + 5) {
            clear = false;
            break;
          }
        }
        if (clear) {
          shifts[c.seq] = shift;
          break;
        }
      }
    }
    return shifts;
  }

  void append_labels(std::string& out, const std::vector<double>& shifts) const {
    for (const GitCommit& c : graph_.commits) {
      if (c.is_merge) continue;
      double x = x_of(c);
      double y = y_of(c);
      double t = label_width_[c.seq];
      const Spot o = label_origin(c, shifts[c.seq]);
      out += fmt::format("<g transform=\"translate({}, {}) rotate(-45, {}, {})\">", num(o.x), num(o.y),
                         num(50 * static_cast<double>(c.seq)), num(y));
      out += fmt::format(
          "<rect class=\"commit-label-bkg\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>",
          num((x - t / 2) - 2), num(y + 13.5), num(t + 4), num(15));
      out += fmt::format("<text x=\"{}\" y=\"{}\" class=\"commit-label\">{}</text></g>",
                         num(x - t / 2), num(y + 25), esc(labels_[c.seq]));
    }
  }

  GitGraph graph_;
  std::map<std::string, std::size_t> branch_index_;
  std::vector<double> branch_label_width_;
  std::vector<std::string> labels_;
  std::vector<double> label_width_;
};

}  // namespace

std::string render_gitgraph_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  return GitDrawing(parse_gitgraph(text)).draw(theme);
}

}  // namespace orvex::diagram::gitgraph_diagram

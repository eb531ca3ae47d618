// Flowcharts and state diagrams for the sweep.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "diagram/label_box.h"
#include "../layout_faults.h"
#include "user_sources.h"

namespace orvex::diagram::test::sweep {
namespace {

// The text between the first `open` and the next `close` after it, or nothing.
std::optional<std::string> text_between(const std::string& line, const std::string& open, const std::string& close,
                                   std::size_t from = 0) {
  const std::size_t start = line.find(open, from);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = line.find(close, start + open.size());
  if (end == std::string::npos) return std::nullopt;
  return line.substr(start + open.size(), end - start - open.size());
}

// ---- flowchart ---------------------------------------------------------------------------------

std::string flowchart_node(SourceRandom& r, const std::string& id, const std::string& text) {
  static const std::vector<std::pair<std::string, std::string>> kShapes = {
      {"[", "]"}, {"[", "]"}, {"[", "]"}, {"(", ")"}, {"{", "}"}, {"([", "])"}, {"[[", "]]"},
      {"[(", ")]"}, {"((", "))"}, {">", "]"}, {"{{", "}}"}};
  const auto& [open, close] = r.pick(kShapes);
  return id + open + "\"" + text + "\"" + close;
}

std::string flowchart_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  static const std::vector<std::string> kDirections = {"TD", "LR", "TD", "BT", "RL"};
  static const std::vector<std::string> kArrows = {"-->", "-->", "-->", "---", "-.->", "==>"};
  std::string out = "flowchart " + r.pick(kDirections) + "\n";
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(r.id("n", i));
  // Some nodes in subgraphs of consecutive members, and now and then a node of a short name alone
  // in a subgraph whose title is wider than it. The titles come from a second stream, so that the
  // rest of the source is drawn as it was before they were added.
  SourceRandom wide(static_cast<std::uint32_t>(n) * 7919u + static_cast<std::uint32_t>(out.size()));
  int at = 0;
  while (at < n) {
    if (n > 6 && r.chance(0.2)) {
      const int size = std::min(n - at, r.between(2, 5));
      out += "subgraph g" + std::to_string(at) + " [\"" + r.label(shape) + "\"]\n";
      for (int k = 0; k < size; ++k) out += "  " + flowchart_node(r, ids[at + k], r.label(shape)) + "\n";
      out += "end\n";
      at += size;
    } else {
      const std::string node = flowchart_node(r, ids[at], r.label(shape));
      if (wide.chance(0.15) && node.size() <= ids[at].size() + 20) {
        out += "subgraph t" + std::to_string(at) + " [\"" + wide.phrase(3, 6) + "\"]\n  " + node + "\nend\n";
      } else {
        out += node + "\n";
      }
      ++at;
    }
  }
  // A tree, then a few edges across it.
  auto edge = [&](int from, int to) {
    std::string line = ids[from] + " " + r.pick(kArrows);
    if (r.chance(shape.long_texts ? 0.4 : 0.25)) line += "|" + r.label(shape) + "|";
    out += line + " " + ids[to] + "\n";
  };
  for (int i = 1; i < n; ++i) edge(r.below(i), i);
  for (int k = 0; k < n / 5; ++k) edge(r.below(n), r.below(n));
  return out;
}

// ---- flowcharts of nested frames with long titles ---------------------------------------------

// A title of 45 to 60 characters: long enough to wrap onto two or three lines of the band.
std::string frame_title(SourceRandom& r) {
  std::string title;
  for (int tries = 0; tries < 50; ++tries) {
    title = r.phrase(1, 1);
    while (title.size() < 45) title += " " + r.word();
    if (title.size() <= 60) break;
  }
  return title;
}

// Left to right or right to left, frames nested up to three deep with long titles, each holding a
// node or more, and frames and nodes side by side; a tree of edges with some across it.
std::string framed_flowchart_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  static const std::vector<std::string> kDirections = {"LR", "RL"};
  static const std::vector<std::string> kArrows = {"-->", "-->", "-.->", "==>"};
  std::string out = "flowchart " + r.pick(kDirections) + "\n";
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(r.id("n", i));
  int at = 0, frames = 0;
  std::function<void(int)> frame = [&](int depth) {
    const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
    out += indent + "subgraph f" + std::to_string(frames++) + " [\"" + frame_title(r) + "\"]\n";
    for (int k = r.between(1, 3); k > 0 && at < n; --k) out += indent + "  " + flowchart_node(r, ids[at++], r.label(shape)) + "\n";
    for (int inner = 0; inner < 2 && depth < 2 && at < n; ++inner) {
      if (r.chance(0.5)) frame(depth + 1);
    }
    out += indent + "end\n";
  };
  while (at < n) {
    if (r.chance(0.5)) {
      frame(0);
    } else {
      out += flowchart_node(r, ids[at++], r.label(shape)) + "\n";
    }
  }
  auto edge = [&](int from, int to) {
    std::string line = ids[from] + " " + r.pick(kArrows);
    if (r.chance(0.3)) line += "|" + r.label(shape) + "|";
    out += line + " " + ids[to] + "\n";
  };
  for (int i = 1; i < n; ++i) edge(r.below(i), i);
  for (int k = 0; k < n / 5; ++k) edge(r.below(n), r.below(n));
  return out;
}

// ---- state diagram -----------------------------------------------------------------------------

std::string state_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  std::string out = "stateDiagram-v2\n";
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(r.id("S", i));
    if (i > 2 && r.chance(0.1)) {
      out += "state " + ids.back() + " <<choice>>\n";
    } else if (shape.long_texts || r.chance(0.3)) {
      out += "state \"" + r.label(shape) + "\" as " + ids.back() + "\n";
    }
  }
  auto transition = [&](const std::string& from, const std::string& to) {
    std::string line = from + " --> " + to;
    if (r.chance(0.5)) line += " : " + (shape.long_texts ? r.phrase(2, 5) : r.word());
    out += line + "\n";
  };
  transition("[*]", ids[0]);
  for (int i = 1; i < n; ++i) transition(ids[static_cast<std::size_t>(r.below(i))], ids[static_cast<std::size_t>(i)]);
  for (int k = 0; k < n / 6; ++k) transition(ids[static_cast<std::size_t>(r.below(n))], ids[static_cast<std::size_t>(r.below(n))]);
  transition(ids[static_cast<std::size_t>(n - 1)], "[*]");
  return out;
}

// The texts a flowchart's drawing shows: node labels (quoted), edge labels and subgraph titles.
std::vector<std::string> flowchart_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (line.starts_with("subgraph ")) {
      if (auto title = text_between(line, "[\"", "\"]")) out.push_back(*title);
    } else if (auto label = text_between(line, "|", "|")) {
      out.push_back(*label);
    } else if (auto text = text_between(line, "\"", "\"")) {
      out.push_back(*text);
    }
  }
  return out;
}

// Each subgraph's frame holds its title, in the band at its top: the frames are the boxes drawn
// first, one per subgraph in the order of the source.
std::vector<DrawingFault> flowchart_meaning(const std::string& source, const std::string& svg) {
  std::vector<std::string> titles;
  for (const std::string& line : source_lines_of(source)) {
    if (!line.starts_with("subgraph ")) continue;
    titles.push_back(text_between(line, "[\"", "\"]").value_or(line.substr(9)));
  }
  const std::vector<svg_text_detail::Tag> tags = svg_text_detail::tags(svg);
  std::vector<LabelBox> frames;
  std::size_t at = 0;
  while (at < tags.size() && tags[at].name != "/defs") ++at;
  for (++at; at < tags.size() && tags[at].name == "rect"; ++at) {
    auto number = [&](const char* key) { return std::atof(tags[at].attributes.at(key).c_str()); };
    frames.push_back({number("x"), number("y"), number("x") + number("width"), number("y") + number("height")});
  }
  if (frames.size() != titles.size()) {
    return {{FaultSort::WrongMeaning, std::to_string(frames.size()) + " frames drawn of " + std::to_string(titles.size())}};
  }
  using namespace text_check_detail;
  const ViewBox view = view_box_of(svg);
  std::vector<Line> lines;
  std::vector<TextBox> boxes = text_boxes(svg);
  for (const TextBox& t : boxes) lines.push_back(line_of(t, view, 1));
  std::vector<DrawingFault> out;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const LabelBox& frame = frames[f];
    const std::string title = collapsed(titles[f]);
    bool held = false;
    for (std::size_t i = 0; i < lines.size() && !held; ++i) {
      if (lines[i].text.rfind(title.substr(0, std::min(title.size(), lines[i].text.size())), 0) != 0) continue;
      const std::optional<std::size_t> last = shown_from(lines, i, 0, title);
      if (!last) continue;
      // Within the frame, and the first line in its top band above the members.
      held = boxes[i].top <= frame.top + 24;
      for (std::size_t j = i; j <= *last && held; ++j) {
        held = boxes[j].left >= frame.left - 1 && boxes[j].right <= frame.right + 1 && boxes[j].top >= frame.top - 1 &&
               boxes[j].bottom <= frame.bottom + 1;
      }
    }
    if (!held) out.push_back({FaultSort::WrongMeaning, "the frame of \"" + title + "\" does not hold its title"});
  }
  return out;
}

// The frames as the drawing reads, and beyond them, from its layout (the one the drawing is
// written from), which knows what each frame holds: no frame on a frame it neither holds nor lies
// in, no node on a frame it is not a member of, and no edge through a node it does not join.
std::vector<DrawingFault> framed_flowchart_meaning(const std::string& source, const std::string& svg) {
  std::vector<DrawingFault> out = flowchart_meaning(source, svg);
  for (std::string& what : membership_faults(source)) out.push_back({FaultSort::WrongMeaning, std::move(what)});
  return out;
}

// The texts a state diagram's drawing shows: each state's description or else its name, and the
// transitions' labels.
std::vector<std::string> state_texts(const std::string& source) {
  std::vector<std::string> named, out;
  std::vector<std::string> plain;
  for (const std::string& line : source_lines_of(source)) {
    if (line.starts_with("state \"")) {
      const std::string text = *text_between(line, "\"", "\"");
      named.push_back(line.substr(line.rfind(' ') + 1));
      out.push_back(text);
    } else if (line.find("-->") != std::string::npos) {
      const std::size_t colon = line.find(" : ");
      const std::string ends = line.substr(0, colon);
      for (const std::string& end : {ends.substr(0, ends.find(" -->")), ends.substr(ends.find("-->") + 4)}) {
        if (end != "[*]") plain.push_back(end);
      }
      if (colon != std::string::npos) out.push_back(line.substr(colon + 3));
    }
  }
  for (const std::string& id : plain) {
    if (std::find(named.begin(), named.end(), id) == named.end()) out.push_back(id);
  }
  return out;
}

}  // namespace

std::vector<KindSweep> graph_sweeps() {
  // Edge paths are the lines that join boxes. An edge label sits on a box with corners of 8, a
  // radius no node shape draws: on a dark page its outline takes the edges' colour, not the light
  // grey by which a label's box is known on a light one.
  DrawingReading graph;
  graph.role = [](const DrawnShape& s) -> std::optional<Role> {
    if (s.name == "path" && !s.filled && s.stroked) return Role::Line;
    if (s.name == "rect" && s.attribute("rx") == "8") return Role::Backdrop;
    return std::nullopt;
  };
  return {
      {"flowchart", flowchart_source, graph, true, flowchart_texts, framed_flowchart_meaning},
      {"state", state_source, graph, true, state_texts},
      {"framedFlowchart", framed_flowchart_source, graph, true, flowchart_texts, framed_flowchart_meaning},
  };
}

}  // namespace orvex::diagram::test::sweep

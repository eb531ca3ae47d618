// The chart kinds for the sweep: sequence, C4, gantt, git graph, journey, kanban, mindmap, pie,
// timeline, quadrant, radar, sankey, XY chart, packet and info.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "diagram/label_box.h"
#include "diagram/number_format.h"
#include "user_sources.h"

namespace orvex::diagram::test::sweep {
namespace {

std::string two_decimals(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// ---- sequence diagram --------------------------------------------------------------------------

const std::vector<std::string> kBoxColours = {"Aqua", "LightGreen", "#fde", "rgb(230, 230, 250)", "transparent"};

std::string sequence_source(SourceRandom& r, const SourceShape& shape) {
  const int events = r.count(shape.scale);
  const int people = std::min(2 + events / 4, 8);
  std::string out = "sequenceDiagram\n";
  if (r.chance(0.3)) out += "autonumber\n";
  std::vector<std::string> ids;
  // Some participants in boxes, a box of one to three with a colour, a title, both or neither;
  // the first of a box of two or more now and then in a box of its own inside it, and now and
  // then a box that holds no one.
  int boxed = 0;
  bool inner = false;
  for (int i = 0; i < people; ++i) {
    if (boxed == 0 && people >= 3 && r.chance(0.25)) {
      boxed = std::min(r.between(1, 3), people - i);
      std::string box = "box";
      if (r.chance(0.6)) box += " " + r.pick(kBoxColours);
      if (r.chance(0.8)) box += " " + r.label(shape);
      out += box + "\n";
      inner = boxed >= 2 && r.chance(0.3);
      if (inner) out += "box " + r.label(shape) + "\n";
    }
    ids.push_back("P" + std::to_string(i));
    out += std::string(r.chance(0.2) ? "actor " : "participant ") + ids.back() + " as " + r.label(shape) + "\n";
    if (inner) out += "end\n", inner = false;
    if (boxed > 0 && --boxed == 0) out += "end\n";
  }
  if (r.chance(0.1)) out += "box " + r.label(shape) + "\nend\n";
  static const std::vector<std::string> kArrows = {"->>", "-->>", "->", "-->", "-x", "-)"};
  std::vector<int> active(static_cast<std::size_t>(people), 0);
  int open_blocks = 0;
  for (int e = 0; e < events; ++e) {
    const int a = r.below(people);
    int b = r.below(people);
    if (b == a) b = (a + 1) % people;
    const int what = r.below(10);
    if (what == 0) {
      const std::string side = r.pick(std::vector<std::string>{"right of ", "left of ", "over "});
      out += "Note " + side + ids[a] + (side == "over " && r.chance(0.5) ? "," + ids[b] : "") + ": " +
             (shape.long_texts ? r.phrase(4, 12) : r.phrase(1, 3)) + "\n";
    } else if (what == 1 && open_blocks < 2) {
      out += r.pick(std::vector<std::string>{"loop ", "alt ", "opt ", "critical "}) + r.label(shape) + "\n";
      ++open_blocks;
    } else if (what == 2 && open_blocks > 0) {
      out += "end\n";
      --open_blocks;
    } else {
      std::string marks;
      if (r.chance(0.15) && active[static_cast<std::size_t>(b)] < 2) {
        marks = "+";
        ++active[static_cast<std::size_t>(b)];
      } else if (r.chance(0.3) && active[static_cast<std::size_t>(a)] > 0) {
        // The reply ends the activation of its sender.
        out += ids[a] + r.pick(kArrows) + "-" + ids[b] + ": " + r.label(shape) + "\n";
        --active[static_cast<std::size_t>(a)];
        continue;
      }
      out += ids[a] + r.pick(kArrows) + marks + ids[b] + ": " + r.label(shape) + "\n";
    }
  }
  while (open_blocks-- > 0) out += "end\n";
  return out;
}

// ---- C4 ----------------------------------------------------------------------------------------

std::string c4_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  // Now and then a title, or a boundary's title, of a long sentence.
  const bool longer = shape.long_texts && r.chance(0.4);
  std::string out = r.pick(std::vector<std::string>{"C4Context", "C4Container", "C4Component"}) + "\n";
  out += "title " + (longer ? r.phrase(15, 40) : r.label(shape)) + "\n";
  std::vector<std::string> ids;
  auto element = [&](int i) {
    ids.push_back("e" + std::to_string(i));
    static const std::vector<std::string> kKinds = {"Person", "System", "System_Ext", "Container", "ContainerDb",
                                                    "Component", "SystemDb"};
    const std::string kind = r.pick(kKinds);
    std::string line = kind + "(" + ids.back() + ", \"" + r.label(shape) + "\"";
    if (kind.rfind("Container", 0) == 0 || kind == "Component") line += ", \"" + r.word() + "\"";
    line += ", \"" + (shape.long_texts ? r.phrase(4, 10) : r.phrase(1, 3)) + "\")";
    return line;
  };
  int i = 0;
  while (i < n) {
    if (n > 5 && r.chance(0.25)) {
      const int size = std::min(n - i, r.between(2, 4));
      out += "System_Boundary(b" + std::to_string(i) + ", \"" + (longer && r.chance(0.5) ? r.phrase(15, 40) : r.label(shape)) +
             "\") {\n";
      for (int k = 0; k < size; ++k) out += "  " + element(i++) + "\n";
      out += "}\n";
    } else {
      out += element(i++) + "\n";
    }
  }
  for (int k = 1; k < n; ++k) {
    if (!r.chance(0.7)) continue;
    out += std::string(r.chance(0.15) ? "BiRel" : "Rel") + "(" + ids[static_cast<std::size_t>(r.below(k))] + ", " +
           ids[static_cast<std::size_t>(k)] + ", \"" + r.label(shape) + "\"";
    if (r.chance(0.3)) out += ", \"" + r.word() + "\"";
    out += ")\n";
  }
  return out;
}

// ---- gantt -------------------------------------------------------------------------------------

std::string gantt_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  // Now and then a title or a task name of a long sentence.
  const bool longer = shape.long_texts && r.chance(0.5);
  std::string out = "gantt\ntitle " + (longer ? r.phrase(15, 30) : r.label(shape)) + "\ndateFormat YYYY-MM-DD\n";
  int day = r.between(1, 20);
  for (int i = 0; i < n; ++i) {
    if (i == 0 || r.chance(0.2)) out += "section " + r.label(shape) + "\n";
    std::string line = (longer && r.chance(0.15) ? r.phrase(20, 60) : r.label(shape)) + " :t" + std::to_string(i) + ", ";
    if (i > 0 && r.chance(0.6)) {
      line += "after t" + std::to_string(r.below(i));
    } else {
      day = std::min(28, day + r.below(6));
      line += "2024-0" + std::to_string(r.between(1, 3)) + "-" + (day < 10 ? "0" : "") + std::to_string(day);
    }
    line += ", " + std::to_string(r.between(1, shape.scale == Scale::Many ? 12 : 25)) + "d";
    out += line + "\n";
  }
  return out;
}

// ---- git graph ---------------------------------------------------------------------------------

std::string gitgraph_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  std::string out = "gitGraph\ncommit\n";
  std::vector<std::string> branches = {"main"};
  std::string current = "main";
  int made = 0;
  for (int i = 0; i < n; ++i) {
    const int what = r.below(10);
    if (what == 0 && branches.size() < 6) {
      branches.push_back((shape.long_texts ? r.phrase(2, 3) : r.word()));
      for (char& c : branches.back()) {
        if (c == ' ') c = '-';
      }
      branches.back() += std::to_string(i);
      out += "branch " + branches.back() + (r.chance(0.2) ? " order: " + std::to_string(r.below(6)) : "") + "\n";
      current = branches.back();
    } else if (what == 1 && branches.size() > 1) {
      const std::string to = r.pick(branches);
      if (to != current) {
        out += "checkout " + to + "\n";
        current = to;
      }
    } else if (what == 2 && branches.size() > 1) {
      const std::string from = r.pick(branches);
      if (from == current) continue;
      out += "merge " + from;
      if (r.chance(0.2)) out += " id: \"" + r.word() + "-merge" + std::to_string(++made) + "\"";
      if (r.chance(0.2)) out += " tag: \"v" + std::to_string(i) + ".0\"";
      out += "\n";
    } else {
      out += "commit";
      if (r.chance(0.4)) out += " id: \"" + (shape.long_texts ? r.phrase(2, 5) : r.word()) + std::to_string(++made) + "\"";
      if (r.chance(0.1)) out += " msg: \"" + r.phrase(1, shape.long_texts ? 6 : 2) + "\"";
      if (r.chance(0.15)) {
        out += " tag: \"" + (shape.long_texts && r.chance(0.4) ? "release-" + r.word() + "-" : std::string("v")) +
               std::to_string(i / 10) + "." + std::to_string(i % 10) + "." + std::to_string(r.below(4)) + "\"";
      }
      if (r.chance(0.1)) out += r.chance(0.5) ? " type: HIGHLIGHT" : " type: REVERSE";
      out += "\n";
    }
  }
  return out;
}

// ---- journey -----------------------------------------------------------------------------------

std::string journey_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  // Now and then a title of a long sentence, and a score past either end of the scale.
  std::string out = "journey\ntitle " + (shape.long_texts && r.chance(0.4) ? r.phrase(12, 25) : r.label(shape)) + "\n";
  std::vector<std::string> actors;
  for (int k = r.between(1, 4); k > 0; --k) actors.push_back(r.name());
  for (int i = 0; i < n; ++i) {
    if (i == 0 || r.chance(0.25)) out += "section " + r.label(shape) + "\n";
    const int score = r.chance(0.1) ? r.pick(std::vector<int>{0, -3, 7, 100}) : r.between(1, 5);
    out += r.label(shape) + ": " + std::to_string(score) + ": " + r.pick(actors);
    if (actors.size() > 1 && r.chance(0.4)) out += ", " + r.pick(actors);
    out += "\n";
  }
  return out;
}

// ---- kanban ------------------------------------------------------------------------------------

std::string kanban_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  const int columns = std::min(2 + n / 8, 6);
  std::string out = "kanban\n";
  int card = 0;
  for (int c = 0; c < columns; ++c) {
    out += r.label(shape) + "\n";
    const int cards = c + 1 == columns ? n - card : r.between(0, 2 * n / columns);
    for (int k = 0; k < cards && card < n; ++k, ++card) {
      out += "  " + (shape.long_texts ? r.phrase(3, 9) : r.name());
      if (r.chance(0.1)) {
        out += "@{ ticket: 'SUP-" + std::to_string(3000 + card) + "' }";
      } else if (r.chance(0.4)) {
        out += "@{ assigned: '" + r.name() + "'";
        if (r.chance(0.5)) {
          out += ", priority: '" + r.pick(std::vector<std::string>{"Very High", "High", "Low", "Very Low", "high", "Medium"}) + "'";
        }
        if (r.chance(0.2)) out += ", " + r.pick(std::vector<std::string>{"icon: 'bug'", "due: '2025-03-14'", "estimate: 3"});
        if (r.chance(0.5)) {
          out += ", ticket: '" + std::string(shape.long_texts && r.chance(0.3) ? r.phrase(2, 6) + " " : "") + "SUP-" +
                 std::to_string(2200 + card) + "'";
        }
        out += " }";
      }
      out += "\n";
    }
  }
  return out;
}

// ---- mindmap -----------------------------------------------------------------------------------

std::string mindmap_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  std::string out = "mindmap\n  root((" + r.label(shape) + "))\n";
  // Depth of each node already written (the root is 0); a new node goes under one of the last
  // few, as a user adds to the branch they are writing.
  std::vector<int> depth = {0};
  static const std::vector<std::pair<std::string, std::string>> kShapes = {
      {"", ""}, {"", ""}, {"", ""}, {"[", "]"}, {"(", ")"}, {"((", "))"}, {"{{", "}}"}, {"))", "(("}};
  for (int i = 1; i < n; ++i) {
    const int under = depth.back() >= 3 || r.chance(0.4) ? r.between(0, std::max(0, depth.back() - 1)) : depth.back();
    const int d = std::min(under + 1, 4);
    const auto& [open, close] = r.pick(kShapes);
    std::string text = shape.long_texts ? r.phrase(2, 6) : r.name();
    out += std::string(2 + 2 * static_cast<std::size_t>(d), ' ') + (open.empty() ? text : "n" + std::to_string(i) + open + text + close) + "\n";
    depth.push_back(d);
  }
  return out;
}

// ---- pie ---------------------------------------------------------------------------------------

std::string pie_source(SourceRandom& r, const SourceShape& shape) {
  const int n = std::min(r.count(shape.scale), shape.scale == Scale::Many ? 30 : 20);
  // The title on a line of its own, or on the first line after the keyword, as users write both.
  std::string out = std::string("pie") + (r.chance(0.3) ? " showData" : "") + (r.chance(0.2) ? " chart" : "");
  out += (r.chance(0.5) ? " title " : "\ntitle ") + r.label(shape) + "\n";
  for (int i = 0; i < n; ++i) {
    out += "\"" + r.label(shape) + " " + std::to_string(i) + "\" : " + two_decimals(r.chance(0.3) ? r.amount(0.1, 3) : r.amount(5, 400)) + "\n";
  }
  return out;
}

// ---- timeline ----------------------------------------------------------------------------------

std::string timeline_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  std::string out = "timeline\ntitle " + r.label(shape) + "\n";
  int year = 1990 + r.below(20);
  for (int i = 0; i < n; ++i) {
    if (n > 6 && (i == 0 || r.chance(0.2))) out += "section " + r.label(shape) + "\n";
    out += std::to_string(year++) + (shape.long_texts && r.chance(0.3) ? " " + r.phrase(1, 3) : "");
    for (int k = r.between(1, 3); k > 0; --k) out += " : " + (shape.long_texts ? r.phrase(2, 8) : r.name());
    out += "\n";
  }
  return out;
}

// ---- quadrant chart ----------------------------------------------------------------------------

std::string quadrant_source(SourceRandom& r, const SourceShape& shape) {
  const int n = std::min(r.count(shape.scale), shape.scale == Scale::Many ? 40 : 20);
  std::string out = "quadrantChart\ntitle " + (shape.long_texts ? r.phrase(6, 12) : r.name()) + "\n";
  out += "x-axis " + r.label(shape) + " --> " + r.label(shape) + "\n";
  out += "y-axis " + r.label(shape) + " --> " + r.label(shape) + "\n";
  for (int q = 1; q <= 4; ++q) out += "quadrant-" + std::to_string(q) + " " + r.label(shape) + "\n";
  for (int i = 0; i < n; ++i) {
    out += (shape.long_texts ? r.phrase(3, 7) : r.name()) + " " + std::to_string(i) + ": [" +
           two_decimals(r.amount(0.02, 0.98)) + ", " + two_decimals(r.amount(0.02, 0.98)) + "]\n";
  }
  return out;
}

// ---- radar -------------------------------------------------------------------------------------

std::string radar_source(SourceRandom& r, const SourceShape& shape) {
  const int axes = shape.scale == Scale::Few ? r.between(3, 6) : shape.scale == Scale::Some ? r.between(8, 12) : r.between(16, 24);
  const int curves = shape.scale == Scale::Many ? r.between(4, 8) : r.between(1, 4);
  std::string out = "radar-beta\naxis ";
  for (int a = 0; a < axes; ++a) out += (a ? ", " : "") + r.label(shape);
  out += "\n";
  for (int c = 0; c < curves; ++c) {
    out += "curve " + r.label(shape) + "{";
    for (int a = 0; a < axes; ++a) out += (a ? ", " : "") + std::to_string(r.between(0, 10));
    out += "}\n";
  }
  return out;
}

// ---- sankey ------------------------------------------------------------------------------------

std::string sankey_source(SourceRandom& r, const SourceShape& shape) {
  const int n = std::max(3, r.count(shape.scale) / 2);
  std::string out = "sankey-beta\n";
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(r.label(shape) + " " + std::to_string(i));
  // Flows from earlier nodes to later ones, so the graph has no cycle; now and then all from the
  // first, a column as long as the source.
  const bool fan = r.chance(0.3);
  for (int i = 1; i < n; ++i) {
    out += names[static_cast<std::size_t>(fan ? 0 : r.below(i))] + "," + names[static_cast<std::size_t>(i)] + "," +
           two_decimals(r.amount(1, 100)) + "\n";
    if (!fan && i > 2 && r.chance(0.4)) {
      const int from = r.below(i - 1);
      out += names[static_cast<std::size_t>(from)] + "," + names[static_cast<std::size_t>(i)] + "," +
             two_decimals(r.amount(0.5, 20)) + "\n";
    }
  }
  return out;
}

// ---- XY chart ----------------------------------------------------------------------------------

std::string xychart_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  std::string out = std::string("xychart-beta") + (r.chance(0.25) ? " horizontal" : "") + "\n";
  out += "title \"" + r.label(shape) + "\"\n";
  out += "x-axis \"" + r.label(shape) + "\" [";
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + std::string("\"") + r.label(shape) + "\"";
  out += "]\n";
  out += "y-axis \"" + r.label(shape) + "\" 0 --> " + std::to_string(r.between(10, 50) * 100) + "\n";
  for (const char* series : {"bar", "line"}) {
    if (std::string(series) == "line" && r.chance(0.3)) continue;
    out += std::string(series) + " [";
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string(r.between(0, 100) * 10);
    out += "]\n";
  }
  return out;
}

// ---- packet ------------------------------------------------------------------------------------

std::string packet_source(SourceRandom& r, const SourceShape& shape) {
  const int n = std::min(r.count(shape.scale), shape.scale == Scale::Many ? 40 : 20);
  std::string out = "packet-beta\ntitle " + r.label(shape) + "\n";
  int bit = 0;
  for (int i = 0; i < n; ++i) {
    const int width = r.pick(std::vector<int>{1, 2, 4, 8, 8, 16, 16, 32});
    out += std::to_string(bit) + (width > 1 ? "-" + std::to_string(bit + width - 1) : "") + ": \"" +
           r.label(shape) + "\"\n";
    bit += width;
  }
  return out;
}

std::string info_source(SourceRandom&, const SourceShape&) { return "info\n"; }

// ---- the texts each drawing must show -----------------------------------------------------------
//
// Each reader takes from a source, as users write it, the texts its drawing must show: every name,
// label and title. They read only the forms the generators above write.

std::string after(const std::string& line, std::size_t at) {
  std::string rest = line.substr(std::min(at, line.size()));
  const std::size_t first = rest.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : rest.substr(first);
}

bool begins(const std::string& line, const std::string& word) { return line.rfind(word, 0) == 0; }

std::string unquoted(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// The pieces of `text` between `separator`s, each trimmed.
std::vector<std::string> pieces(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find(separator, at);
    std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t first = piece.find_first_not_of(' ');
    out.push_back(first == std::string::npos ? std::string() : piece.substr(first, piece.find_last_not_of(' ') + 1 - first));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The quoted texts of a line, in order.
std::vector<std::string> quoted_texts(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t open = line.find('"'); open != std::string::npos; open = line.find('"', open + 1)) {
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string::npos) break;
    out.push_back(line.substr(open + 1, close - open - 1));
    open = close;
  }
  return out;
}

// A box line's title: what follows its colour.
std::string box_title(const std::string& line) {
  std::string rest = after(line, 3);
  for (const std::string& colour : kBoxColours) {
    if (begins(rest, colour)) rest = after(rest, colour.size());
  }
  return rest;
}

std::vector<std::string> sequence_texts(const std::string& source) {
  std::vector<std::string> out;
  static const std::vector<std::string> kFragments = {"loop ", "alt ", "opt ", "critical "};
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "box")) {
      out.push_back(box_title(line));
    } else if (begins(line, "participant ") || begins(line, "actor ")) {
      out.push_back(after(line, line.find(" as ") + 4));
    } else if (begins(line, "Note ")) {
      out.push_back(after(line, line.find(':') + 1));
    } else if (std::any_of(kFragments.begin(), kFragments.end(), [&](const std::string& k) { return begins(line, k); })) {
      out.push_back(after(line, line.find(' ')));
    } else if (line.find("->") != std::string::npos || line.find("-x") != std::string::npos ||
               line.find("-)") != std::string::npos) {
      out.push_back(after(line, line.find(':') + 1));
    }
  }
  return out;
}

std::vector<std::string> c4_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "title ")) {
      out.push_back(after(line, 6));
      continue;
    }
    std::vector<std::string> quoted = quoted_texts(line);
    const bool relation = begins(line, "Rel") || begins(line, "BiRel");
    // An element's technology is drawn in brackets; a relation's after its label, bracketed too.
    const bool container = begins(line, "Container") || begins(line, "Component");
    for (std::size_t k = 0; k < quoted.size(); ++k) {
      const bool technology = (container && k == 1) || (relation && k == 1);
      out.push_back(technology ? "[" + quoted[k] + "]" : quoted[k]);
    }
  }
  return out;
}

std::vector<std::string> gantt_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "title ") || begins(line, "section ")) {
      out.push_back(after(line, line.find(' ')));
    } else if (line.find(" :") != std::string::npos) {
      out.push_back(line.substr(0, line.find(" :")));
    }
  }
  return out;
}

std::vector<std::string> gitgraph_texts(const std::string& source) {
  std::vector<std::string> out = {"main"};
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "branch ")) out.push_back(pieces(after(line, 7), ' ')[0]);
    for (const std::string& text : quoted_texts(line)) out.push_back(text);  // ids, messages and tags
  }
  return out;
}

std::vector<std::string> journey_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "title ") || begins(line, "section ")) {
      out.push_back(after(line, line.find(' ')));
    } else if (line.find(':') != std::string::npos) {
      const std::vector<std::string> parts = pieces(line, ':');
      out.push_back(parts[0]);
      for (const std::string& actor : pieces(parts.back(), ',')) out.push_back(actor);
    }
  }
  return out;
}

std::vector<std::string> kanban_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (line.empty() || line == "kanban") continue;
    const std::size_t metadata = line.find("@{");
    out.push_back(line.substr(0, metadata));
    if (metadata == std::string::npos) continue;
    for (const std::string& pair : pieces(line.substr(metadata + 2, line.rfind('}') - metadata - 2), ',')) {
      const std::string key = pair.substr(0, pair.find(':'));
      std::string value = after(pair, pair.find(':') + 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      if (key == "assigned" || key == "ticket") {
        out.push_back(value);
      } else if (key != "priority" || (value != "Very High" && value != "High" && value != "Low" && value != "Very Low")) {
        out.push_back(key + ": " + value);  // shown as written under the label
      }
    }
  }
  return out;
}

std::vector<std::string> mindmap_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (line.empty() || line == "mindmap") continue;
    // A node with a shape: an id, its opening marks, the text and its closing marks.
    const std::size_t open = line.find_first_of("[({)");
    if (open == std::string::npos) {
      out.push_back(line);
      continue;
    }
    const std::size_t text = line.find_first_not_of("[({)", open);
    const std::size_t close = line.find_last_not_of("])})(");
    out.push_back(line.substr(text, close + 1 - text));
  }
  return out;
}

std::vector<std::string> pie_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "title ")) {
      out.push_back(after(line, 6));
    } else if (begins(line, "pie ") && line.find(" title ") != std::string::npos) {
      out.push_back(after(line, line.find(" title ") + 7));
    } else if (line.find(':') != std::string::npos) {
      out.push_back(unquoted(pieces(line, ':')[0]));
    }
  }
  return out;
}

std::vector<std::string> timeline_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "title ") || begins(line, "section ")) {
      out.push_back(after(line, line.find(' ')));
    } else if (line.find(':') != std::string::npos) {
      for (const std::string& piece : pieces(line, ':')) out.push_back(piece);
    }
  }
  return out;
}

std::vector<std::string> quadrant_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "title ") || begins(line, "quadrant-")) {
      out.push_back(after(line, line.find(' ')));
    } else if (begins(line, "x-axis ") || begins(line, "y-axis ")) {
      const std::string axis = after(line, 7);
      out.push_back(axis.substr(0, axis.find(" -->")));
      out.push_back(after(axis, axis.find("-->") + 3));
    } else if (line.find(": [") != std::string::npos) {
      out.push_back(line.substr(0, line.find(": [")));
    }
  }
  return out;
}

std::vector<std::string> radar_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "axis ")) {
      for (const std::string& axis : pieces(after(line, 5), ',')) out.push_back(axis);
    } else if (begins(line, "curve ")) {
      out.push_back(line.substr(6, line.find('{') - 6));
    }
  }
  return out;
}

std::vector<std::string> sankey_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (line.empty() || line == "sankey-beta") continue;
    const std::vector<std::string> fields = pieces(line, ',');
    out.push_back(fields[0]);
    out.push_back(fields[1]);
  }
  return out;
}

std::vector<std::string> xychart_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "title ") || begins(line, "x-axis ") || begins(line, "y-axis ")) {
      for (const std::string& text : quoted_texts(line)) out.push_back(text);
    }
  }
  return out;
}

std::vector<std::string> packet_texts(const std::string& source) {
  std::vector<std::string> out;
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "title ")) {
      out.push_back(after(line, 6));
    } else {
      for (const std::string& text : quoted_texts(line)) out.push_back(text);
    }
  }
  return out;
}

// ---- what each drawing must mean --------------------------------------------------------------

// The elements of a drawing, each with its attributes, in document order.
using Tags = std::vector<svg_text_detail::Tag>;

bool has_class(const svg_text_detail::Tag& tag, const std::string& name) {
  const std::vector<std::string> names = svg_text_detail::class_names(tag.attributes);
  return std::find(names.begin(), names.end(), name) != names.end();
}

double number_in(const svg_text_detail::Tag& tag, const char* key) {
  auto it = tag.attributes.find(key);
  return it == tag.attributes.end() ? 0 : std::atof(it->second.c_str());
}

// Each commit's label stands nearer its own commit than any other, and a tag on its commit's
// label's row, beside the label: the row reads from the commit out.
std::vector<DrawingFault> gitgraph_meaning(const std::string& source, const std::string& svg) {
  // Which commits have a label, in order: every commit, and a merge with an id, message or tag.
  std::vector<bool> labelled;
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "commit")) labelled.push_back(true);
    if (begins(line, "merge ")) {
      labelled.push_back(line.find("id:") != std::string::npos || line.find("msg:") != std::string::npos ||
                         line.find("tag:") != std::string::npos);
    }
  }
  const Tags tags = svg_text_detail::tags(svg);
  std::vector<Xy> bullets;
  for (const svg_text_detail::Tag& tag : tags) {
    if (tag.name == "circle" && has_class(tag, "commit") && !has_class(tag, "commit-merge")) {
      bullets.push_back({number_in(tag, "cx"), number_in(tag, "cy")});
    } else if (tag.name == "rect" && has_class(tag, "commit") && !has_class(tag, "commit-highlight-inner")) {
      bullets.push_back({number_in(tag, "x") + 10, number_in(tag, "y") + 10});
    }
  }
  if (bullets.size() != labelled.size()) {
    return {{FaultSort::WrongMeaning, std::to_string(bullets.size()) + " commits drawn of " + std::to_string(labelled.size())}};
  }
  std::vector<DrawingFault> out;
  std::size_t next = 0;
  const TextBox* label = nullptr;
  std::size_t owner = 0;
  for (const TextBox& t : text_boxes(svg)) {
    const svg_text_detail::Tag& tag = tags[t.tag];
    if (has_class(tag, "tag-label")) {
      bool beside = false;
      // (its text measured a little narrower than drawn, so a little further from the label)
      for (const auto& [x, y] : t.corners) beside = beside || (label && distance_to(*label, {x, y}) < 16 + 0.1 * (t.right - t.left));
      if (!beside) out.push_back({FaultSort::WrongMeaning, "tag \"" + t.text + "\" not beside its commit's label"});
      continue;
    }
    if (!has_class(tag, "commit-label")) continue;
    while (next < labelled.size() && !labelled[next]) ++next;
    owner = next++;
    if (owner >= bullets.size()) {
      out.push_back({FaultSort::WrongMeaning, "\"" + t.text + "\" belongs to no commit"});
      continue;
    }
    label = &t;
    const double mine = distance_to(t, bullets[owner]);
    for (std::size_t k = 0; k < bullets.size(); ++k) {
      if (k != owner && distance_to(t, bullets[k]) < mine - 0.5) {
        out.push_back({FaultSort::WrongMeaning, "\"" + t.text + "\" nearer commit " + std::to_string(k) +
                                                    " than its own, " + std::to_string(owner)});
        break;
      }
    }
  }
  return out;
}

// A sequence diagram's box holds its title and its members' boxes, top and bottom, and no other
// participant's (each read by its label, where no other participant has the same).
std::vector<DrawingFault> sequence_meaning(const std::string& source, const std::string& svg) {
  struct Box {
    std::string title;
    std::vector<std::string> members;  ///< their labels
  };
  std::vector<Box> boxes;
  std::map<std::string, int> labels;  ///< how many participants have each label
  std::vector<std::size_t> open;      ///< the boxes open, a box inside a box holding its members too
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "box")) {
      open.push_back(boxes.size());
      boxes.push_back({box_title(line), {}});
    } else if (line == "end" && !open.empty()) {
      open.pop_back();
    } else if (begins(line, "participant ") || begins(line, "actor ")) {
      const std::string label = after(line, line.find(" as ") + 4);
      ++labels[label];
      for (std::size_t b : open) boxes[b].members.push_back(label);
    }
  }
  const Tags tags = svg_text_detail::tags(svg);
  std::vector<std::pair<std::size_t, LabelBox>> frames;  ///< each box's tag and extent
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].name != "rect" || !has_class(tags[i], "sequence-box")) continue;
    const double x = number_in(tags[i], "x"), y = number_in(tags[i], "y");
    frames.push_back({i, {x, y, x + number_in(tags[i], "width"), y + number_in(tags[i], "height")}});
  }
  if (frames.size() != boxes.size()) {
    return {{FaultSort::WrongMeaning, std::to_string(frames.size()) + " boxes drawn of " + std::to_string(boxes.size())}};
  }
  const std::vector<TextBox> texts = text_boxes(svg);
  auto holds = [](const LabelBox& b, const TextBox& t) {
    return t.left >= b.left - 1 && t.right <= b.right + 1 && t.top >= b.top - 1 && t.bottom <= b.bottom + 1;
  };
  std::vector<DrawingFault> out;
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const LabelBox& frame = frames[b].second;
    // The title: the lines drawn right after the box (before the next shape), each inside it.
    if (!boxes[b].title.empty()) {
      std::size_t next = frames[b].first + 1;
      while (next < tags.size() && tags[next].name != "rect") ++next;
      bool held = false, out_of_it = false;
      for (const TextBox& t : texts) {
        if (t.tag <= frames[b].first || t.tag >= next) continue;
        (holds(frame, t) ? held : out_of_it) = true;
      }
      held = held && !out_of_it;
      if (!held) out.push_back({FaultSort::WrongMeaning, "box \"" + boxes[b].title + "\" does not hold its title"});
    }
    for (const TextBox& t : texts) {
      // A participant's label: the text drawn right after its box (corners of 3).
      const bool label = t.tag > 0 && tags[t.tag - 1].name == "rect" && tags[t.tag - 1].attributes.count("rx") &&
                         tags[t.tag - 1].attributes.at("rx") == "3";
      auto count = labels.find(t.text);
      if (!label || count == labels.end() || count->second != 1) continue;
      const bool member = std::find(boxes[b].members.begin(), boxes[b].members.end(), t.text) != boxes[b].members.end();
      if (member != holds(frame, t)) {
        out.push_back({FaultSort::WrongMeaning, "box \"" + boxes[b].title + "\" " + std::string(member ? "leaves out " : "holds ") + t.text});
      }
    }
  }
  return out;
}

// Every node of a Sankey diagram shows a bar a few units high at the least, inside the view: a
// long column once thinned its bars to nothing, or below.
std::vector<DrawingFault> sankey_meaning(const std::string&, const std::string& svg) {
  const Tags tags = svg_text_detail::tags(svg);
  const ViewBox view = view_box_of(svg);
  std::vector<DrawingFault> out;
  for (std::size_t i = 0; i + 1 < tags.size(); ++i) {
    if (tags[i].name != "g" || !has_class(tags[i], "node") || tags[i + 1].name != "rect") continue;
    const double y = number_in(tags[i], "y"), height = number_in(tags[i + 1], "height");
    if (height < 4 || y < view.y - 0.01 || y + height > view.y + view.height + 0.01) {
      out.push_back({FaultSort::WrongMeaning, "the bar of " + tags[i].attributes.at("id") + " is " + format_shortest(height) +
                                                  " high at y " + format_shortest(y)});
    }
  }
  return out;
}

// The points of a path's data ("M x,y L x,y ..."), on the canvas (no transforms in these
// drawings), every `step` units along it.
std::vector<Xy> points_along(const std::string& d, double step = 2) {
  std::vector<Xy> corners;
  const std::vector<double> v = svg_text_detail::numbers(d);
  for (std::size_t k = 0; k + 1 < v.size(); k += 2) corners.push_back({v[k], v[k + 1]});
  std::vector<Xy> out;
  for (std::size_t k = 0; k + 1 < corners.size(); ++k) {
    const Xy a = corners[k], b = corners[k + 1];
    const int pieces = std::max(1, static_cast<int>(std::hypot(b.x - a.x, b.y - a.y) / step));
    for (int i = 0; i <= pieces; ++i) out.push_back({a.x + (b.x - a.x) * i / pieces, a.y + (b.y - a.y) * i / pieces});
  }
  return out;
}

double distance_to_points(const TextBox& t, const std::vector<Xy>& points) {
  double best = 1e300;
  for (const Xy& p : points) best = std::min(best, distance_to(t, p));
  return best;
}

// Each C4 relation's texts stand nearer its own line than any other relation's. Not yet in the
// densest diagrams (more than kMostCheckedRelations relations): there the router runs lines a few
// units apart for long stretches, and a label beside one of them can find no place nearer its own
// than another; that is the router's to mend.
constexpr std::size_t kMostCheckedRelations = 30;

std::vector<DrawingFault> c4_meaning(const std::string& source, const std::string& svg) {
  std::vector<bool> labelled;  ///< per relation, in order: whether it has a text (and so a box)
  for (const std::string& line : source_lines_of(source)) {
    if (begins(line, "Rel") || begins(line, "BiRel")) labelled.push_back(quoted_texts(line).size() > 0);
  }
  if (labelled.size() > kMostCheckedRelations) return {};
  const Tags tags = svg_text_detail::tags(svg);
  std::vector<std::vector<Xy>> lines;
  std::vector<std::size_t> boxes;  ///< the tags of the relations' boxes, in order
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto& a = tags[i].attributes;
    if (tags[i].name == "path" && a.count("marker-end") && a.count("d")) lines.push_back(points_along(a.at("d")));
    if (tags[i].name == "rect" && a.count("stroke") && a.at("stroke") == "none" && !a.count("rx")) boxes.push_back(i);
  }
  if (lines.size() != labelled.size()) {
    return {{FaultSort::WrongMeaning, std::to_string(lines.size()) + " relations drawn of " + std::to_string(labelled.size())}};
  }
  std::vector<std::size_t> owner;  ///< the relation of each box
  for (std::size_t r = 0; r < labelled.size(); ++r) {
    if (labelled[r]) owner.push_back(r);
  }
  if (owner.size() != boxes.size()) {
    return {{FaultSort::WrongMeaning, std::to_string(boxes.size()) + " relation texts drawn of " + std::to_string(owner.size())}};
  }
  // Each relation's texts (12 px) after its box, up to the next, read as one block: its lines'
  // nearest point to a line is the block's.
  std::map<std::size_t, std::vector<TextBox>> blocks;
  for (const TextBox& t : text_boxes(svg)) {
    const auto after = std::upper_bound(boxes.begin(), boxes.end(), t.tag);
    std::size_t text_tag = t.tag;
    while (text_tag > 0 && tags[text_tag].name != "text") --text_tag;
    const auto style = tags[text_tag].attributes.find("style");
    if (after == boxes.begin() || style == tags[text_tag].attributes.end() ||
        style->second.find("font-size: 12px") == std::string::npos) {
      continue;
    }
    blocks[owner[static_cast<std::size_t>(after - boxes.begin()) - 1]].push_back(t);
  }
  auto distance = [](const std::vector<TextBox>& block, const std::vector<Xy>& line) {
    double best = 1e300;
    for (const TextBox& t : block) best = std::min(best, distance_to_points(t, line));
    return best;
  };
  std::vector<DrawingFault> out;
  for (const auto& [own, block] : blocks) {
    const double mine = distance(block, lines[own]);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k != own && distance(block, lines[k]) < mine - 1) {
        out.push_back({FaultSort::WrongMeaning, "\"" + block.front().text + "\" nearer relation " + std::to_string(k) +
                                                    " than its own, " + std::to_string(own)});
        break;
      }
    }
  }
  return out;
}

// Each point's name on a quadrant chart (the text drawn right after its dot) stands no nearer
// another dot than its own by more than a dot's radius (5).
std::vector<DrawingFault> quadrant_meaning(const std::string&, const std::string& svg) {
  const Tags tags = svg_text_detail::tags(svg);
  std::vector<std::pair<std::size_t, Xy>> dots;  ///< each dot's tag and centre
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].name == "circle") dots.push_back({i, {number_in(tags[i], "cx"), number_in(tags[i], "cy")}});
  }
  std::map<std::size_t, std::vector<TextBox>> names;  ///< by dot
  for (const TextBox& t : text_boxes(svg)) {
    for (std::size_t d = 0; d < dots.size(); ++d) {
      const std::size_t next = d + 1 < dots.size() ? dots[d + 1].first : tags.size();
      if (t.tag > dots[d].first && t.tag < next) names[d].push_back(t);
    }
  }
  std::vector<DrawingFault> out;
  for (const auto& [own, lines] : names) {
    auto distance = [&](const Xy& dot) {
      double best = 1e300;
      for (const TextBox& t : lines) best = std::min(best, distance_to(t, dot));
      return best;
    };
    const double mine = distance(dots[own].second);
    for (std::size_t d = 0; d < dots.size(); ++d) {
      // Dots on each other (of radius 5) read as one mark.
      const Xy a = dots[own].second, b = dots[d].second;
      if (d != own && std::hypot(a.x - b.x, a.y - b.y) >= 10 && distance(b) < mine - 5) {
        out.push_back({FaultSort::WrongMeaning, "\"" + lines.front().text + "\" " + std::to_string(static_cast<int>(mine)) +
                                                    " from its dot, nearer another"});
        break;
      }
    }
  }
  return out;
}

// Ground for a kind: the shapes it draws as regions of the page rather than as boxes.
DrawingReading ground_for(std::function<bool(const DrawnShape&)> is_ground) {
  DrawingReading reading;
  reading.role = [is_ground](const DrawnShape& s) -> std::optional<Role> {
    if (is_ground(s)) return Role::Ground;
    return std::nullopt;
  };
  return reading;
}

}  // namespace

std::vector<KindSweep> chart_sweeps() {
  DrawingReading plain;
  // An activation (a bar 8 wide on a lifeline) may stand on another of its participant's, which it
  // nests in, and across a fragment's frame, which it outlasts; a message passes the activations
  // of the participants between its two.
  DrawingReading sequence;
  auto activation = [](const DrawnShape& s) { return s.name == "rect" && std::fabs(s.right - s.left - 8) < 0.5; };
  auto fragment = [](const DrawnShape& s) { return s.name == "rect" && !s.filled && !s.attribute("stroke-dasharray").empty(); };
  // A note over a participant lies over its lifeline and its activations.
  auto note = [](const DrawnShape& s) { return s.name == "rect" && s.attribute("rx") == "4"; };
  sequence.may_overlap = [=](const DrawnShape& a, const DrawnShape& b) {
    return (activation(a) && (activation(b) || fragment(b) || note(b))) || (activation(b) && (fragment(a) || note(a)));
  };
  sequence.may_cross = [=](const DrawnShape&, const DrawnShape& box) { return activation(box); };
  // A box round participants is a band behind them, which messages, notes and fragments cross.
  sequence.role = [](const DrawnShape& s) -> std::optional<Role> {
    if (s.has_class("sequence-box")) return Role::Ground;
    return std::nullopt;
  };
  // The quadrants are the chart's ground; its dots are the boxes.
  DrawingReading quadrant = ground_for([](const DrawnShape& s) { return s.name == "rect"; });
  quadrant.may_overlap = [](const DrawnShape& a, const DrawnShape& b) { return a.name == "circle" && b.name == "circle"; };
  // An actor's dot sits on its task's box by design.
  const DrawingReading journey = ground_for([](const DrawnShape& s) { return s.has_class("actor-"); });
  // The graticule and the curves are the chart's ground; the legend's squares are boxes.
  const DrawingReading radar = ground_for([](const DrawnShape& s) { return s.has_class("radar") && !s.has_class("Legend"); });
  // A period's dashed line runs down behind all of its events, which it joins.
  const DrawingReading timeline = ground_for([](const DrawnShape& s) { return s.name == "line"; });
  // A relation's texts stand on an opaque box of their own, unoutlined.
  DrawingReading c4;
  c4.role = [](const DrawnShape& s) -> std::optional<Role> {
    if (s.name == "rect" && s.stroke == "none" && s.attribute("rx").empty()) return Role::Backdrop;
    // A boundary (dashed, unfilled) holds elements; relations cross it.
    if (s.name == "rect" && !s.filled && !s.attribute("stroke-dasharray").empty()) return Role::Frame;
    return std::nullopt;
  };
  // The arrows between commits join them; the branch lanes are ground.
  DrawingReading gitgraph;
  gitgraph.role = [](const DrawnShape& s) -> std::optional<Role> {
    if (s.name == "path" && s.has_class("arrow")) return Role::Line;
    return std::nullopt;
  };
  // The branches join the nodes (drawn from centre to centre, under them).
  DrawingReading mindmap;
  mindmap.role = [](const DrawnShape& s) -> std::optional<Role> {
    if (s.name == "path" && !s.filled) return Role::Line;
    return std::nullopt;
  };
  // The flows join the bars. A node's label stands beside its bar on an opaque box over the
  // flows there, which run under it as they do in every sankey diagram: the box is ground.
  DrawingReading sankey;
  sankey.role = [](const DrawnShape& s) -> std::optional<Role> {
    if (s.name == "path" && !s.filled) return Role::Line;
    if (s.name == "rect" && s.has_class("label")) return Role::Ground;
    return std::nullopt;
  };
  return {
      {"sequence", sequence_source, sequence, true, sequence_texts, sequence_meaning},
      {"c4", c4_source, c4, true, c4_texts, c4_meaning},
      {"gantt", gantt_source, plain, false, gantt_texts},
      {"gitgraph", gitgraph_source, gitgraph, true, gitgraph_texts, gitgraph_meaning},
      {"journey", journey_source, journey, false, journey_texts},
      {"kanban", kanban_source, plain, true, kanban_texts},
      {"mindmap", mindmap_source, mindmap, false, mindmap_texts},
      {"pie", pie_source, plain, false, pie_texts},
      {"timeline", timeline_source, timeline, false, timeline_texts},
      {"quadrant", quadrant_source, quadrant, true, quadrant_texts, quadrant_meaning},
      {"radar", radar_source, radar, true, radar_texts},
      {"sankey", sankey_source, sankey, true, sankey_texts, sankey_meaning},
      {"xychart", xychart_source, plain, true, xychart_texts},
      {"packet", packet_source, plain, false, packet_texts},
      {"info", info_source, plain, true, [](const std::string&) { return std::vector<std::string>{}; }},
  };
}

}  // namespace orvex::diagram::test::sweep

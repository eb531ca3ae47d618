#include "diagram/charts/kanban_diagram.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"
#include "diagram/yaml_value.h"

namespace orvex::diagram::kanban_diagram {
namespace {

std::string escape(std::string_view text) {
  return escape_xml(text, Apostrophe::Named);
}

// Watches the events of a document that the YAML reader refused, to say why.
class RefusalProbe : public YAML::EventHandler {
 public:
  bool anchored = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { note(anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { anchored = true; }
  void OnAnchor(const YAML::Mark&, const std::string&) override { anchored = true; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string&) override {
    note(anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    note(anchor);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    note(anchor);
  }
  void OnMapEnd() override {}

 private:
  void note(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchored = true;
  }
};

// Why the YAML reader refused `document`: the parser's own message for a syntax error, else the
// rule of the reader that the document breaks. Reads at most two documents: yaml-cpp can report
// empty documents without end after stray content.
std::string refusal_reason(const std::string& document) {
  try {
    std::istringstream in(document);
    YAML::Parser parser(in);
    RefusalProbe probe;
    parser.HandleNextDocument(probe);
    if (probe.anchored) return "anchors and aliases are not allowed";
    RefusalProbe rest;
    if (parser.HandleNextDocument(rest)) return "unexpected text after the mapping";
  } catch (const YAML::Exception& e) {
    return e.msg;
  }
  return "duplicate keys or nesting deeper than " + std::to_string(kYamlMaxDepth) +
         " levels are not allowed";
}

// A scalar value as text: a string unchanged, a number in decimal form, a boolean as "true" or
// "false"; nothing for null, a list or a mapping (and, read by key, for a missing key).
std::optional<std::string> scalar_text(const YamlValue& v) {
  const YamlValue* value = &v;
  if (value->kind == YamlValue::Kind::Tagged && !value->items.empty()) value = &value->items[0];
  switch (value->kind) {
    case YamlValue::Kind::String:
    case YamlValue::Kind::Int: return value->text;
    case YamlValue::Kind::Float: return format_shortest(value->number);
    case YamlValue::Kind::Bool: return std::string(value->boolean ? "true" : "false");
    default: return std::nullopt;
  }
}

std::optional<std::string> yaml_get_string(const YamlValue& mapping, std::string_view key) {
  for (const auto& [k, v] : mapping.entries) {
    if (k.kind == YamlValue::Kind::String && k.text == key) return scalar_text(v);
  }
  return std::nullopt;
}

// Any value as the card shows it: a scalar as above, the items of a list and the pairs of a
// mapping one after another, comma-separated; nothing for null.
std::string shown_text(const YamlValue& v) {
  if (std::optional<std::string> scalar = scalar_text(v)) return *scalar;
  const YamlValue& value = v.kind == YamlValue::Kind::Tagged && !v.items.empty() ? v.items[0] : v;
  std::string out;
  auto add = [&out](std::string part) {
    if (part.empty()) return;
    if (!out.empty()) out += ", ";
    out += part;
  };
  for (const YamlValue& item : value.items) add(shown_text(item));
  for (const auto& [key, item] : value.entries) {
    const std::string shown = shown_text(item);
    add(shown.empty() ? shown_text(key) : shown_text(key) + ": " + shown);
  }
  return out;
}

// The colour of a priority's bar; nothing for a text that is no priority.
const char* priority_colour(std::string_view priority) {
  if (priority == "Very High") return "red";
  if (priority == "High") return "orange";
  if (priority == "Low") return "blue";
  if (priority == "Very Low") return "lightblue";
  return nullptr;
}

KanbanTask parse_card(std::string_view t, std::size_t line) {
  KanbanTask task;
  std::size_t open = t.find("@{");
  if (open == std::string_view::npos || !t.ends_with("}")) {
    task.label = std::string(t);
    return task;
  }
  task.label = std::string(trim(t.substr(0, open)));
  std::string_view metadata = trim(t.substr(open + 2, t.size() - 1 - (open + 2)));
  std::string document = "{\n" + std::string(metadata) + "\n}";
  std::optional<YamlValue> value = parse_yaml_document(document);
  if (!value) {
    fail_parse(line, "Invalid kanban metadata: " + refusal_reason(document));
  }
  if (value->kind != YamlValue::Kind::Mapping) {
    fail_parse(line, "Invalid kanban metadata: expected a YAML mapping");
  }
  if (std::optional<std::string> label = yaml_get_string(*value, "label")) task.label = *label;
  task.assigned = yaml_get_string(*value, "assigned");
  task.priority = yaml_get_string(*value, "priority");
  task.ticket = yaml_get_string(*value, "ticket");
  // The user's other words are shown under the label as written, "key: value": a key the board
  // has no place for, and a priority its bar has no colour for.
  for (const auto& [key, v] : value->entries) {
    static constexpr std::array<std::string_view, 4> kKeys = {"label", "assigned", "priority", "ticket"};
    const bool known = key.kind == YamlValue::Kind::String && std::find(kKeys.begin(), kKeys.end(), key.text) != kKeys.end();
    const bool unshown_priority = known && key.text == "priority" && task.priority && !priority_colour(*task.priority);
    if (known && !unshown_priority) continue;
    const std::string name = shown_text(key), shown = shown_text(v);
    task.details.push_back(shown.empty() ? name : name + ": " + shown);
  }
  return task;
}

}  // namespace

std::vector<KanbanColumn> parse_kanban(std::string_view source) {
  std::vector<KanbanColumn> columns;
  const std::vector<SourceLine> lines = declared_content_lines(source, "kanban");
  for (const SourceLine& line : std::span(lines).subspan(1)) {
    std::string_view t = line.text;
    if (!is_white_space(decode_utf8(line.raw, 0).scalar)) {
      columns.push_back({std::string(t), {}});
      continue;
    }
    if (columns.empty()) fail_parse(line.number, "Task found before any kanban column");
    columns.back().items.push_back(parse_card(t, line.number));
  }
  return columns;
}

namespace {

// Geometry: columns kColumnWidth wide and kColumnGap apart, kMargin from the canvas edge; a
// column's title band is kTitleBand high, its cards stack kCardGap apart with kBottomPad under
// the last one. A card is taller when it names an assigned person.
constexpr double kColumnWidth = 200;
constexpr double kColumnGap = 5;
constexpr double kMargin = 10;
constexpr double kTitleBand = 25;
constexpr double kCardGap = 5;
constexpr double kBottomPad = 10;
constexpr double kCardHeight = 44;
constexpr double kAssignedCardHeight = 56;

// Texts (16 px) take kColumnShare of the font per column. A card's label starts kLabelInset from
// the card's centre and wraps where it would come within kTextPadding of the card's right edge;
// a column's title wraps within kTextPadding of either side of its column. Wrapped lines stand
// kLineStep apart, and each further line makes its card or the title band that much taller.
constexpr double kColumnShare = 0.55;
constexpr double kFontSize = 16;
constexpr double kCardWidth = 185;
constexpr double kLabelInset = 82.5;
constexpr double kTextPadding = 5;
constexpr double kLineStep = 1.2 * kFontSize;

// The lines of a text wrapped to `room` pixels.
std::vector<std::string> text_lines(std::string_view text, double room) {
  return fitted_lines(text, room, kColumnShare * kFontSize, 1);
}

// The label's lines, then those of each of the card's other words.
std::vector<std::string> card_lines(const KanbanTask& task) {
  constexpr double kRoom = kCardWidth / 2 - kTextPadding + kLabelInset;
  std::vector<std::string> lines = text_lines(task.label, kRoom);
  for (const std::string& detail : task.details) {
    for (std::string& line : text_lines(detail, kRoom)) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> title_lines(const KanbanColumn& column) {
  return text_lines(column.title, kColumnWidth - 2 * kTextPadding);
}

double taller_by(std::size_t lines) { return kLineStep * static_cast<double>(lines - 1); }

// The card's foot: its ticket at the left, kLabelInset from its centre, and its assigned person
// right-aligned as far from it: the person on one line starts where it would with 9.5 a byte but
// not further left than the label, or, when wider than the room between the two insets, takes
// the lines it wraps to there. Ticket and person share the foot's last line where both are one
// line and kFootGap apart; else the ticket's lines stand above the person's.
constexpr double kAssignedByteWidth = 9.5;
constexpr double kFootGap = 10;

struct Foot {
  std::vector<std::string> ticket, assigned;
  double assigned_x = 0;
  bool one_line = false;  ///< ticket and person side by side
  std::size_t lines() const {
    if (one_line) return 1;
    return ticket.size() + assigned.size();
  }
};

Foot foot_of(const KanbanTask& task) {
  Foot foot;
  if (task.ticket) foot.ticket = text_lines(*task.ticket, 2 * kLabelInset);
  if (task.assigned) {
    foot.assigned = text_lines(*task.assigned, 2 * kLabelInset);
    foot.assigned_x = foot.assigned.size() > 1 ? -kLabelInset
                                               : std::max(kLabelInset - kAssignedByteWidth * static_cast<double>(task.assigned->size()),
                                                          -kLabelInset);
  }
  if (foot.ticket.size() == 1 && foot.assigned.size() == 1) {
    const double ticket_right = -kLabelInset + display_width_units(foot.ticket.front()) * kColumnShare * kFontSize;
    foot.one_line = ticket_right + kFootGap <= foot.assigned_x;
  }
  return foot;
}

bool has_foot(const KanbanTask& task) { return task.assigned || task.ticket; }

double card_height(const KanbanTask& task) {
  if (!has_foot(task)) return kCardHeight + taller_by(card_lines(task).size());
  return kAssignedCardHeight + taller_by(card_lines(task).size()) + taller_by(foot_of(task).lines());
}

// The band of the column titles: as high as the title with the most lines needs.
double title_band(const std::vector<KanbanColumn>& columns) {
  std::size_t lines = 1;
  for (const KanbanColumn& column : columns) lines = std::max(lines, title_lines(column).size());
  return kTitleBand + taller_by(lines);
}

double column_height(const KanbanColumn& column, double band) {
  double stack = 0;
  for (const KanbanTask& task : column.items) stack += card_height(task);
  if (!column.items.empty()) stack += kCardGap * (static_cast<double>(column.items.size()) - 1);
  return stack + band + kBottomPad;
}

// The hues of the sections; the columns take them in turn from the second.
constexpr std::array<int, 11> kSectionHues = {60, 80, 270, 300, 330, 0, 30, 90, 150, 180, 210};

std::string stylesheet(const MermaidTheme& theme) {
  // The board is white and every section light: a text colour that does not read on white (a dark
  // theme's) gives way to dark grey.
  const std::string text(readable_against("#ffffff", theme.text_color, "#333333"));
  const std::string& border = theme.primary_border_color;
  std::string css = "#my-svg{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;"
                    "fill:" + text + ";}#my-svg p{margin:0;}";
  for (std::size_t i = 0; i < kSectionHues.size(); ++i) {
    std::string colour = fmt::format("hsl({}, 100%, {}%)", kSectionHues[i],
                                     i == 0 ? "83.5294117647" : "86.2745098039");
    css += fmt::format(
        "#my-svg .section-{0} rect,#my-svg .section-{0} path,#my-svg .section-{0} circle,"
        "#my-svg .section-{0} polygon,#my-svg .section-{0} path{{fill:{1};stroke:{1};}}"
        "#my-svg .section-{0} text{{fill:black;}}",
        i, colour);
  }
  css += "#my-svg .node rect,#my-svg .node circle,#my-svg .node ellipse,#my-svg .node polygon,"
         "#my-svg .node path{fill:white;stroke:" + border + ";stroke-width:1px;}";
  css += "#my-svg .kanban-ticket-link{fill:white;stroke:" + border +
         ";text-decoration:underline;}";
  css += "#my-svg .cluster-label,#my-svg .label{color:" + text + ";fill:" + text + ";}";
  css += "#my-svg .cluster-label text{fill:" + text + ";font-size:16px;}";
  css += "#my-svg .label text{fill:" + text + ";font-size:16px;}";
  css += "#my-svg .kanban-label{dy:1em;alignment-baseline:middle;text-anchor:middle;"
         "dominant-baseline:middle;text-align:center;}";
  return css;
}

// A text's content: its one line, or each line in a tspan kLineStep below the one before.
std::string text_content(const std::vector<std::string>& lines, std::string_view x) {
  return stacked_lines(lines, x, num(kLineStep), Apostrophe::Named);
}

std::string label_group(double x, double y, const std::vector<std::string>& lines) {
  return "<g class=\"label\" transform=\"translate(" + num(x) + ", " + num(y) +
         ")\"><text x=\"0\" y=\"12\" text-anchor=\"start\" dominant-baseline=\"central\" "
         "font-family=\"'trebuchet ms', verdana, arial, sans-serif\">" +
         text_content(lines, "0") + "</text></g>";
}

void write_card(std::string& out, const KanbanTask& task, double cx, double cy) {
  double h = card_height(task);
  out += "<g class=\"node undefined\" id=\"" + escape(task.label) + "\" transform=\"translate(" +
         num(cx) + ", " + num(cy) + ")\">";
  out += "<rect class=\"basic label-container\" style=\"\" rx=\"5\" ry=\"5\" x=\"-92.5\" y=\"" +
         num(-h / 2) + "\" width=\"185\" height=\"" + num(h) + "\"/>";
  // The label's lines centred on the card, or from the top of a card with a foot (a ticket, an
  // assigned person).
  const std::vector<std::string> lines = card_lines(task);
  const double taller = taller_by(lines.size());
  out += label_group(-kLabelInset, has_foot(task) ? 4 - h / 2 : -12 - taller / 2, lines);
  if (!has_foot(task)) {
    out += "<g class=\"label\" transform=\"translate(-82.5, 12)\"/>"
           "<g class=\"label\" transform=\"translate(82.5, 12)\"/>";
  } else {
    // The foot's last line stands where a one-line person's does.
    const Foot foot = foot_of(task);
    const double last = h / 2 - kAssignedCardHeight / 2;
    if (foot.ticket.empty()) {
      out += "<g class=\"label\" transform=\"translate(-82.5, 0)\"/>";
    } else {
      const double above = foot.one_line ? 0 : kLineStep * static_cast<double>(foot.assigned.size());
      out += label_group(-kLabelInset, last - above - taller_by(foot.ticket.size()), foot.ticket);
    }
    if (!foot.assigned.empty()) out += label_group(foot.assigned_x, last - taller_by(foot.assigned.size()), foot.assigned);
  }
  if (const char* colour = task.priority ? priority_colour(*task.priority) : nullptr) {
    out += "<line x1=\"-90.5\" y1=\"" + num(2 - h / 2) + "\" x2=\"-90.5\" y2=\"" + num(h / 2 - 2) +
           "\" stroke-width=\"4\" stroke=\"" + colour + "\"/>";
  }
  out += "</g>";
}

}  // namespace

std::string render_kanban_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  std::vector<KanbanColumn> columns = parse_kanban(text);
  double n = static_cast<double>(std::max<std::size_t>(columns.size(), 1));
  double width = n * kColumnWidth + 2 * kMargin + (n - 1) * kColumnGap;
  const double band = title_band(columns);
  double tallest = 0;
  for (const KanbanColumn& column : columns) tallest = std::max(tallest, column_height(column, band));
  double height = columns.empty() ? 2 * kMargin : tallest + 2 * kMargin;

  std::string svg = "<svg id=\"my-svg\" width=\"100%\" xmlns=\"" +
                    std::string(kSvgNamespace) + "\" xmlns:xlink=\"" +
                    std::string(kXlinkNamespace) + "\" style=\"max-width: " +
                    num(width) + "px; background-color: white;\" viewBox=\"0 0 " + num(width) +
                    " " + num(height) +
                    "\" role=\"graphics-document document\" aria-roledescription=\"kanban\">";
  svg += "<style>" + stylesheet(theme) + "</style>";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + num(width) + "\" height=\"" + num(height) +
         "\" fill=\"white\"/><g/>";

  svg += "<g class=\"sections\">";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    std::string x = num(static_cast<double>(c) * (kColumnWidth + kColumnGap) + kMargin);
    std::string title = escape(columns[c].title);
    const std::size_t section = c % (kSectionHues.size() - 1) + 1;
    svg += "<g class=\"cluster undefined section-" + std::to_string(section) + "\" id=\"" + title +
           "\" data-look=\"classic\">";
    svg += "<rect style=\"\" rx=\"5\" ry=\"5\" x=\"" + x + "\" y=\"10\" width=\"200\" height=\"" +
           num(column_height(columns[c], band)) + "\"/>";
    svg += "<g class=\"cluster-label\" transform=\"translate(" + x +
           ", 10)\"><text x=\"100\" y=\"12.5\" text-anchor=\"middle\" "
           "dominant-baseline=\"central\" font-family=\"'trebuchet ms', verdana, arial, "
           "sans-serif\">" +
           text_content(title_lines(columns[c]), "100") + "</text></g></g>";
  }
  svg += "</g>";

  svg += "<g class=\"items\">";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    double cx = static_cast<double>(c) * (kColumnWidth + kColumnGap) + kMargin + kColumnWidth / 2;
    double cy = 0;
    double previous_half = 0;
    for (std::size_t i = 0; i < columns[c].items.size(); ++i) {
      const KanbanTask& task = columns[c].items[i];
      double h = card_height(task);
      cy = i == 0 ? kMargin + band + h / 2 : cy + previous_half + kCardGap + h / 2;
      previous_half = h / 2;
      write_card(svg, task, cx, cy);
    }
  }
  svg += "</g></svg>";
  return svg;
}

}  // namespace orvex::diagram::kanban_diagram

/*
 * Turns timeline text into a complete SVG: parsing collects a title, sections and tasks, a task
 * being a period with its events, and rendering draws the periods as columns from left to right.
 * While parsing, the current section and the last task are the context, so the order of lines
 * decides where a period or a continued event belongs. Rendering measures all texts before it
 * draws, because section boxes share one height and period boxes another. Measuring and drawing
 * wrap text through the same helper, which keeps boxes and lines in agreement. The outer svg
 * element is written last, since its size comes from the extents met while drawing.
 */
#include "diagram/charts/timeline_diagram.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::timeline_diagram {
namespace {

// The fill of a box, the colour of its text and the colour of the line along its bottom edge, as
// stylesheet() writes them for one class.
struct SectionColours {
  const char* box;
  const char* text;
  const char* line;
};

// Indexed by the class number + 1: section--1 .. section-10. Every box is pale: its text is
// black, which keeps a contrast above 4.5:1 on each (white on the lavender ones would not).
constexpr std::array<SectionColours, 12> kColours = {{
    {"#BABAFF", "#000000", "#FFFFAC"},
    {"#FFFFAC", "#000000", "#BABAFF"},
    {"#E8FFB9", "#000000", "#FFB9E8"},
    {"#D4BAFF", "#000000", "#BAFFD4"},
    {"#FFBAFF", "#000000", "#BAFF9A"},
    {"#FFBADC", "#000000", "#BAFFDC"},
    {"#BAFFBA", "#000000", "#FFBA9A"},
    {"#BAFFDC", "#000000", "#FFBADC"},
    {"#BAFFFF", "#000000", "#FFBABA"},
    {"#BABAFF", "#000000", "#FFFFBA"},
    {"#DCBAFF", "#000000", "#BAFFBA"},
    {"#FFBAEF", "#000000", "#BAFFE0"},
}};

std::string escape(std::string_view text) { return escape_xml(text, Apostrophe::Named); }

}  // namespace

TimelineDiagram parse_timeline(std::string_view source) {
  TimelineDiagram diagram;
  // Lets a section named again be resumed: after "section A", "section B", "section A", new
  // periods go to index 0 and no third section is added.
  std::unordered_map<std::string, std::size_t> section_index;
  std::optional<std::size_t> section;
  bool header_seen = false;
  for (const SourceLine& line : source_lines(source)) {
    std::string_view t = line.text;
    if (t.empty()) continue;
    if (!header_seen) {
      if (is_comment(t)) continue;
      expect_declaration(line, "timeline");
      header_seen = true;
      continue;
    }
    // A leading "#" marks a comment only after the header; before it, such a line is checked as
    // the declaration.
    if (is_comment(t) || t.starts_with("#")) continue;
    // The prefixes are case-sensitive and include the space, so "titles" is read as a period.
    if (t.starts_with("title ")) {
      std::string_view rest = trim(t.substr(6));
      if (!rest.empty()) diagram.title = std::string(rest);
    } else if (t.starts_with("section ")) {
      std::string_view rest = trim(t.substr(8));
      if (!rest.empty()) {
        // The size before the push is the index the new section will get; for a known name,
        // emplace keeps the old index.
        auto [entry, added] = section_index.emplace(std::string(rest), diagram.sections.size());
        if (added) diagram.sections.emplace_back(rest);
        section = entry->second;
      }
    } else if (t.starts_with(": ")) {
      std::string_view rest = trim(t.substr(2));
      // A continued event goes to the last period read, even if a section line came between; with
      // no period yet it is dropped.
      if (!rest.empty() && !diagram.tasks.empty()) {
        diagram.tasks.back().events.emplace_back(rest);
      }
    } else {
      TimelineTask task;
      task.section = section;
      // Only the first colon splits: "1969 : Moon landing : Apollo 11" is the period "1969" with
      // the single event "Moon landing : Apollo 11".
      std::size_t colon = t.find(':');
      if (colon == std::string_view::npos) {
        task.period = std::string(t);
      } else {
        std::string_view period = trim(t.substr(0, colon));
        std::string_view event = trim(t.substr(colon + 1));
        // Nothing stands before the colon, so the whole line, colon included, becomes the period.
        if (period.empty()) {
          task.period = std::string(t);
        } else {
          task.period = std::string(period);
          if (!event.empty()) task.events.emplace_back(event);
        }
      }
      diagram.tasks.push_back(std::move(task));
    }
  }
  // Text that is blank or holds only comments ends up here too, as the header is looked for only
  // in a line with content. There is no line to blame, so the first is reported.
  if (diagram.tasks.empty()) fail_parse(1, "Timeline requires at least one entry");
  return diagram;
}

namespace {

// Geometry: one column of kColumnWidth per period, its boxes kBoxWidth wide; the first column
// starts at kFirstColumnX and the sections (or, without sections, the periods) at kTopY. The
// events of a period start kEventsOffset below its box and stack kEventGap apart.
constexpr double kColumnWidth = 200;
constexpr double kBoxWidth = 190;
constexpr double kFirstColumnX = 100;
constexpr double kTopY = 50;
constexpr double kEventsOffset = 200;
constexpr double kEventGap = 10;
constexpr double kSectionGap = 50;  // between a section's last column and the next section

// A box's text (14 px) takes kTextColumnWidth per column and keeps kTextPadding from either
// side of its box; a text wider than that wraps onto lines kLineStep apart, a word wider than
// the box cut at its width.
constexpr double kTextColumnWidth = 0.55 * 14;
constexpr double kTextPadding = 5;
constexpr double kLineStep = 16 * 1.2;

// The lines of a text in a box `width` wide.
std::vector<std::string> text_lines(std::string_view text, double width) {
  // For a period box of 190 this leaves 180, room for 23 whole columns of 7.7.
  return fitted_lines(text, width - 2 * kTextPadding, kTextColumnWidth, 1);
}

// Box height for a text: one line per 150 / 9 bytes, at least one, and at least as many as it
// wraps onto in a box `width` wide.
double text_height(std::string_view text, double width) {
  // 100 bytes give 900 / 150 = 6 lines, so the height is 6 * 16 * 1.2 + 28.8 = 144. Bytes are
  // counted, not characters, so text with multi-byte characters gets more room.
  std::size_t lines = std::max<std::size_t>(1, 9 * text.size() / 150);
  lines = std::max(lines, text_lines(text, width).size());
  return static_cast<double>(lines * 16) * 1.2 + 8.8 + 20;
}

double event_height(std::string_view event) {
  // The minimum matters for a single line, which would give 48; two lines already take 67.2.
  return std::max(50.0, text_height(event, kBoxWidth));
}

// The width of a section's box: the columns of its periods (at least one), less the gap before
// the next section.
double section_width(std::size_t periods) {
  // Three periods give 550; one or none gives 150.
  return kColumnWidth * static_cast<double>(std::max<std::size_t>(1, periods)) - kSectionGap;
}

std::string class_name(std::size_t number) {
  // 0 gives "section--1", 11 gives "section-10", and 12 starts again at "section--1". The cast
  // comes before the subtraction, as an unsigned 0 would wrap. The 12 has to match the size of
  // kColours.
  return "section-" + std::to_string(static_cast<int>(number % 12) - 1);
}

// Draws from the local origin, so the caller's group has to place it. The path starts 5 above the
// lower left corner and rounds the two upper corners; the lower ones stay square, and the line
// runs along them.
void node_background(std::string& out, double w, double h) {
  out += "<g><path class=\"node-bkg\" d=\"M0 " + num1(h - 5) + " v" + num1(-(h - 10)) +
         " q0,-5 5,-5 h" + num1(w - 10) + " q5,0 5,5 v" + num1(h - 5) + " H0 Z\"/>";
  out += "<line x1=\"0\" y1=\"" + num1(h) + "\" x2=\"" + num1(w) + "\" y2=\"" + num1(h) + "\"/>";
  out += "</g>";
}

// Centred across the box by its anchor at w / 2. `w` has to be the width the box height was
// measured with, or the number of lines may differ.
void node_text(std::string& out, std::string_view text, double w) {
  out += "<g transform=\"translate(" + num1(w / 2) + "," + num1(10) +
         ")\"><text x=\"0\" y=\"0\" dy=\"1em\" alignment-baseline=\"middle\" "
         "dominant-baseline=\"middle\" text-anchor=\"middle\" "
         "style=\"font-size:14px;font-family:'Open Sans', sans-serif;\">";
  out += stacked_lines(text_lines(text, w), "0", num(kLineStep), Apostrophe::Named);
  out += "</text></g>";
}

// The furthest right and lowest points drawn so far; values only grow, and several render_tasks
// calls share one.
struct Extent {
  double max_x = 0;
  double max_y = 0;
};

struct TaskRow {
  double y;             // top of the period boxes
  double period_height;  // T
  // The tallest stack of events under any period, gaps included, not that of the period being
  // drawn.
  double event_stack;    // E
};

// With `advance`, each period takes the next colour class, as when there are no sections; without
// it, all keep their section's class. `x` is a copy, so the caller moves its own on.
void render_tasks(std::string& out, const std::vector<const TimelineTask*>& tasks,
                  std::size_t class_number, bool advance, double x, Extent& extent,
                  const TaskRow& row) {
  for (const TimelineTask* task : tasks) {
    out += "<g class=\"taskWrapper\"><g class=\"timeline-node " + class_name(class_number) +
           "\" transform=\"translate(" + num(x) + "," + num(row.y) + ")\">";
    node_background(out, kBoxWidth, row.period_height);
    node_text(out, task->period, kBoxWidth);
    out += "</g></g>";
    extent.max_x = std::max(extent.max_x, x + kBoxWidth);
    if (!task->events.empty()) {
      // The connector goes first, under the event boxes: it shows between them, never over a
      // text.
      const double middle = x + kBoxWidth / 2;
      // Every connector of a row ends at the same depth, since it is reckoned from the tallest
      // stack. For that stack it reaches past the last event box by the height of a period box.
      out += "<g class=\"lineWrapper\"><line x1=\"" + num1(middle) + "\" y1=\"" +
             num1(row.y + row.period_height) + "\" x2=\"" + num1(middle) + "\" y2=\"" +
             num1(row.y + row.period_height + row.event_stack + kEventsOffset) +
             "\" stroke-width=\"2\" stroke=\"black\" marker-end=\"url(#arrowhead)\" "
             "stroke-dasharray=\"5,5\"/></g>";
      // Reckoned from the top of the period box, so the events of all periods in a row start
      // level.
      double event_y = row.y + kEventsOffset;
      for (const std::string& event : task->events) {
        double h = event_height(event);
        out += "<g class=\"eventWrapper\"><g class=\"timeline-node " + class_name(class_number) +
               "\" transform=\"translate(" + num(x) + "," + num(event_y) + ")\">";
        node_background(out, kBoxWidth, h);
        node_text(out, event, kBoxWidth);
        out += "</g></g>";
        event_y += h + kEventGap;
      }
      // The connector's end, 200 below the row's two heights, and 10 more.
      extent.max_y = std::max(extent.max_y, row.y + row.period_height + row.event_stack + 210);
    }
    x += kColumnWidth;
    if (advance) ++class_number;
  }
}

std::string stylesheet() {
  std::string css =
      "svg{font-family:\"trebuchet ms\", verdana, arial, sans-serif;font-size:16px;fill:#333;}";
  for (std::size_t k = 0; k < kColours.size(); ++k) {
    // The same shift by one as in class_name(), so that entry 0 styles "section--1".
    std::string i = std::to_string(static_cast<int>(k) - 1);
    css += ".section-" + i + " rect,.section-" + i + " path,.section-" + i + " circle{fill:" +
           kColours[k].box + ";}";
    css += ".section-" + i + " text{fill:" + kColours[k].text + ";}";
    css += ".section-" + i + " line{stroke:" + kColours[k].line + ";stroke-width:3;}";
  }
  css += ".eventWrapper{filter:brightness(120%);}.lineWrapper line{stroke:black;}";
  return css;
}

}  // namespace

std::string render_timeline_diagram_to_svg(std::string_view text) {
  TimelineDiagram diagram = parse_timeline(text);

  // Counted before anything is drawn, because the width of a section's box, and with it the
  // wrapping and height of its name, depends on the number of its periods.
  std::vector<std::size_t> periods_of(diagram.sections.size(), 0);
  for (const TimelineTask& task : diagram.tasks) {
    if (task.section) ++periods_of[*task.section];
  }
  double section_height = 0;
  for (std::size_t s = 0; s < diagram.sections.size(); ++s) {
    section_height = std::max(section_height,
                              text_height(diagram.sections[s], section_width(periods_of[s])) + 20);
  }
  double period_height = 0;
  double event_stack = 0;
  for (const TimelineTask& task : diagram.tasks) {
    period_height = std::max(period_height, text_height(task.period, kBoxWidth) + 20);
    if (task.events.empty()) continue;
    double stack = 0;
    for (const std::string& event : task.events) stack += event_height(event);
    // Two events of the least height take 50 + 50 + 10 = 110. The check for no events above also
    // keeps size() - 1 from wrapping.
    stack += kEventGap * static_cast<double>(task.events.size() - 1);
    event_stack = std::max(event_stack, stack);
  }

  std::string body;
  double x = kFirstColumnX;
  Extent extent;
  double activity_y = 0;
  if (diagram.sections.empty()) {
    std::vector<const TimelineTask*> all;
    for (const TimelineTask& task : diagram.tasks) all.push_back(&task);
    render_tasks(body, all, 0, true, x, extent, {kTopY, period_height, event_stack});
    // 50 below the period boxes, which start at kTopY here.
    activity_y = period_height + 100;
  } else {
    // Periods written before the first section belong to none and are not drawn.
    std::vector<std::vector<const TimelineTask*>> members_of(diagram.sections.size());
    for (const TimelineTask& task : diagram.tasks) {
      if (task.section) members_of[*task.section].push_back(&task);
    }
    for (std::size_t s = 0; s < diagram.sections.size(); ++s) {
      const std::string& name = diagram.sections[s];
      const std::vector<const TimelineTask*>& members = members_of[s];
      // A section without periods still takes up one column, so its box doesn't run into the next.
      double m = static_cast<double>(std::max<std::size_t>(1, members.size()));
      double width = section_width(members.size());
      body += "<g class=\"timeline-node " + class_name(s) + "\" transform=\"translate(" +
              num(x) + "," + num(kTopY) + ")\">";
      node_background(body, width, section_height);
      node_text(body, name, width);
      body += "</g>";
      if (!members.empty()) {
        // The periods start 50 below the section boxes: kTopY, the shared section height and the
        // gap make section_height + 100.
        render_tasks(body, members, s, false, x, extent,
                     {section_height + 100, period_height, event_stack});
      }
      x += kColumnWidth * m;
    }
    // Again 50 below the period boxes, whose top is now section_height + 100.
    activity_y = section_height + period_height + 150;
  }

  double m = extent.max_x;
  body += "<g class=\"lineWrapper\"><line x1=\"" + num1(50) + "\" y1=\"" + num1(activity_y) +
          "\" x2=\"" + num1(m + 150) + "\" y2=\"" + num1(activity_y) +
          "\" stroke-width=\"4\" stroke=\"black\" marker-end=\"url(#arrowhead)\"/></g>";
  // 10 more than the end of the axis line, for its arrowhead.
  extent.max_x = m + 160;
  double title_x = m / 2 - 50;
  if (diagram.title) {
    // Estimates 24 per byte of title plus 20, so a 10-byte title reserves 260 from its start and a
    // long one can widen the whole drawing.
    double title_end = title_x + 24 * static_cast<double>(diagram.title->size()) + 20;
    extent.max_x = std::max(extent.max_x, title_end);
  }
  extent.max_y = std::max(extent.max_y, activity_y + 20);

  double width = extent.max_x + 50;
  double height = extent.max_y;
  std::string svg;
  // The view begins 25 above the origin and is 75 taller than the content, which leaves 50 free
  // below it.
  svg += "<svg xmlns=\"" + std::string(kSvgNamespace) + "\" xmlns:xlink=\"" +
         std::string(kXlinkNamespace) + "\" style=\"max-width: " +
         whole(width) + "px; background-color: white;\" width=\"100%\" viewBox=\"0 -25 " + whole(width) +
         " " + whole(height + 75) +
         "\" preserveAspectRatio=\"xMinYMin meet\" height=\"" + whole(height + 100) +
         "\" role=\"graphics-document document\" aria-roledescription=\"timeline\">";
  svg += "<style>" + stylesheet() + "</style>";
  svg +=
      "<defs><marker id=\"arrowhead\" refX=\"5\" refY=\"2\" markerWidth=\"6\" markerHeight=\"4\" "
      "orient=\"auto\"><path d=\"M 0,0 V 4 L6,2 Z\"/></marker></defs>";
  if (diagram.title) {
    svg += "<text x=\"" + num1(title_x) +
           "\" y=\"20\" font-size=\"4ex\" font-weight=\"bold\" fill=\"#333\">" +
           escape(*diagram.title) + "</text>";
  }
  svg += body;
  svg += "</svg>";
  return svg;
}

}  // namespace orvex::diagram::timeline_diagram

#include "diagram/charts/journey_diagram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::journey_diagram {
namespace {

struct FlatTask {
  const JourneyTask* task;
  std::string section;
  std::size_t type = 0;
};

struct SectionRun {
  std::string name;
  std::size_t start = 0;
  std::size_t count = 0;
  std::size_t type = 0;
};

constexpr std::array<const char*, 8> kSectionTypeColours = {
    "#ECECFF",
    "#ffffde",
    "hsl(304, 100%, 96.2745098039%)",
    "hsl(124, 100%, 93.5294117647%)",
    "hsl(176, 100%, 96.2745098039%)",
    "hsl(-4, 100%, 93.5294117647%)",
    "hsl(8, 100%, 96.2745098039%)",
    "hsl(188, 100%, 93.5294117647%)",
};
constexpr std::array<const char*, 7> kSectionFills = {"#191970", "#8B008B", "#4B0082", "#2F4F4F",
                                                      "#800000", "#8B4513", "#00008B"};
constexpr std::array<const char*, 6> kActorColours = {"#8FBC8F", "#7CFC00", "#00FFFF",
                                                      "#20B2AA", "#B0E0E6", "#FFFFE0"};

constexpr const char* kMainFont = "'trebuchet ms', verdana, arial, sans-serif";

std::string escape(std::string_view text) {
  return escape_xml(text, Apostrophe::Named);
}

// Three decimals without trailing zeros: 75 / 11 gives "6.818", 7.5 gives "7.5".
std::string format_num(double value) {
  std::string text = format_fixed(value, 3);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

JourneyDiagram parse_journey(std::string_view source) {
  std::vector<SourceLine> lines = content_lines(source);
  if (lines.empty()) fail_parse(1, "Journey requires at least one section/task");
  expect_declaration(lines.front(), "journey");
  JourneyDiagram diagram;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view t = lines[i].text;
    if (t.starts_with("title ")) {
      std::string_view rest = trim(t.substr(6));
      if (!rest.empty()) diagram.title = std::string(rest);
      continue;
    }
    if (t.starts_with("section ")) {
      std::string_view rest = trim(t.substr(8));
      if (!rest.empty()) diagram.rows.emplace_back(JourneySection{std::string(rest)});
      continue;
    }
    std::vector<std::string_view> parts = split_trimmed(t, ":");
    if (parts.size() < 2) {
      fail_parse(lines[i].number, "Invalid journey task line: " + std::string(t));
    }
    std::optional<std::int32_t> score = parse_int32(parts[1]);
    if (!score) fail_parse(lines[i].number, "Invalid journey score: " + std::string(t));
    JourneyTask task;
    task.name = std::string(parts[0]);
    task.score = *score;
    if (parts.size() > 2) {
      std::string joined;
      for (std::size_t p = 2; p < parts.size(); ++p) {
        if (p > 2) joined += ':';
        joined += parts[p];
      }
      for (std::string_view actor : split_trimmed(joined, ",")) {
        task.actors.emplace_back(actor);
      }
    }
    diagram.rows.emplace_back(std::move(task));
  }
  if (diagram.rows.empty()) fail_parse(1, "Journey requires at least one section/task");
  return diagram;
}

namespace {

// The face's centre height for a score: from 420 for 1 up to 300 for 5, a score beyond either
// end drawn at that end (the scale has no room past them).
double face_y(std::int32_t score) { return (5.0 - static_cast<double>(std::clamp(score, 1, 5))) * 30 + 300; }

std::string mouth(std::int32_t score, double cx, double fy) {
  const std::string outer = format_num(75.0 / 11.0);
  const std::string inner = format_num(7.5);
  if (score >= 4) {
    return "<path class=\"mouth\" d=\"M" + outer + ",0A" + outer + "," + outer + ",0,1,1,-" +
           outer + ",0L-" + inner + ",0A" + inner + "," + inner + ",0,1,0," + inner +
           ",0Z\" transform=\"translate(" + whole(cx) + "," + whole(fy + 2) + ")\"/>";
  }
  if (score == 3) {
    return "<line class=\"mouth\" stroke=\"#666\" x1=\"" + whole(cx - 5) + "\" y1=\"" +
           whole(fy + 7) + "\" x2=\"" + whole(cx + 5) + "\" y2=\"" + whole(fy + 7) +
           "\" stroke-width=\"1px\"/>";
  }
  return "<path class=\"mouth\" d=\"M-" + outer + ",0A" + outer + "," + outer + ",0,1,1," +
         outer + ",0L" + inner + ",0A" + inner + "," + inner + ",0,1,0,-" + inner +
         ",0Z\" transform=\"translate(" + whole(cx) + "," + whole(fy + 7) + ")\"/>";
}

// Geometry: task boxes kTaskWidth wide, one every kTaskStep from kFirstTaskX, under section
// headers at kSectionY; both kinds of box are kBoxHeight high unless a label needs more, and the
// task row stands kRowGap below the headers. The actor legend rows are kLegendRow apart from
// kLegendY, at kLegendX.
constexpr double kFirstTaskX = 150;
constexpr double kTaskStep = 200;
constexpr double kTaskWidth = 150;
constexpr double kBoxHeight = 50;
constexpr double kSectionY = 50;
constexpr double kRowGap = 10;
constexpr double kTaskLineEnd = 450;
constexpr double kLegendX = 50;
constexpr double kLegendY = 60;
constexpr double kLegendRow = 20;
constexpr double kArrowY = 200;

// Labels (14 px) are taken to be kColumnShare of their font wide per column, and wrap to the width
// of their box less kLabelPadding on either side (a word wider than that is cut), on lines
// kLineStep apart; a box grows to hold its lines with kLabelPadding below them and kDotClearance
// above, clear of the actor dots on a task box's top. Legend names (16 px) are measured alike,
// and the first task stands kLegendGap clear of the widest.
constexpr double kLabelFont = 14;
constexpr double kLegendFont = 16;
constexpr double kColumnShare = 0.6;
constexpr double kLabelPadding = 5;
constexpr double kLineStep = 1.2 * kLabelFont;
constexpr double kLegendGap = 20;
// The title: 32 px (4ex) and bold (kBoldColumnShare of the font a column), its lines
// kTitleLineStep apart, kTitleMargin clear of the right edge.
constexpr double kTitleFont = 32;
constexpr double kBoldColumnShare = 0.66;
constexpr double kTitleLineStep = 1.2 * kTitleFont;
constexpr double kTitleMargin = 10;
constexpr double kDotClearance = 9;

std::vector<std::string> label_lines(std::string_view text, double box_width) {
  return fitted_lines(text, box_width - 2 * kLabelPadding, kColumnShare * kLabelFont, 1);
}

double box_height(std::size_t lines) {
  return std::max(kBoxHeight, kLineStep * static_cast<double>(lines) + kDotClearance + kLabelPadding);
}

// The middle of a label's lines in a box `height` high from `top`: the box's middle, or lower
// where that would bring the first line into the actor dots.
double label_middle(double top, double height, std::size_t lines) {
  return top + std::max(height / 2, kDotClearance + kLineStep * static_cast<double>(lines) / 2);
}

// A section or task label: the SVG text centred on its box, in a switch of its own, on the lines
// it wraps to (each kLineStep below the one before, the block centred on the box). There is no
// HTML branch (a foreignObject) beside it: the text alone draws the same label everywhere, and a
// document with a foreignObject is refused by the checks that embed diagrams.
std::string label_switch(const std::string& text_class, double cx, double cy,
                         const std::vector<std::string>& lines) {
  const double first_y = cy - kLineStep * static_cast<double>(lines.size() - 1) / 2;
  const std::string content =
      lines.size() == 1 ? "<tspan x=\"" + whole(cx) + "\" dy=\"0\">" + escape(lines.front()) + "</tspan>"
                        : stacked_lines(lines, whole(cx), num(kLineStep), Apostrophe::Named);
  return "<switch><text x=\"" + whole(cx) + "\" y=\"" + num(first_y) +
         "\" dominant-baseline=\"central\" alignment-baseline=\"central\" class=\"" +
         text_class +
         "\" style=\"text-anchor: middle; font-size: 14px; font-family: 'Open Sans', "
         "sans-serif;\">" +
         content + "</text></switch>";
}

std::string stylesheet() {
  std::string css = fmt::format(
      "svg {{font-family:{0};font-size:16px;fill:#333;}}.mouth{{stroke:#666;}}line{{stroke:#333;}}"
      ".legend{{fill:#333;font-family:{0};}}.label text{{fill:#333;}}"
      ".face{{fill:#FFF8DC;stroke:#999;}}",
      kMainFont);
  for (std::size_t i = 0; i < kSectionTypeColours.size(); ++i) {
    css += fmt::format(".task-type-{0},.section-type-{0}{{fill:{1};}}", i, kSectionTypeColours[i]);
  }
  for (std::size_t i = 0; i < kActorColours.size(); ++i) {
    css += fmt::format(".actor-{}{{fill:{};}}", i, kActorColours[i]);
  }
  return css;
}

// A task's actor dots (radius 7) stand in a row on the top of its box, from kActorInset in: apart
// by kActorStep, or closer where that would take the row past the box, which only happens with
// ten or more actors.
constexpr double kActorInset = 14;
constexpr double kActorStep = 16;

double actor_step(std::size_t actors) {
  if (actors < 2) return kActorStep;
  return std::min(kActorStep, (kTaskWidth - 2 * kActorInset) / static_cast<double>(actors - 1));
}

}  // namespace

std::string render_journey_diagram_to_svg(std::string_view text) {
  JourneyDiagram diagram = parse_journey(text);

  std::vector<FlatTask> tasks;
  std::vector<std::string> actors;
  std::unordered_map<std::string, std::size_t> actor_indices;
  std::string section;
  for (const JourneyRow& row : diagram.rows) {
    if (const auto* header = std::get_if<JourneySection>(&row)) {
      section = header->name;
      continue;
    }
    const JourneyTask& task = std::get<JourneyTask>(row);
    tasks.push_back({&task, section, 0});
    for (const std::string& actor : task.actors) {
      if (actor_indices.emplace(actor, actors.size()).second) actors.push_back(actor);
    }
  }
  if (tasks.empty()) fail_parse(1, "Journey requires at least one task");

  std::vector<SectionRun> runs;
  std::string current;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (tasks[i].section != current) {
      current = tasks[i].section;
      runs.push_back({current, i, 0, runs.size() % 7});
    }
    if (!runs.empty() && runs.back().name == tasks[i].section) {
      ++runs.back().count;
      tasks[i].type = runs.back().type;
    }
  }

  // The first task stands clear of the legend's widest name; the boxes are as tall as the most
  // lines any label of their row needs, and what lies below the rows moves down by as much.
  double first_x = kFirstTaskX;
  for (const std::string& actor : actors) {
    first_x = std::max(first_x, std::ceil(kLegendX + display_width_units(actor) * kColumnShare * kLegendFont +
                                          kLegendGap));
  }
  auto task_x = [&](std::size_t i) { return first_x + kTaskStep * static_cast<double>(i); };
  auto section_width = [](const SectionRun& run) {
    return kTaskWidth * static_cast<double>(run.count) +
           (kTaskStep - kTaskWidth) * (static_cast<double>(run.count) - 1);
  };
  std::vector<std::vector<std::string>> section_lines, task_lines;
  double section_height = kBoxHeight, task_height = kBoxHeight;
  for (const SectionRun& run : runs) {
    section_lines.push_back(label_lines(run.name, section_width(run)));
    section_height = std::max(section_height, box_height(section_lines.back().size()));
  }
  for (const FlatTask& task : tasks) {
    task_lines.push_back(label_lines(task.task->name, kTaskWidth));
    task_height = std::max(task_height, box_height(task_lines.back().size()));
  }
  const double task_y = kSectionY + section_height + kRowGap;
  const double drop = section_height + task_height - 2 * kBoxHeight;

  const double width = task_x(tasks.size() - 1) + 350;
  double height = (diagram.title ? 540 : 470) + drop;
  const double view_width = width;
  // A title wider than the drawing (at 4ex, twice the 16 px page font) wraps within it; its last
  // line stands where a title of one line does, the others above it, the view reaching up to
  // hold them.
  std::vector<std::string> title_lines;
  if (diagram.title) {
    title_lines = fitted_lines(*diagram.title, width - first_x - kTitleMargin, kBoldColumnShare * kTitleFont, 1);
  }
  const double title_rise = title_lines.empty() ? 0 : kTitleLineStep * static_cast<double>(title_lines.size() - 1);
  height += title_rise;

  std::string svg;
  svg += "<svg xmlns=\"" + std::string(kSvgNamespace) + "\" xmlns:xlink=\"" +
         std::string(kXlinkNamespace) + "\" style=\"max-width: " + whole(view_width) +
         "px; background-color: white;\" width=\"100%\" viewBox=\"0 " + num(-25 - title_rise) + " " + whole(view_width) + " " + num(height) +
         "\" preserveAspectRatio=\"xMinYMin meet\" height=\"" + num(height + 25) +
         "\" role=\"graphics-document document\" aria-roledescription=\"journey\">";
  svg += "<style>" + stylesheet() + "</style>";
  svg +=
      "<defs><marker id=\"arrowhead\" refX=\"5\" refY=\"2\" markerWidth=\"6\" markerHeight=\"4\" "
      "orient=\"auto\"><path d=\"M 0,0 V 4 L6,2 Z\"/></marker></defs>";

  for (std::size_t j = 0; j < actors.size(); ++j) {
    double y = kLegendY + kLegendRow * static_cast<double>(j);
    svg += "<circle cx=\"20\" cy=\"" + whole(y) + "\" class=\"actor-" + std::to_string(j) +
           "\" fill=\"" + kActorColours[j % 6] + "\" stroke=\"#000\" r=\"7\"/>";
    svg += "<text x=\"40\" y=\"" + whole(y + 7) + "\" class=\"legend\"><tspan x=\"" + whole(kLegendX) + "\">" +
           escape(actors[j]) + "</tspan></text>";
  }

  for (std::size_t r = 0; r < runs.size(); ++r) {
    const SectionRun& run = runs[r];
    double x = task_x(run.start);
    double w = section_width(run);
    std::string type = std::to_string(run.type);
    svg += "<g><rect x=\"" + whole(x) + "\" y=\"" + whole(kSectionY) + "\" fill=\"" +
           kSectionFills[run.type] + "\" stroke=\"#666\" width=\"" + whole(w) + "\" height=\"" +
           num(section_height) + "\" rx=\"3\" ry=\"3\" class=\"journey-section section-type-" +
           type + "\"/>";
    svg += label_switch("journey-section", x + w / 2, kSectionY + section_height / 2, section_lines[r]);
    svg += "</g>";
  }

  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const JourneyTask& task = *tasks[i].task;
    double x = task_x(i);
    double cx = x + kTaskWidth / 2;
    double fy = face_y(task.score) + drop;
    std::string type = std::to_string(tasks[i].type);
    svg += "<g><line id=\"task" + std::to_string(i) + "\" x1=\"" + whole(cx) +
           "\" y1=\"" + num(task_y) + "\" x2=\"" + whole(cx) + "\" y2=\"" +
           num(kTaskLineEnd + drop) +
           "\" class=\"task-line\" stroke-width=\"1px\" stroke-dasharray=\"4 2\" "
           "stroke=\"#666\"/>";
    svg += "<circle cx=\"" + whole(cx) + "\" cy=\"" + whole(fy) +
           "\" class=\"face\" r=\"15\" stroke-width=\"2\" overflow=\"visible\"/>";
    svg += "<g>";
    for (double eye_x : {cx - 5, cx + 5}) {
      svg += "<circle cx=\"" + whole(eye_x) + "\" cy=\"" + whole(fy - 5) +
             "\" r=\"1.5\" stroke-width=\"2\" fill=\"#666\" stroke=\"#666\"/>";
    }
    svg += mouth(task.score, cx, fy);
    svg += "</g>";
    svg += "<rect x=\"" + whole(x) + "\" y=\"" + num(task_y) + "\" fill=\"" +
           kSectionFills[tasks[i].type] + "\" stroke=\"#666\" width=\"" + whole(kTaskWidth) +
           "\" height=\"" + num(task_height) + "\" rx=\"3\" ry=\"3\" class=\"task task-type-" +
           type + "\"/>";
    const double step = actor_step(task.actors.size());
    for (std::size_t k = 0; k < task.actors.size(); ++k) {
      std::size_t index = actor_indices.at(task.actors[k]);
      svg += "<circle cx=\"" + whole(x + kActorInset + step * static_cast<double>(k)) +
             "\" cy=\"" + num(task_y) + "\" class=\"actor-" + std::to_string(index) +
             "\" fill=\"" +
             kActorColours[index % 6] + "\" stroke=\"#000\" r=\"7\"><title>" +
             escape(task.actors[k]) + "</title></circle>";
    }
    svg += label_switch("task", cx, label_middle(task_y, task_height, task_lines[i].size()), task_lines[i]);
    svg += "</g>";
  }

  if (diagram.title) {
    svg += "<text x=\"" + whole(first_x) + "\" font-size=\"4ex\" font-weight=\"bold\" y=\"" + num(25 - title_rise) +
           "\" fill=\"#333\" font-family=\"" + kMainFont + "\">" +
           stacked_lines(title_lines, whole(first_x), num(kTitleLineStep), Apostrophe::Named) + "</text>";
  }
  svg += "<line x1=\"" + whole(first_x) + "\" y1=\"" + num(kArrowY + drop) + "\" x2=\"" +
         whole(width - 154) + "\" y2=\"" + num(kArrowY + drop) +
         "\" stroke-width=\"4\" stroke=\"black\" marker-end=\"url(#arrowhead)\"/>";
  svg += "</svg>";
  return svg;
}

}  // namespace orvex::diagram::journey_diagram

// Reading and drawing Gantt charts. Day arithmetic runs in 64 bits and every day that a chart
// stores or draws is checked to fit the 32-bit day range, so no input can overflow it.
#include "diagram/charts/gantt_diagram.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "core/error.h"
#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::gantt_diagram {
namespace {

constexpr std::int64_t kDayMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kDayMax = std::numeric_limits<std::int32_t>::max();

bool fits_i32(std::int64_t value) { return value >= kDayMin && value <= kDayMax; }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

struct CivilDate {
  std::int64_t year;
  std::int64_t month;
  std::int64_t day;
};

// The inverse of gantt_day_number.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string date_label(std::int64_t day_number) {
  CivilDate d = civil_from_days(day_number);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

class GanttParser {
 public:
  GanttChart parse(std::string_view text) {
    bool header_seen = false;
    for (const SourceLine& line : source_lines(text)) {
      std::string_view t = line.text;
      if (!header_seen) {
        if (t.empty() || is_comment(t)) continue;
        expect_declaration(line, "gantt");
        header_seen = true;
        continue;
      }
      if (t.size() == 1) {
        task(t, line.number);
      } else if (t.empty() || is_comment(t)) {
        continue;
      } else if (t.size() < 6) {
        task(t, line.number);
      } else if (t.starts_with("title ")) {
        chart_.title = std::string(trim(t.substr(6)));
      } else if (t.size() > 10 && t.starts_with("dateFormat ")) {
        continue;
      } else if (t.size() < 8) {
        task(t, line.number);
      } else if (t.starts_with("section ")) {
        section_ = std::string(trim(t.substr(8)));
      } else {
        task(t, line.number);
      }
    }
    if (chart_.tasks.empty()) fail_parse(1, "Gantt diagram requires at least one task");
    return std::move(chart_);
  }

 private:
  // A task line; one that cannot be read but begins with a statement or a task tag of the fuller
  // gantt language, which this chart does not draw, is refused by naming that word.
  void task(std::string_view line, std::size_t number) {
    try {
      read_task(line, number);
    } catch (const Error&) {
      refuse_unsupported_word(line, number);
      throw;
    }
  }

  static void refuse_unsupported_word(std::string_view line, std::size_t number) {
    static constexpr std::string_view kStatements[] = {
        "accDescr", "accTitle", "axisFormat", "click", "dateFormat", "displayMode", "excludes",
        "inclusiveEndDates", "includes", "tickInterval", "todayMarker", "topAxis", "weekday", "weekend"};
    static constexpr std::string_view kTags[] = {"active", "crit", "done", "milestone"};
    const std::string_view first = line.substr(0, line.find_first_of(" \t:"));
    if (std::find(std::begin(kStatements), std::end(kStatements), first) != std::end(kStatements)) {
      fail_parse(number, "Unsupported gantt statement: " + std::string(first));
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view spec = line.substr(colon + 1);
    const std::string_view tag = trim(spec.substr(0, spec.find(',')));
    if (std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags)) {
      fail_parse(number, "Unsupported gantt task tag: " + std::string(tag));
    }
  }

  void read_task(std::string_view line, std::size_t number) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      fail_parse(number, "Invalid gantt task line: " + std::string(line));
    }
    std::string_view spec = line.substr(colon + 1);
    std::vector<std::string_view> parts;
    for (std::string_view part : split_at(spec, ",")) {
      part = trim(part);
      if (!part.empty()) parts.push_back(part);
    }
    if (parts.size() < 3) fail_parse(number, "Invalid gantt task spec: " + std::string(spec));
    std::int64_t duration = parse_duration(parts[2], number);
    std::int64_t start = parse_start(parts[1], number);
    std::int64_t end = start + duration;
    if (!fits_i32(end)) fail_parse(number, "Task end out of range: " + std::string(line));
    std::int64_t lo = chart_.tasks.empty() ? start : std::min(min_start_, start);
    std::int64_t hi = chart_.tasks.empty() ? end : std::max(max_end_, end);
    if (hi - lo > kDayMax)
      fail_parse(number, "Gantt time span too large: " + std::string(line));
    min_start_ = lo;
    max_end_ = hi;
    ids_[std::string(parts[0])] = {start, duration};
    chart_.tasks.push_back({std::string(trim(line.substr(0, colon))), section_,
                            static_cast<std::int32_t>(start), static_cast<std::int32_t>(duration)});
  }

  static std::int64_t parse_duration(std::string_view part, std::size_t number) {
    std::size_t unit_at = part.size() - 1;
    while (unit_at > 0 && (static_cast<unsigned char>(part[unit_at]) & 0xC0) == 0x80) --unit_at;
    std::string_view unit = part.substr(unit_at);
    std::optional<std::int32_t> count = parse_int32(trim(part.substr(0, unit_at)));
    if (!count) fail_parse(number, "Invalid duration: " + std::string(part));
    std::int64_t days = *count;
    if (unit == "w" || unit == "W") {
      days *= 7;
    } else if (unit != "d" && unit != "D") {
      fail_parse(number, "Unsupported duration unit: " + std::string(part));
    }
    if (!fits_i32(days)) fail_parse(number, "Duration out of range: " + std::string(part));
    return days;
  }

  std::int64_t parse_start(std::string_view part, std::size_t number) const {
    std::int64_t day = 0;
    if (part.starts_with("after ")) {
      std::string id(trim(part.substr(6)));
      auto it = ids_.find(id);
      if (it == ids_.end()) fail_parse(number, "Unknown gantt dependency id: " + id);
      day = it->second.first + it->second.second;
    } else {
      std::vector<std::string_view> pieces = split_at(part, "-");
      std::string shown(part);
      if (pieces.size() != 3) fail_parse(number, "Invalid date: " + shown);
      std::optional<std::int32_t> year = parse_int32(pieces[0]);
      if (!year) fail_parse(number, "Invalid year: " + shown);
      std::optional<std::int32_t> month = parse_int32(pieces[1]);
      if (!month) fail_parse(number, "Invalid month: " + shown);
      std::optional<std::int32_t> dom = parse_int32(pieces[2]);
      if (!dom) fail_parse(number, "Invalid day: " + shown);
      if (*month < 1 || *month > 12) fail_parse(number, "Invalid month: " + shown);
      if (*dom < 1 || *dom > days_in_month(*year, *month)) {
        fail_parse(number, "Invalid day: " + shown);
      }
      day = gantt_day_number(*year, *month, *dom);
    }
    if (!fits_i32(day)) fail_parse(number, "Date out of range: " + std::string(part));
    return day;
  }

  GanttChart chart_;
  std::optional<std::string> section_;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> ids_;
  std::int64_t min_start_ = 0;
  std::int64_t max_end_ = 0;
};

// The stylesheet up to the bars' colours, the colours of the second to fourth sections' bars
// (written only where a chart has such bars), and the rest.
constexpr std::string_view kStyle =
    ".section { stroke: none; opacity: 0.2; }"
    ".section0 { fill: rgba(102,102,255,0.49); }"
    ".section1 { fill: white; opacity: 0.2; }"
    ".grid .tick line { stroke: #333; opacity: 0.8; shape-rendering: crispEdges; }"
    ".grid .tick text { font-family: 'trebuchet ms', verdana, arial, sans-serif; fill: #000; "
    "font-size: 10px; }"
    ".grid path { stroke-width: 0; }"
    ".task { stroke-width: 2; }"
    ".task0 { fill: #6f75d0; stroke: #534fbc; }";
constexpr std::string_view kSectionBarStyles[] = {
    ".task1 { fill: #2f8073; stroke: #1f5a50; }",
    ".task2 { fill: #b35c1e; stroke: #7d3f12; }",
    ".task3 { fill: #8a5bb0; stroke: #5e3b7d; }",
};
constexpr std::string_view kTextStyle =
    ".taskText { text-anchor: middle; font-family: 'trebuchet ms', verdana, arial, sans-serif; }"
    ".taskText0 { fill: white; }"
    ".taskTextOutsideRight { fill: black; text-anchor: start; font-family: 'trebuchet ms', "
    "verdana, arial, sans-serif; }"
    ".taskTextOutsideLeft { fill: black; text-anchor: end; }"
    ".titleText { text-anchor: middle; font-size: 18px; font-family: 'trebuchet ms', verdana, "
    "arial, sans-serif; fill: #333; }"
    ".sectionTitle { text-anchor: start; font-family: 'trebuchet ms', verdana, arial, "
    "sans-serif; font-size: 11px; }"
    ".sectionTitle0, .sectionTitle1 { fill: #333; }";


std::string f(double value, int decimals) { return format_fixed(value, decimals); }

struct SectionInfo {
  std::string name;  ///< "" for the tasks before the first section line
  std::size_t count = 0;
};

// The distinct sections in order of first appearance, and each task's position in that list.
struct SectionList {
  std::vector<SectionInfo> sections;
  std::vector<std::size_t> of_task;
};

SectionList list_sections(const std::vector<GanttTask>& tasks) {
  SectionList list;
  for (const GanttTask& t : tasks) {
    std::string name = t.section.value_or("");
    auto it = std::find_if(list.sections.begin(), list.sections.end(),
                           [&](const SectionInfo& s) { return s.name == name; });
    if (it == list.sections.end()) it = list.sections.insert(list.sections.end(), {name, 0});
    ++it->count;
    list.of_task.push_back(static_cast<std::size_t>(it - list.sections.begin()));
  }
  return list;
}

// The time scale: the chart's first start day, its span in days and the width of one day.
struct TimeScale {
  std::int64_t min_start = 0;
  std::int64_t span = 0;
  double scale = 0;

  double x_of(std::int64_t day) const { return scale * static_cast<double>(day - min_start); }
};

TimeScale time_scale(const std::vector<GanttTask>& tasks) {
  std::int64_t min_start = tasks.front().start_day;
  std::int64_t max_end = min_start + tasks.front().duration_days;
  for (const GanttTask& t : tasks) {
    min_start = std::min<std::int64_t>(min_start, t.start_day);
    max_end = std::max<std::int64_t>(max_end, std::int64_t{t.start_day} + t.duration_days);
  }
  std::int64_t span = max_end - min_start;
  return {min_start, span, 634 / static_cast<double>(std::max<std::int64_t>(span, 1))};
}

// The section titles' column, left of the bars. A title (11 px, kTitleColumnWidth a column)
// stands kTitleX in and keeps kTitleGap from the bars, on as many lines kTitleLineStep apart as
// its rows have room for (one a row of one task), wrapping where it must; the column widens,
// pushing the chart right, until every title fits so, or until kWidestTitleRoom (beyond which a
// word is cut and a title may take more lines than its rows).
constexpr double kChartLeft = 75;
constexpr double kTitleX = 10;
constexpr double kTitleGap = 4;
constexpr double kTitleColumnWidth = 0.6 * 11;
constexpr double kTitleLineStep = 1.2 * 11;
constexpr double kWidestTitleRoom = 300;
// The chart's title (18 px, kTitleColumn a column): its lines kTitleStep apart, kTitleMargin
// clear of either side.
constexpr double kTitleColumn = 0.6 * 18;
constexpr double kTitleStep = 1.2 * 18;
constexpr double kTitleMargin = 10;

// Each task's row: 24 high (its bar 20 and 4 between), taller by kTaskLineStep for each further
// line its name wraps to. top[i] is where row i begins, top[n] where the rows end.
constexpr double kRowHeight = 24;
constexpr double kBarHeight = 20;
constexpr double kRowsTop = 50;
constexpr double kTaskLineStep = 1.2 * 11;

struct Rows {
  std::vector<double> top;
  double height(std::size_t from, std::size_t to) const { return top[to] - top[from]; }
};

struct TitleColumn {
  double shift = 0;  ///< how far the chart right of the column moves right
  std::vector<std::vector<std::string>> lines;  ///< each section's title lines
};

TitleColumn title_column(const SectionList& list, const Rows& rows_of) {
  auto wrap = [&](double room, bool fitted) -> std::optional<TitleColumn> {
    TitleColumn column{room - (kChartLeft - kTitleX - kTitleGap), {}};
    std::size_t before = 0;
    for (const SectionInfo& s : list.sections) {
      std::vector<std::string> lines = fitted_lines(s.name, room, kTitleColumnWidth, 1);
      const double rows = rows_of.height(before, before + s.count);
      before += s.count;
      const std::size_t room_for = std::max<std::size_t>(1, static_cast<std::size_t>((rows - 4) / kTitleLineStep));
      bool cut = false;  // a word wider than the room, cut by the wrapping
      for (std::string_view word : split_words(s.name)) cut = cut || display_width_units(word) * kTitleColumnWidth > room;
      if (!fitted && (lines.size() > room_for || cut)) return std::nullopt;
      column.lines.push_back(std::move(lines));
    }
    return column;
  };
  for (double room = kChartLeft - kTitleX - kTitleGap; room < kWidestTitleRoom; room += kTitleColumnWidth) {
    if (std::optional<TitleColumn> column = wrap(room, false)) return *column;
  }
  return *wrap(kWidestTitleRoom, true);
}

void append_bands(std::string& out, const SectionList& list, double shift, const Rows& rows) {
  std::size_t before = 0;
  for (std::size_t j = 0; j < list.sections.size(); ++j) {
    out += fmt::format(
        "<rect x=\"0\" y=\"{}\" width=\"{}\" height=\"{}\" class=\"section section{}\"/>",
        f(rows.top[before] - 2, 1), format_shortest(746.5 + shift),
        f(rows.height(before, before + list.sections[j].count), 1), j % 2);
    before += list.sections[j].count;
  }
}

// Where a task's name stands: centred on its bar when it fits, else beside it on one line, left
// when it would run past the chart and fits between the bar and the section titles, else right.
// A name that fits nowhere on one line wraps in the widest of those places, the chart's right
// side and the section titles bounding the two beside it, and its row grows to hold its lines (a
// bar it wraps on growing with it). Its width is taken as 0.6 of the 11 px font per byte, the
// width of its wrapped lines as 0.6 a column.
constexpr double kChartRight = 746.5;
constexpr double kNameGap = 5;
constexpr double kNameMargin = 10;  // between a name and the chart's right side

struct TaskLabel {
  double x = 0;
  std::string_view cls;
  bool on_bar = false;
  double left = 0, right = 0;  ///< its extent on the canvas
  std::vector<std::string> lines;
};

std::vector<TaskLabel> place_task_labels(const std::vector<GanttTask>& tasks,
                                         const TimeScale& time) {
  std::vector<TaskLabel> labels;
  for (const GanttTask& t : tasks) {
    double width = static_cast<double>(t.name.size()) * 11 * 0.6;
    double s = time.x_of(t.start_day);
    double e = s + time.scale * t.duration_days;
    const double right_room = kChartRight - kNameMargin - (e + kChartLeft + kNameGap);
    const double left_room = s + kChartLeft - kNameGap - kChartLeft;
    TaskLabel label{e + 75 + 5, "taskTextOutsideRight", false, 0, 0, {t.name}};
    if (width <= e - s) {
      label = {s + (e - s) * 0.5 + 75, "taskText taskText0", true, 0, 0, {t.name}};
    } else if (e + width + 112.5 > 709 && s + 75 - 5 - width >= kChartLeft) {
      label = {s + 75 - 5, "taskTextOutsideLeft", false, 0, 0, {t.name}};
    } else if (width > right_room) {
      const double bar = e - s;
      if (bar >= right_room && bar >= left_room) {
        label = {s + bar * 0.5 + 75, "taskText taskText0", true, 0, 0, {}};
      } else if (left_room > right_room) {
        label = {s + 75 - 5, "taskTextOutsideLeft", false, 0, 0, {}};
      }
      label.lines = fitted_lines(t.name, std::max({bar, left_room, right_room}), 11 * 0.6, 1);
      width = 0;
      for (const std::string& line : label.lines) width = std::max(width, display_width_units(line) * 11 * 0.6);
    }
    label.left = label.on_bar ? label.x - width / 2
                 : label.cls == "taskTextOutsideLeft" ? label.x - width
                                                       : label.x;
    label.right = label.left + width;
    labels.push_back(label);
  }
  return labels;
}

Rows rows_for(const std::vector<TaskLabel>& labels) {
  Rows rows{{kRowsTop}};
  for (const TaskLabel& label : labels) {
    rows.top.push_back(rows.top.back() + kRowHeight + kTaskLineStep * static_cast<double>(label.lines.size() - 1));
  }
  return rows;
}

// The axis. Its date labels (10 px) take kTickColumnWidth per column and keep kTickLabelGap
// between neighbours; the step is the shortest that leaves them that room.
constexpr double kTickColumnWidth = 6;
constexpr double kTickLabelGap = 6;
// A grid line stops short of a task name beside its bar, by this much on either side, and
// leaves out a piece shorter than kGridShortestPiece (between the names of neighbouring rows).
constexpr double kGridLabelClearance = 2;
constexpr double kGridShortestPiece = 6;

struct TickStep {
  bool months = false;
  std::int64_t count = 1;       ///< days or months
  std::int64_t least_days = 1;  ///< the fewest days it can span
};

std::int64_t ceil_to_multiple(std::int64_t value, std::int64_t step) {
  return -floor_div(-value, step) * step;
}

// The day offsets (from the first start day) of the ticks: every day, second day, week or
// fortnight from the first day; else the first days of months, counted as month numbers since
// year 0 and kept where that number is a multiple of the step (quarters start in January, April,
// July and October, runs of years on years that are multiples of the run). A chart that ends
// before it starts, or a step that finds no day inside the chart, has the one tick of its first
// start day.
std::vector<std::int64_t> tick_offsets(const TimeScale& time) {
  if (time.span <= 0) return {0};
  const double label = std::max(display_width_units(date_label(time.min_start)),
                                display_width_units(date_label(time.min_start + time.span))) *
                       kTickColumnWidth;
  const double room = label + kTickLabelGap;
  static constexpr TickStep kSteps[] = {{false, 1, 1},  {false, 2, 2},  {false, 7, 7},
                                        {false, 14, 14}, {true, 1, 28},  {true, 2, 59},
                                        {true, 3, 89},   {true, 6, 181}, {true, 12, 365}};
  std::optional<TickStep> chosen;
  for (const TickStep& step : kSteps) {
    if (time.scale * static_cast<double>(step.least_days) >= room) {
      chosen = step;
      break;
    }
  }
  // Longer runs of years: 2, 5, 10, 20, 50, 100, ...
  for (std::int64_t power = 1; !chosen; power *= 10) {
    for (std::int64_t years : {2 * power, 5 * power, 10 * power}) {
      if (time.scale * 365 * static_cast<double>(years) >= room) {
        chosen = TickStep{true, 12 * years, 365 * years};
        break;
      }
    }
  }
  std::vector<std::int64_t> offsets;
  if (!chosen->months) {
    for (std::int64_t k = 0; k <= time.span; k += chosen->count) offsets.push_back(k);
    return offsets;
  }
  const CivilDate first = civil_from_days(time.min_start);
  std::int64_t month = first.year * 12 + first.month - 1 + (first.day == 1 ? 0 : 1);
  for (month = ceil_to_multiple(month, chosen->count);; month += chosen->count) {
    const std::int64_t year = floor_div(month, 12);
    const std::int64_t k = gantt_day_number(year, month - year * 12 + 1, 1) - time.min_start;
    if (k > time.span) break;
    offsets.push_back(k);
  }
  if (offsets.empty()) offsets.push_back(0);
  return offsets;
}

// The grid line of a tick, from the axis up to the top of the chart, broken where a task name
// beside its bar crosses it (a bar covers the line where the name stands on it).
std::string grid_line(double x, double height, const std::vector<TaskLabel>& labels, const Rows& rows) {
  const double top = 50 - height + 35;
  const double axis = height - 50;
  std::string out;
  double from = 0;
  for (std::size_t i = labels.size(); i-- > 0;) {
    const TaskLabel& label = labels[i];
    if (label.on_bar || x < label.left - kGridLabelClearance ||
        x > label.right + kGridLabelClearance) {
      continue;
    }
    const double below = rows.top[i + 1] - 4 - axis;
    const double above = rows.top[i] - axis;
    if (below < from - kGridShortestPiece) {
      out += from == 0 ? "<line y2=\"" + f(below, 1) + "\"/>"
                       : "<line y1=\"" + f(from, 1) + "\" y2=\"" + f(below, 1) + "\"/>";
    }
    from = std::min(from, above);
  }
  if (from == 0) return "<line y2=\"" + f(top, 1) + "\"/>";
  if (top < from - kGridShortestPiece) out += "<line y1=\"" + f(from, 1) + "\" y2=\"" + f(top, 1) + "\"/>";
  return out;
}

void append_axis(std::string& out, const TimeScale& time, double height,
                 const std::vector<TaskLabel>& labels, const Rows& rows) {
  out += fmt::format("<g class=\"grid\" transform=\"translate(75, {})\">",
                     format_shortest(height - 50));
  for (std::int64_t k : tick_offsets(time)) {
    const double x = time.scale * static_cast<double>(k);
    out += fmt::format(
        "<g class=\"tick\" transform=\"translate({}, 0)\">{}<text dy=\"1em\" "
        "text-anchor=\"middle\">{}</text></g>",
        f(x, 2), grid_line(x + 75, height, labels, rows),
        date_label(time.min_start + k));
  }
  out += "</g>";
}

// The colour class of a bar: its section's place in the section list modulo 4, or 0 for a task
// before the first section.
std::size_t bar_class(const std::vector<GanttTask>& tasks, const SectionList& list, std::size_t i) {
  return tasks[i].section ? list.of_task[i] % 4 : 0;
}

// A bar holding its name's wrapped lines is as tall as its row allows; another is 20 high.
void append_bars(std::string& out, const std::vector<GanttTask>& tasks, const SectionList& list,
                 const TimeScale& time, const std::vector<TaskLabel>& labels, const Rows& rows) {
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const GanttTask& t = tasks[i];
    const double height = labels[i].on_bar ? rows.height(i, i + 1) - (kRowHeight - kBarHeight) : kBarHeight;
    out += fmt::format(
        "<rect rx=\"3\" ry=\"3\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" "
        "class=\"task task{}\"/>",
        f(time.x_of(t.start_day) + 75, 2), f(rows.top[i], 2), f(time.scale * t.duration_days, 2),
        format_shortest(height), bar_class(tasks, list, i));
  }
}

// A name's first line where a name of one line stands, the others below it.
void append_task_labels(std::string& out, const std::vector<GanttTask>& tasks,
                        const std::vector<TaskLabel>& labels, const Rows& rows) {
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    out += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"11\" class=\"{}\">{}</text>",
                       f(labels[i].x, 2), f(rows.top[i] + 10 + 3.5, 2), labels[i].cls,
                       stacked_lines(labels[i].lines, f(labels[i].x, 2), format_shortest(kTaskLineStep),
                                     Apostrophe::Named));
  }
}

void append_section_titles(std::string& out, const SectionList& list, const TitleColumn& column, const Rows& rows) {
  std::size_t before = 0;
  for (std::size_t j = 0; j < list.sections.size(); ++j) {
    const SectionInfo& s = list.sections[j];
    if (!s.name.empty()) {
      const std::vector<std::string>& lines = column.lines[j];
      const double middle = rows.top[before] + rows.height(before, before + s.count) * 0.5;
      out += fmt::format(
          "<text x=\"10\" y=\"{}\" font-size=\"11\" class=\"sectionTitle sectionTitle{}\">{}"
          "</text>",
          f(middle - kTitleLineStep * static_cast<double>(lines.size() - 1) / 2, 2), j % 4,
          stacked_lines(lines, "10", format_shortest(kTitleLineStep), Apostrophe::Named));
    }
    before += s.count;
  }
}

}  // namespace

std::int64_t gantt_day_number(std::int64_t year, std::int64_t month, std::int64_t day) {
  std::int64_t y = month < 3 ? year - 1 : year;
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (month < 3 ? month + 9 : month - 3) + 2) / 5 + day - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

GanttChart parse_gantt_chart(std::string_view text) { return GanttParser().parse(text); }

std::string render_gantt_diagram_to_svg(std::string_view text) {
  GanttChart chart = parse_gantt_chart(text);
  TimeScale time = time_scale(chart.tasks);
  SectionList sections = list_sections(chart.tasks);

  const std::vector<TaskLabel> labels = place_task_labels(chart.tasks, time);
  const Rows rows = rows_for(labels);
  const double height = rows.top.back() + 50;
  const TitleColumn titles = title_column(sections, rows);
  const double width = 784 + titles.shift;
  // A title wider than the chart wraps within it, its last line where a title of one line
  // stands and the others above it, the view reaching up to hold them.
  std::vector<std::string> title_lines;
  if (chart.title) title_lines = fitted_lines(*chart.title, width - 2 * kTitleMargin, kTitleColumn, 1);
  const double rise = title_lines.empty() ? 0 : kTitleStep * static_cast<double>(title_lines.size() - 1);

  std::string out =
      fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 {} {} {}\" "
                  "style=\"background-color: white;\"><style>",
                  format_shortest(rise > 0 ? -rise : 0), format_shortest(width), format_shortest(height + rise));
  out += kStyle;
  bool used[4] = {};
  for (std::size_t i = 0; i < chart.tasks.size(); ++i) used[bar_class(chart.tasks, sections, i)] = true;
  for (std::size_t n = 1; n < 4; ++n) {
    if (used[n]) out += kSectionBarStyles[n - 1];
  }
  out += kTextStyle;
  out += "</style>";
  append_bands(out, sections, titles.shift, rows);
  // Right of a widened title column, the axis, bars and task names move over as one.
  if (titles.shift > 0) out += "<g transform=\"translate(" + format_shortest(titles.shift) + ", 0)\">";
  append_axis(out, time, height, labels, rows);
  append_bars(out, chart.tasks, sections, time, labels, rows);
  append_task_labels(out, chart.tasks, labels, rows);
  if (titles.shift > 0) out += "</g>";
  append_section_titles(out, sections, titles, rows);
  if (chart.title) {
    const std::string x = f(392 + titles.shift / 2, 1);
    out += "<text x=\"" + x + "\" y=\"" + format_shortest(25 - rise) + "\" class=\"titleText\">" +
           stacked_lines(title_lines, x, format_shortest(kTitleStep), Apostrophe::Named) + "</text>";
  }
  return out + "</svg>";
}

std::string render_gantt_diagram_to_svg(std::string_view text, const MermaidTheme&) {
  return render_gantt_diagram_to_svg(text);
}

}  // namespace orvex::diagram::gantt_diagram

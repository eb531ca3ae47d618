// Gantt charts at the granularity of a day: tasks with a start date (or a start after another
// task) and a duration in days or weeks, grouped by sections, drawn as bars over a date axis in a
// document 784 wide. The axis has as many ticks as their dates have room for: one every day, every
// second day, every week or fortnight, or on the first days of every month, quarter, half year or
// run of years, whichever step is the shortest that leaves each date its width (0.6 of the 10 px
// font a column) and 6 more between neighbours. The grid lines break around the task names that stand
// beside their bars. A section title too wide for the column left of the bars wraps within its
// rows, and the column widens (the document with it) until every title fits. A task's name that
// fits neither on its bar nor beside it on one line wraps where there is most room, beside it or
// on it, its row (and a bar it wraps on) growing by a line at a time; a chart title wider than
// the chart wraps, its lines rising above it. A line that names a
// statement or a task tag of the fuller gantt language (axisFormat, excludes, milestone, crit, ...)
// and cannot be read is refused by naming that word. All colours are fixed. The renderer entry
// calls it for "gantt".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::gantt_diagram {

struct GanttTask {
  std::string name;
  std::optional<std::string> section;
  std::int32_t start_day = 0;  ///< days since 1970-01-01
  std::int32_t duration_days = 0;
};

struct GanttChart {
  std::optional<std::string> title;
  std::vector<GanttTask> tasks;
};

/// Days since 1970-01-01 of a proleptic Gregorian date (any month and day numbers).
std::int64_t gantt_day_number(std::int64_t year, std::int64_t month, std::int64_t day);

/// Parses a Gantt chart. Throws a MermaidError parse error at the first bad line, and at line 1
/// when there is no task. Dates must be real calendar days, and every start, end and the whole
/// span must stay within the 32-bit day range.
GanttChart parse_gantt_chart(std::string_view text);

/// Parses and draws a Gantt chart.
std::string render_gantt_diagram_to_svg(std::string_view text);

/// The same for the renderer table, which hands every renderer a theme: a Gantt chart has fixed
/// colours, so the theme is not used.
std::string render_gantt_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::gantt_diagram

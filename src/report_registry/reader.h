// The offline reader inside every sealed report: one self-contained index.html that embeds the
// bundle's data document, a fixed stylesheet and a fixed script (the rollout inspector, the
// comparison story, then the report reader), under a content security policy that allows no
// connection. The script's SHA-256 is the runtime digest of every seal made by this build.
// Immutable; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::report_registry {

/// The Craftax comparison story (from reader/compare_story.js), published as
/// window.OrvexCompareStory.
std::string_view compare_story_part();
/// The report reader part alone (from reader/report_reader.js).
std::string_view report_reader_part();
/// The report reader's rules (from reader/report.css).
std::string_view report_stylesheet_part();

/// The whole script of a sealed report: the rollout inspector, the comparison story, then the
/// report reader.
const std::string& report_reader_script();
/// The inspector's rules followed by the report reader's.
const std::string& report_stylesheet();
/// The lowercase hex SHA-256 of report_reader_script().
const std::string& report_runtime_digest();

/// The sealed page for `data`: the data as compact JSON made safe for the page (json::for_html:
/// "<", ">", "&", U+2028 and U+2029 written as \u escapes), the stylesheet and script with
/// "</style" and "</script" escaped, no newline at the end.
std::string build_index_html(const nlohmann::json& data, std::string_view runtime_digest);

}  // namespace orvex::report_registry

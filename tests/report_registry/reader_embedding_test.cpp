// Outside text in a sealed report's page: whatever a title, a block or a nested sealed visual
// holds, it stays inside the page's data element.
#include <gtest/gtest.h>

#include "report_registry/reader.h"
#include "support/hostile_text.h"

namespace orvex::report_registry {
namespace {

using nlohmann::json;

json report_holding(const std::string& text) {
  return json{{"revision",
               {{"title", text},
                {"summary", text},
                {"blocks", json::array({{{"kind", "report.prose.v1"}, {"payload", {{"markdown", text}}}},
                                        {{"kind", "report.visual.v1"},
                                         {"payload", {{"sealedHtml", "<!doctype html><title>" + text + "</title>"}}}}})}}}};
}

TEST(SealedReportEmbedding, HostileTextStaysInsideTheDataElement) {
  const std::string benign = build_index_html(report_holding("plain"), report_runtime_digest());
  for (const test::HostileText& hostile : test::hostile_texts()) {
    const json data = report_holding(hostile.text);
    test::expect_script_data_contained(build_index_html(data, report_runtime_digest()), benign,
                                       R"(<script id="orvex-report-data" type="application/json">)", data,
                                       hostile.name);
  }
}

}  // namespace
}  // namespace orvex::report_registry

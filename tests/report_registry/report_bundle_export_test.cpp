// Writes one sealed report for the end-to-end check in headless Chromium (tests/e2e/run sets
// ORVEX_SEALED_REPORT_OUT); skipped otherwise.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "report_fixture.h"
#include "report_registry/sealing.h"

namespace orvex::report_registry {
namespace {

// A small comparison of two arms over three efforts.
nlohmann::json compare_story() {
  // The arm ids tie the parts together: "oss20" and "oss120" are the arm values in effortScale,
  // points and means, and also the column names in achievements and invalids. Renaming an arm
  // means changing it in all of these places. invalidMax matches the largest count in invalids,
  // the 5 of oss120, so the two should change together.
  return {
      {"schema_version", "craftax.compare-story.v1"},
      {"arms", {{{"id", "oss20"}, {"label", "20B"}, {"color", "#c2410c"}}, {{"id", "oss120"}, {"label", "120B"}}}},
      {"effortScale",
       {{{"arm", "oss20"}, {"effort", "low"}, {"mean", 1.5}, {"scored", 10}, {"n", 10}, {"cost", 0.004}},
        {{"arm", "oss120"}, {"effort", "high"}, {"mean", 3.25}, {"scored", 9}, {"n", 10}, {"cost", 0.12}}}},
      {"points", {{{"label", "seed 0"}, {"arm", "oss20"}, {"effort", "low"}, {"reward", 1}, {"cost", 0.004}, {"wall_s", 90}}}},
      {"means", {{{"label", "20B low"}, {"arm", "oss20"}, {"effort", "low"}, {"reward", 1.5}, {"cost", 0.004}, {"wall_s", 95}},
                 {{"label", "120B high"}, {"arm", "oss120"}, {"effort", "high"}, {"reward", 3.25}, {"cost", 0.12}, {"wall_s", 600}}}},
      {"achievements", {{{"name", "collect_wood"}, {"oss20", 0.5}, {"oss120", 0.9}, {"highlight", true}},
                        {{"name", "place_table"}, {"oss20", 0.0}, {"oss120", 0.3}, {"exclusive", true}, {"highlight", true}}}},
      {"themes", {{{"title", "Wood"}, {"story", "Both find trees."},
                   {"clips", {{{"label", "seed 0"}, {"kicker", "20B"},
                               {"frames", {{{"map", "T.\n@."}, {"call", "move"}, {"actions", {"up"}}, {"reward", 0}},
                                           {{"map", "@.\n.."}, {"call", "do"}, {"actions", {"do"}}, {"reward", 1}}}}}}}}}},
      {"invalids", {{{"seed", 0}, {"oss20", 2}, {"oss120", 5}}}},
      {"invalidMax", 5},
      {"issues", {"one seed timed out"}},
      {"cots", {{{"title", "Planning"}, {"left", {{"label", "20B"}, {"body", "go up"}}}, {"right", {{"label", "120B"}, {"body", "table first"}}}}}}};
}

// The order matters: the visual is sealed before the report that shows it, and the experiment and
// log entries are recorded before the report's own seal. Only then are the sealed members copied
// out to the directory named by the environment.
TEST(SealedReportExport, WritesAReportWithAVisualATraceExperimentsAndTheLog) {
  const char* out = std::getenv("ORVEX_SEALED_REPORT_OUT");
  // An empty value counts as unset. GTEST_SKIP returns from the test here, before any database or
  // file is made, so out is a usable path from this point on.
  if (!out || !*out) GTEST_SKIP() << "ORVEX_SEALED_REPORT_OUT is not set";
  // This text is parsed into the projection of the trace block below, so the fixture has to hold
  // valid JSON or the parse throws and the test fails.
  const std::string projection = read_file(std::filesystem::path(ORVEX_ARTIFACTS_FIXTURES) / "rollout_projection.json");

  test::ReportFixture f;
  // The figure block names this visual by id, with no revision of its own. The visual has one
  // revision, and that revision is sealed.
  f.sealed_visual("vis_e2e", 1, 1);
  reports::ReportCreateRequest request;
  request.id = "rep_e2e";
  // The title holds a mixed-case closer of the page's data element followed by a script that
  // would change the document's title, markup that would run script if inserted as HTML, and a
  // comment opener: the page must show it as text.
  request.title =
      "Study </SCRIPT><script>document.title='injected';window.orvexInjected=true</script>"
      "<img src=x onerror=\"window.orvexInjected=true\"> <!--<script> notes";
  request.summary = "What the agent found.";
  request.authors = std::vector<std::string>{"ada", "agent"};
  request.blocks = std::vector<reports::ReportBlock>{
      {"blk_findings", "report.prose.v1", "findings", "Findings",
       {{"markdown", "The **second** arm wins.\n\nBy a little."}}, {}, {}, "accessible", "verified"},
      {"blk_figure", "report.visual.v1", "figure", "Figure 1", {{"visualId", "vis_e2e"}}, "working", {},
       "accessible", "unknown"},
      {"blk_trace", "report.trace-v5.v1", "traces", "Rollout",
       {{"traces", {{{"label", "run · seed 0"}, {"projection", nlohmann::json::parse(projection)}}}}}, {},
       "sha-of-trace", "accessible", "verified"},
      {"blk_story", "report.result.v1", "story", "Comparison", compare_story(), {}, "sha-of-runs", "accessible",
       "verified"}};
  f.registry().create(request);
  reports::ExperimentRecordUpsert experiment{.experiment_id = "exp_1", .title = "Effort sweep",
                                             .hypothesis = "More effort helps", .status = "completed"};
  // The three brace levels give [{"reward":0.75}]: the outer one is the list passed to array, the
  // next is the object and the innermost is its key and value.
  experiment.results = nlohmann::json::array({{{"reward", 0.75}}});
  f.registry().upsert_experiment("rep_e2e", experiment);
  f.registry().append_research_log("rep_e2e", {.entry_kind = "decision", .title = "Keep arm two", .body = "Chosen."});
  f.registry().append_research_log("rep_e2e", {.entry_kind = "observation", .title = "Seeds vary", .body = "A lot."});
  // Revision 1 is the one that create made; adding the experiment and the log entries did not open
  // a new one.
  const SealResult sealed = f.registry().seal("rep_e2e", 1);

  const std::filesystem::path dir(out);
  // Parents are made as needed, and a directory that already exists is no error, so the export can
  // be repeated into the same place.
  std::filesystem::create_directories(dir);
  const storage::ContentStore store = f.visuals().store();
  // The three members are copied as the stored bytes, looked up by the digests in the seal.
  // Parsing and writing them again could change the bytes, and they would then no longer match the
  // digests in the receipt.
  write_file_atomic(dir / "index.html", store.get_bytes(kReportBundleKind, sealed.seal.index_digest));
  write_file_atomic(dir / "data.json", store.get_bytes(kReportBundleKind, sealed.seal.data_digest));
  write_file_atomic(dir / "receipt.json", store.get_bytes(kReportBundleKind, sealed.seal.receipt_digest));
  // The title goes out as JSON, which escapes its quotes, so whoever reads it gets the exact
  // string to compare with what the page shows.
  write_file_atomic(dir / "expected.json", nlohmann::json({{"title", *request.title}}).dump());
}

}  // namespace
}  // namespace orvex::report_registry

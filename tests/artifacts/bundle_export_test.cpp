// Writes one sealed bundle for the end-to-end check in headless Chromium (tests/e2e/run sets
// ORVEX_SEALED_BUNDLE_OUT); skipped otherwise.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "artifacts/bundle.h"
#include "artifacts/seal.h"
#include "core/files.h"
#include "support/visual_fixture.h"

namespace orvex::artifacts {
namespace {

TEST(SealedBundleExport, WritesTheRolloutInspectorBundle) {
  const char* out = std::getenv("ORVEX_SEALED_BUNDLE_OUT");
  if (!out || !*out) GTEST_SKIP() << "ORVEX_SEALED_BUNDLE_OUT is not set";
  const std::string projection = read_file(std::filesystem::path(ORVEX_ARTIFACTS_FIXTURES) / "rollout_projection.json");

  test::VisualFixture fixture;
  visuals::VisualRecord record = fixture.add_visual("vis_e2e", 1, 1);
  // The title holds a mixed-case closer of the page's data element followed by a script that
  // would change the document's title, markup that would run script if inserted as HTML, and a
  // comment opener: the page must show it as text.
  record.title =
      "Rollout </ScRiPt><script>document.title='injected';window.orvexInjected=true</script>"
      "<img src=x onerror=\"window.orvexInjected=true\"> <!--<script> review";
  record.template_id = "trace.rollout_inspector.v1";
  record.bindings = {{"schemaVersion", "orvex.visual-bindings.v1"},
                     {"slots",
                      {{{"slot", "projection"},
                        {"kind", "inline"},
                        {"schema", "orvex.trace-projection.rollout-inspector.v1"},
                        {"data", nlohmann::json::parse(projection)}}}}};
  auto revisions = test::VisualFixture::revisions_of(record);
  revisions[0].template_id = record.template_id;
  revisions[0].renderer_kind = visuals::RendererKind::Template;
  const SealOutcome sealed = seal_revision(fixture.database(), fixture.store(), record, revisions, {}, 1);
  const visuals::VisualSealBundle bundle = load_seal_bundle(fixture.database(), fixture.store(), sealed.seal.receipt_digest);

  const std::filesystem::path dir(out);
  std::filesystem::create_directories(dir);
  write_file_atomic(dir / "index.html", bundle.index_html);
  write_file_atomic(dir / "data.json", fixture.store().get_bytes(kBundleStoreKind, sealed.seal.data_digest));
  write_file_atomic(dir / "receipt.json", fixture.store().get_bytes(kBundleStoreKind, sealed.seal.receipt_digest));
  write_file_atomic(dir / "expected.json", nlohmann::json({{"title", record.title}, {"page_title", kSealedPageTitle}}).dump());
}

}  // namespace
}  // namespace orvex::artifacts

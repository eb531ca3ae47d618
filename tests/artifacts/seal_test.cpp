/*
 * Seals revisions of a visual and checks what is stored, and builds bundles directly to inspect
 * their contents. seal_revision checks the quality gate and the target revision, has data, page
 * and receipt made, and leaves a seal row and an event behind; load_seal_bundle reads the result
 * back by receipt digest. Stored bytes are hashed again here, so the links between receipt, data
 * and page are verified independently. Equal inputs must give equal bytes, because the digest of
 * the receipt is the identity of the seal.
 */
#include "artifacts/seal.h"

#include <gtest/gtest.h>

#include "artifacts/bundle.h"
#include "artifacts/seal_rows.h"
#include "artifacts/viewer.h"
#include "core/digest.h"
#include "core/error.h"
#include "storage/journal.h"
#include "support/failure.h"
#include "support/visual_fixture.h"

namespace orvex::artifacts {
namespace {

using nlohmann::json;

// The revision also supplies the last digit of the timestamp, so it must stay within one digit for
// the time to be well formed.
visuals::VisualAnnotation annotation(const std::string& id, std::int64_t revision, bool tombstoned) {
  visuals::VisualAnnotation a;
  a.id = id;
  a.visual_id = "vis_a";
  a.visual_revision = revision;
  a.selector = {{"type", "span"}};
  a.kind = "note";
  a.body = "on revision " + std::to_string(revision);
  a.author_id = "me";
  a.tombstoned = tombstoned;
  a.created_at = a.updated_at = "2026-01-01T00:00:0" + std::to_string(revision) + "+00:00";
  return a;
}

// The query must yield a single integer, such as a COUNT.
std::int64_t count(const storage::Database& db, const char* sql) {
  return db.run([&](storage::Connection& conn) { return conn.query_value<std::int64_t>(sql); });
}

// Sealing is repeatable for the row but not for the journal: the second call finds the same digest
// and adds no row, yet it records another event.
TEST(Seal, SealingTwiceGivesOneReceiptAndOneRow) {
  test::VisualFixture fixture;
  visuals::VisualRecord record = fixture.add_visual("vis_a", 2, 2);
  record.bindings["slots"] = {{{"slot", "chart"}, {"kind", "inline"}, {"data", {{"rows", {1, 2}}}}}};
  const auto revisions = test::VisualFixture::revisions_of(record);
  const std::vector<visuals::VisualAnnotation> annotations = {annotation("ann_1", 1, false)};

  const SealOutcome first = seal_revision(fixture.database(), fixture.store(), record, revisions, annotations, 2);
  const SealOutcome second = seal_revision(fixture.database(), fixture.store(), record, revisions, annotations, 2);
  EXPECT_EQ(first.seal.receipt_digest, second.seal.receipt_digest);
  EXPECT_EQ(count(fixture.database(), "SELECT COUNT(*) FROM visual_seals"), 1);
  EXPECT_EQ(count(fixture.database(), "SELECT COUNT(*) FROM events WHERE kind = 'visual.sealed'"), 2);
  EXPECT_EQ(first.event.kind, "visual.sealed");
  EXPECT_EQ(first.event.source, storage::EventSource::Visual);
  EXPECT_EQ(first.event.payload,
            (json{{"visualId", "vis_a"}, {"revision", 2}, {"receiptDigest", first.seal.receipt_digest}}));

  // The receipt digest is the SHA-256 of the stored receipt.json, whose members name the
  // stored page and data.
  const visuals::VisualSealBundle bundle =
      load_seal_bundle(fixture.database(), fixture.store(), first.seal.receipt_digest);
  // Reads the raw bytes under the digest instead of the parsed receipt, since hashing must cover
  // exactly what was stored.
  const std::string receipt = fixture.store().get_bytes(kBundleStoreKind, first.seal.receipt_digest);
  const std::string data = fixture.store().get_bytes(kBundleStoreKind, bundle.seal.data_digest);
  EXPECT_EQ(sha256_hex(receipt), first.seal.receipt_digest);
  // Canonical JSON ends with a line feed, and that byte is part of both the digest and the size.
  EXPECT_TRUE(receipt.ends_with("}\n") && data.ends_with("}\n"));
  EXPECT_EQ(bundle.receipt["members"][0]["logical_path"], "data.json");
  EXPECT_EQ(bundle.receipt["members"][0]["digest_sha256"], sha256_hex(data));
  EXPECT_EQ(bundle.receipt["members"][1]["logical_path"], "index.html");
  EXPECT_EQ(bundle.receipt["members"][1]["digest_sha256"], sha256_hex(bundle.index_html));
  EXPECT_EQ(bundle.receipt["members"][1]["size_bytes"], bundle.index_html.size());
  EXPECT_EQ(bundle.receipt["members"][0]["media_type"], "application/vnd.orvex.artifact-bundle-data+json");
  EXPECT_EQ(bundle.receipt["members"][1]["media_type"], "text/html; charset=utf-8");
  // Writing the parsed receipt again gives the same bytes, so reading it loses nothing that the
  // digest covers.
  EXPECT_EQ(receipt, canonical_json(bundle.receipt));
  EXPECT_EQ(bundle.receipt["compiler"]["runtime_digest"], sha256_hex(viewer_script()));
  EXPECT_EQ(first.seal.receipt_size_bytes, static_cast<std::int64_t>(receipt.size()));
  // The total counts all three stored texts, the receipt included.
  EXPECT_EQ(first.seal.total_size_bytes,
            static_cast<std::int64_t>(receipt.size() + data.size() + bundle.index_html.size()));
  EXPECT_EQ(bundle.seal.artifact_id, "visual:vis_a");
  // The page embeds the data without its final line feed.
  EXPECT_NE(bundle.index_html.find(data.substr(0, data.size() - 1) + "</script>"), std::string::npos);

  // A changed input gives another seal of the same revision.
  record.title = "Renamed";
  const SealOutcome third = seal_revision(fixture.database(), fixture.store(), record, revisions, annotations, 2);
  EXPECT_NE(third.seal.receipt_digest, first.seal.receipt_digest);
  EXPECT_EQ(count(fixture.database(), "SELECT COUNT(*) FROM visual_seals"), 2);
}

// The gate needs ready to be the boolean true and revision to be an integer equal to the target.
// 2.0 and the text 2 are refused although they look equal to 2. In the row for revision 5 the gate
// agrees with the target, so the missing revision itself is reported.
TEST(Seal, QualityGateAndTargetRevision) {
  test::VisualFixture fixture;
  const visuals::VisualRecord stored = fixture.add_visual("vis_a", 4, 2);
  const auto revisions = test::VisualFixture::revisions_of(stored);
  const std::string gate = "visual revision has not passed the E1 quality gate";
  const struct {
    json metadata;
    std::int64_t revision;
    std::string message;
  } cases[] = {
      {json::object(), 2, gate},
      {{{"qualityGate", {{"ready", false}, {"revision", 2}}}}, 2, gate},
      {{{"qualityGate", {{"ready", true}, {"revision", 2.0}}}}, 2, gate},
      {{{"qualityGate", {{"ready", true}, {"revision", "2"}}}}, 2, gate},
      {{{"qualityGate", {{"ready", true}, {"revision", 3}}}}, 2, gate},
      {{{"qualityGate", {{"ready", "true"}, {"revision", 2}}}}, 2, gate},
      {{{"qualityGate", {{"ready", true}, {"revision", 5}}}}, 5, "visual seal target revision does not exist"},
      {{{"qualityGate", {{"ready", true}, {"revision", 2}}}}, 2, ""},
  };
  for (const auto& c : cases) {
    // Works on a copy, so the metadata of one case cannot let another one through.
    visuals::VisualRecord record = stored;
    record.metadata = c.metadata;
    EXPECT_EQ(test::failure_message([&] { seal_revision(fixture.database(), fixture.store(), record, revisions, {}, c.revision); }),
              c.message)
        << c.metadata.dump();
  }
}

// Each change leads to one refusal. The page is searched as text, so even a title that only
// mentions a fetch call is refused. A forbidden key is refused whatever its value, and the message
// gives its path.
TEST(Seal, RefusedBundlesStoreNoRow) {
  test::VisualFixture fixture;
  const visuals::VisualRecord stored = fixture.add_visual("vis_a", 1, 1);
  const auto revisions = test::VisualFixture::revisions_of(stored);
  const struct {
    std::function<void(visuals::VisualRecord&)> change;
    const char* message;
  } cases[] = {
      {[](visuals::VisualRecord& r) { r.title = "call fetch(url)"; },
       "sealed index.html contains forbidden network capability: fetch("},
      {[](visuals::VisualRecord& r) { r.bindings["slots"] = {{{"kind", "inline"}, {"data", "s3://bucket/k"}}}; },
       "seal policy forbids storage or credential locator at $.bindings.slots[0].data"},
      {[](visuals::VisualRecord& r) { r.bindings["API-Key"] = "x"; }, "seal policy forbids $.bindings.API-Key"},
      {[](visuals::VisualRecord& r) { r.bindings["slots"] = {{{"kind", "live_sse"}, {"poll_url", "u"}}}; },
       "live SSE binding has no frozen snapshot"},
  };
  for (const auto& c : cases) {
    visuals::VisualRecord record = stored;
    // The revisions were taken before this change. The refusals therefore show that the title and
    // bindings of this revision come from the record passed in.
    c.change(record);
    EXPECT_EQ(test::failure_message([&] { seal_revision(fixture.database(), fixture.store(), record, revisions, {}, 1); }), c.message);
  }
  // Counted once after all cases: a row left by any of them would show here.
  EXPECT_EQ(count(fixture.database(), "SELECT COUNT(*) FROM visual_seals"), 0);
}

TEST(Bundle, DataDocumentFromTheVisual) {
  visuals::VisualRecord record;
  record.id = "vis_a";
  record.title = "Ends </script> and <!--<script>";
  record.trace_id = "trace_1";
  record.run_id = "run_1";
  // A marker that must not end up in the bundle. The bindings checked below come from the
  // revision, not from the record.
  record.bindings = {{"never", "sealed"}};
  visuals::VisualRevision revision;
  revision.revision = 2;
  revision.template_id = "trace.rollout_inspector.v1";
  revision.renderer_kind = visuals::RendererKind::Template;
  revision.content_digest = "c0ffee";
  // The slots cover a null in an object, a null in an array, a live binding with a snapshot, and a
  // kind in capitals. The last one must pass through unchanged because the kind is compared
  // exactly.
  revision.bindings = json{
      {"slots",
       {{"chart", {{"data", nullptr}}},
        {"list", {1, 2, nullptr}},
        {"live", {{"kind", "live_sse"}, {"poll_url", "p"}, {"pollUrl", "p"}, {"source", "s"}, {"snapshot", {{"n", 1}}}}},
        {"shout", {{"kind", "LIVE_SSE"}, {"snapshot", 1}}}}}};
  // Sealing revision 2 keeps annotations made on revision 2 or earlier that are not tombstoned.
  // That leaves ann_1 and ann_3; ann_2 is tombstoned and ann_4 belongs to revision 3.
  const std::vector<visuals::VisualAnnotation> annotations = {annotation("ann_1", 1, false), annotation("ann_2", 2, true),
                                                              annotation("ann_3", 2, false), annotation("ann_4", 3, false)};

  const BundleFiles files = build_visual_bundle(record, revision, annotations);
  const json& data = files.data;
  EXPECT_EQ(data["schema_version"], "orvex.artifact-bundle.v1");
  EXPECT_EQ(data["artifact_id"], "visual:vis_a");
  EXPECT_EQ(data["template_id"], "trace.rollout_inspector.v1");
  EXPECT_EQ(data["renderer_kind"], "template");
  EXPECT_EQ(data["claims"], json::array());
  EXPECT_EQ(data["evidence"], (json{{{"kind", "trace_v5"}, {"id", "trace_1"}}, {{"kind", "run"}, {"id", "run_1"}}}));
  // The live binding is frozen: its snapshot becomes inline data, and the polling addresses and
  // the source are dropped, so the bundle does not depend on a running service.
  EXPECT_EQ(data["bindings"]["slots"]["live"], (json{{"kind", "inline"}, {"data", {{"n", 1}}}}));
  EXPECT_EQ(data["bindings"]["slots"]["shout"], (json{{"kind", "LIVE_SSE"}, {"snapshot", 1}}));
  // Nulls are not refused. Each one is listed by its path, with an index for array entries.
  EXPECT_EQ(data["limitations"], (json{"bindings.slots.chart.data is missing", "bindings.slots.list[2] is missing"}));

  const json overlays = data["overlays"];
  ASSERT_EQ(overlays.size(), 2u);
  EXPECT_EQ(overlays[0]["id"], "ann_1");
  EXPECT_EQ(overlays[1]["id"], "ann_3");
  EXPECT_EQ(overlays[1]["visualRevision"], 2);
  const json& source = data["source"];
  // overlay_digest gets the unfiltered list and must apply the same filter as the bundle. The next
  // line hashes the filtered overlays and expects the same value.
  EXPECT_EQ(source["overlay_digest"], overlay_digest(annotations, 2));
  EXPECT_EQ(source["overlay_digest"], sha256_hex(canonical_json(overlays)));
  // Hashed after live bindings are frozen, so the digest describes what the bundle holds and not
  // what the revision held.
  EXPECT_EQ(source["bindings_digest"], sha256_hex(canonical_json(data["bindings"])));
  EXPECT_EQ(source["content_digest"], "c0ffee");
  EXPECT_EQ(source["source_run_id"], "run_1");
  // Derived from the visual and the revision alone. A random or time-based id would change the
  // receipt each time and break repeatable seals.
  EXPECT_EQ(source["builder_run_id"], "seal:vis_a:2");
  EXPECT_EQ(files.receipt["source"], source);
  EXPECT_EQ(files.data_json, canonical_json(data));

  // The title is written as it is in data.json and neutralized inside the page.
  EXPECT_NE(files.data_json.find("Ends </script> and <!--<script>"), std::string::npos);
  // The raw literal keeps the backslashes, so this looks for the escaped text itself. Without the
  // escapes the title could end the script element that holds the data.
  EXPECT_NE(files.index_html.find(R"(Ends \u003c/script\u003e and \u003c!--\u003cscript\u003e)"), std::string::npos);
  // Inside a script element, a comment opening followed by a script tag can make an HTML parser
  // pass over the real end tag, so the page must not contain one anywhere.
  EXPECT_EQ(files.index_html.find("<!--"), std::string::npos);
}

TEST(Bundle, EmptyInputs) {
  visuals::VisualRecord record;
  record.id = "vis_b";
  visuals::VisualRevision revision;
  revision.revision = 1;
  revision.bindings_digest = "recorded";
  const BundleFiles files = build_visual_bundle(record, revision, {});
  EXPECT_EQ(files.data["overlays"], json::array());
  // With no annotations the digest is still present and covers an empty array with its line feed.
  EXPECT_EQ(files.data["source"]["overlay_digest"], sha256_hex("[]\n"));
  // The revision has no bindings here, and the digest recorded on it is carried over as it stands.
  EXPECT_EQ(files.data["source"]["bindings_digest"], "recorded");
  // An unset value appears as null, so a reader can tell it from an empty text.
  EXPECT_TRUE(files.data["source"]["source_run_id"].is_null());
  EXPECT_TRUE(files.data["source"]["content_digest"].is_null());
  EXPECT_EQ(files.data["evidence"], json::array());
  EXPECT_EQ(files.data["limitations"], json::array());
  // A data text holding src=" and http is escaped inside the page and passes the network scan.
  record.title = "src=\"http";
  EXPECT_NO_THROW(build_visual_bundle(record, revision, {}));
}

}  // namespace
}  // namespace orvex::artifacts

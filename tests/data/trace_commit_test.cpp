/*
 * Commits inspected trace bundles into a fresh database and checks both the returned CommitResult
 * and the rows left in the tables. A fully populated input is built first, and the tests copy it
 * and change a few fields, so a difference in outcome can be tied to those fields. The cases cover
 * a first commit, a repeat, the same traces arriving in another bundle, an untrusted input, a
 * rollback on a bad digest, and one digest listed twice. Expected values come from two places, the
 * result object and direct SQL, because the two can rightly differ after a later commit.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "data/trace_commit.h"
#include "storage/journal.h"
#include "store_fixture.h"
#include "support/errors.h"
#include "support/trace_fixtures.h"

namespace orvex::data {
namespace {

using test::digest_of;
using test::error_message;

// Fills in just the id and a bare 64-character digest without a "sha256:" prefix. The other fields
// stay unset, which lets the second trace show how missing values are stored.
InspectedTrace trace(const std::string& id, char digit) {
  InspectedTrace t;
  t.trace_id = id;
  t.trace_digest = std::string(64, digit);
  return t;
}

// Passing nullopt for bytes_digit leaves bytes_digest unset, and an asset like that is expected to
// get no row in trace_assets.
InspectedAsset asset(const std::string& path, const std::string& kind, const std::string& media_type, bool available,
                     std::optional<char> bytes_digit) {
  InspectedAsset a;
  a.relative_path = path;
  a.kind = kind;
  a.media_type = media_type;
  a.available = available;
  if (bytes_digit) a.bytes_digest = std::string(64, *bytes_digit);
  return a;
}

// Returns a new value on each call, so a test may change its copy freely. The exact JSON and the
// counts expected below depend on these values; changing one here means updating those
// expectations.
CommitInput trusted_input() {
  CommitInput in;
  in.input_digest = digest_of('1');
  in.compatibility_level = "native";
  in.validation_status = "valid";
  in.source_kind = "bundle";
  in.imported_at = "2024-05-01T10:00:00+00:00";
  in.bundle_digest = digest_of('b');
  in.archive_digest = digest_of('c');
  in.archive_path = "/store/traces/cc/archive";
  in.stored_path = "/store/trace_imports/11/input";
  in.source_uri = "/somewhere/bundle";
  in.document = {{"schema_version", "orvex.trace-inspection.v1"}};
  in.import_byte_size = 10;
  in.bundle_byte_size = 20;
  in.trusted = true;

  // The capital 'A' is deliberate input: the stored digest must come back as digest_of('a'), and
  // the trace id must also use the lower-case form.
  InspectedTrace full = trace("run-1", 'A');
  full.model = "m1";
  full.provider = "p1";
  // Empty is not the same as unset here. An empty benchmark still adds its separator to the search
  // text and appears as "" in the metadata, where an unset one would appear as null.
  full.benchmark = "";
  full.seed = 7;
  full.reward = 0.75;
  full.event_count = 12;
  full.started_at = "2024-04-30T00:00:00+00:00";
  in.traces = {full, trace("run-2", 'd')};
  // Three of the four assets carry a bytes digest. The image is available while the evidence file
  // is not, which goes with the expected hasMedia true and hasEvidence false.
  in.assets = {asset("media/a.png", "image", "image/png", true, 'e'),
               asset("evidence/e.txt", "evidence", "text/plain", false, 'f'),
               asset("loose.txt", "file", "text/plain", true, std::nullopt),
               asset("projections/ri.json", "projection", "application/json", true, '9')};
  // Its path equals that of the fourth asset, and its source digest is the first trace's digest in
  // lower case. Both links matter: the asset's role is expected to come from this projection.
  InspectedProjection usable;
  usable.path = "projections/ri.json";
  usable.digest = std::string(64, 'F');
  usable.format = "orvex.trace-projection.rollout-inspector.v1";
  usable.source_trace_digest = std::string(64, 'a');
  usable.available = usable.verified = true;
  // Copied from the usable projection, so it differs in path, format and the verified flag alone.
  // It must leave no row in trace_projection_cache.
  InspectedProjection unverified = usable;
  unverified.path = "projections/other.json";
  unverified.format = "orvex.trace-projection.other.v1";
  unverified.verified = false;
  in.projections = {usable, unverified};
  return in;
}

// GoogleTest builds a new fixture object for each test, so the event and row counts below start
// from an empty store.
class CommitTest : public testing::StoreTest {
 protected:
  std::vector<storage::AppEvent> events() { return storage::EventJournal(storage_.database).events_after(0, 100); }
  // The table name is joined into the text because SQL cannot bind an identifier as a parameter.
  // Pass literal table names here.
  std::int64_t count(const std::string& table) { return query<std::int64_t>("SELECT COUNT(*) FROM " + table); }
};

TEST_F(CommitTest, TrustedBundleWritesEveryTableAndOneEvent) {
  CommitResult r = store_.commit_inspected_trace(trusted_input());
  EXPECT_FALSE(r.duplicate);
  ASSERT_EQ(r.traces.size(), 2u);
  const TraceRecord& first = r.traces[0];
  // The id is built from the first 24 hex digits of the digest, so the same trace content gets the
  // same id in whichever bundle it arrives.
  EXPECT_EQ(first.id, "tracev5_" + std::string(24, 'a'));
  EXPECT_EQ(first.digest, digest_of('a'));
  // The input sets no title, so the trace's own id takes its place.
  EXPECT_EQ(first.title, "run-1");
  EXPECT_EQ(first.source, "import");
  EXPECT_EQ(first.reward, 0.75);
  EXPECT_EQ(first.path, "/store/traces/cc/archive");
  EXPECT_EQ(first.created_at, "2024-05-01T10:00:00+00:00");
  // Comparing the dumped text pins the key order and shows that unset fields are written as null
  // instead of being left out.
  EXPECT_EQ(json::dump_compact(first.metadata),
            R"({"archiveDigest":")" + digest_of('c') + R"(","benchmark":"","bundleDigest":")" + digest_of('b') +
                R"(","captureId":null,"captureStatus":null,"compatibilityLevel":"native","completionTokens":null,)"
                R"("costUsd":null,"durationMs":null,"errorCount":null,"eventCount":12,"harness":null,)"
                R"("hasEvidence":false,"hasMedia":true,"lifecycleStatus":null,"model":"m1","producer":null,)"
                R"("promptTokens":null,"provider":"p1","schemaVersion":"orvex.trace.v5","seed":7,"sourceFormat":null,)"
                R"("spanCount":null,"taskId":null,"terminalReason":null,"toolCallCount":null})");

  // Index rows: counts default to 0, search text keeps the empty benchmark's separator.
  EXPECT_EQ(query<std::string>("SELECT search_text FROM trace_index WHERE trace_digest = ?1", digest_of('a')),
            "run-1 m1 p1 ");
  // The second trace has no model, provider or benchmark, and unset parts add no separator, so
  // there is no trailing space as in the row above.
  EXPECT_EQ(query<std::string>("SELECT search_text FROM trace_index WHERE trace_digest = ?1", digest_of('d')), "run-2");
  // The same missing span count is null in the metadata but 0 in the index.
  EXPECT_EQ(query<std::int64_t>("SELECT span_count FROM trace_index WHERE trace_digest = ?1", digest_of('a')), 0);
  // Packs two flags into one number: 10 means has_media is 1 and has_evidence is 0. The second
  // trace gets the flags too, as they describe the bundle's assets and not one trace.
  EXPECT_EQ(query<std::int64_t>("SELECT has_media * 10 + has_evidence FROM trace_index WHERE trace_digest = ?1",
                                digest_of('d')),
            10);
  EXPECT_EQ(count("trace_bundle_members"), 2);
  // Equals the length of the input's asset list, although the asset without a bytes digest gets no
  // row of its own.
  EXPECT_EQ(query<std::int64_t>("SELECT object_count FROM trace_bundles"), 4);

  // Assets: three with a bytes digest; the usable projection's asset takes its consumer kind.
  EXPECT_EQ(count("trace_assets"), 3);
  // An unavailable asset is still recorded as long as it has a digest; its state is kept in the
  // availability column.
  EXPECT_EQ(query<std::string>("SELECT availability FROM trace_assets WHERE relative_path = 'evidence/e.txt'"),
            "missing");
  EXPECT_EQ(query<std::string>("SELECT role FROM trace_assets WHERE relative_path = 'projections/ri.json'"),
            "rollout-inspector");
  EXPECT_EQ(count("trace_projection_cache"), 1);
  // The cache holds the projection's own digest, given as 'F' and stored in lower case, not the
  // '9' digest of the asset at the same path.
  EXPECT_EQ(query<std::string>("SELECT payload_digest FROM trace_projection_cache"), digest_of('f'));

  // Must be an ASSERT, since the lines below dereference the optional event.
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->kind, "trace.bundle.imported");
  EXPECT_EQ(json::dump_compact(r.event->payload), R"({"archiveDigest":")" + digest_of('c') + R"(","bundleDigest":")" +
                                                      digest_of('b') +
                                                      R"(","compatibilityLevel":"native","inputDigest":")" +
                                                      digest_of('1') + R"(","traceCount":2,"trusted":true})");
  // The event takes its time from imported_at and not from the clock, which keeps this comparison
  // stable.
  EXPECT_EQ(r.event->created_at, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(CommitTest, RepeatedCommitIsADuplicateThatKeepsFirstValues) {
  CommitResult first = store_.commit_inspected_trace(trusted_input());
  CommitInput again = trusted_input();
  // The time, title and reward all change while the digests and the status stay the same, so none
  // of these three may decide whether a commit is a duplicate.
  again.imported_at = "2024-06-01T00:00:00+00:00";
  again.title = "new title";
  again.traces[0].reward = 0.1;
  CommitResult second = store_.commit_inspected_trace(again);
  EXPECT_TRUE(second.duplicate);
  EXPECT_FALSE(second.event);
  // Compares whole records: the first trace keeps its reward of 0.75 even though 0.1 was sent.
  EXPECT_EQ(second.traces, first.traces);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(query<std::string>("SELECT imported_at FROM trace_imports"), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(query<std::string>("SELECT imported_at FROM trace_bundles"), "2024-05-01T10:00:00+00:00");
  // The projection cache is the exception to keeping first values. Even a duplicate commit
  // refreshes its created_at.
  EXPECT_EQ(query<std::string>("SELECT created_at FROM trace_projection_cache"), "2024-06-01T00:00:00+00:00");
}

TEST_F(CommitTest, TraceFromAnotherBundleKeepsItsRowButTakesTheNewPathAndMetadata) {
  store_.commit_inspected_trace(trusted_input());
  CommitInput other = trusted_input();
  // The input digest stays as it was, so this also shows that an equal input digest alone does not
  // make a commit a duplicate.
  other.bundle_digest = digest_of('2');
  other.archive_digest = digest_of('3');
  other.archive_path = "/store/traces/33/other";
  // With no assets left, the new metadata must report hasMedia as false.
  other.assets.clear();
  other.projections.clear();
  other.title = "other title";
  CommitResult r = store_.commit_inspected_trace(other);
  EXPECT_FALSE(r.duplicate);
  EXPECT_EQ(r.traces[0].id, "tracev5_" + std::string(24, 'a'));
  EXPECT_EQ(r.traces[0].title, "run-1");
  EXPECT_EQ(r.traces[0].path, "/store/traces/33/other");
  EXPECT_EQ(r.traces[0].metadata["bundleDigest"], digest_of('2'));
  EXPECT_EQ(r.traces[0].metadata["hasMedia"], false);
  // The index keeps the flags of the first commit.
  EXPECT_EQ(query<std::int64_t>("SELECT has_media FROM trace_index WHERE trace_digest = ?1", digest_of('a')), 1);
  // Two traces in each of two bundles give four membership rows, while the traces table still
  // holds two.
  EXPECT_EQ(count("trace_bundle_members"), 4);
  EXPECT_EQ(count("traces"), 2);
}

TEST_F(CommitTest, UntrustedInputWritesOnlyItsImportAndIsADuplicateOnlyWithTheSameStatus) {
  CommitInput in = trusted_input();
  in.trusted = false;
  in.archive_digest.reset();
  in.archive_path.reset();
  in.validation_status = "invalid";
  CommitResult r = store_.commit_inspected_trace(in);
  EXPECT_TRUE(r.traces.empty());
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->kind, "trace.bundle.quarantined");
  // The input still lists two traces, but the event counts the ones written, which is none for an
  // untrusted input.
  EXPECT_EQ(r.event->payload["traceCount"], 0);
  EXPECT_TRUE(r.event->payload["archiveDigest"].is_null());
  // The bundle digest is still reported in the event even though no trace_bundles row exists for
  // it.
  EXPECT_EQ(r.event->payload["bundleDigest"], digest_of('b'));
  for (const char* table : {"traces", "trace_bundles", "trace_index", "trace_assets", "trace_projection_cache"}) {
    EXPECT_EQ(count(table), 0) << table;
  }

  EXPECT_TRUE(store_.commit_inspected_trace(in).duplicate);
  // The status alone turns the next commit from a duplicate into a change. It updates the existing
  // import row, so the count stays at 1.
  in.validation_status = "valid";
  in.stored_path.reset();
  CommitResult changed = store_.commit_inspected_trace(in);
  EXPECT_FALSE(changed.duplicate);
  EXPECT_TRUE(changed.event);
  EXPECT_EQ(count("trace_imports"), 1);
  // A missing stored path keeps the one recorded before.
  EXPECT_EQ(query<std::string>("SELECT stored_path FROM trace_imports"), "/store/trace_imports/11/input");
  // The first commit and the changed one each add an event; the duplicate between them adds none.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(CommitTest, AnInvalidDigestRollsEverythingBack) {
  CommitInput in = trusted_input();
  // Only the prefix is wrong. Capital hex digits are accepted elsewhere in this input, but a
  // capital "SHA256:" is refused.
  in.assets[0].bytes_digest = "SHA256:" + std::string(64, 'e');
  EXPECT_EQ(error_message([&] { store_.commit_inspected_trace(in); }),
            "invalid sha256 digest: SHA256:" + std::string(64, 'e'));
  // The import, the bundle and the event must be undone as well, so the whole commit has to run in
  // one transaction.
  for (const char* table : {"trace_imports", "trace_bundles", "traces", "trace_index", "events"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
}

TEST_F(CommitTest, RepeatedDigestWithinOneInputCountsTwiceAndTheLaterWritesWin) {
  CommitInput in = trusted_input();
  // Copy first and then change the name and model; the digest stays shared, so both entries lead
  // to the same trace row.
  in.traces[1] = in.traces[0];
  in.traces[1].trace_id = "run-1-again";
  in.traces[1].model = "m2";
  CommitResult r = store_.commit_inspected_trace(in);
  ASSERT_EQ(r.traces.size(), 2u);
  EXPECT_EQ(r.traces[0].id, r.traces[1].id);
  // The returned records are taken as each entry is processed. The first therefore still shows m1,
  // although the second entry overwrites the stored metadata afterwards.
  EXPECT_EQ(r.traces[0].metadata["model"], "m1");
  EXPECT_EQ(r.traces[1].metadata["model"], "m2");
  EXPECT_EQ(r.event->payload["traceCount"], 2);
  EXPECT_EQ(query<std::string>("SELECT trace_id FROM trace_bundle_members"), "run-1-again");
}

}  // namespace
}  // namespace orvex::data

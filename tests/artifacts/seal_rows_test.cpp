/*
 * Exercises the database rows behind sealed visuals: seals, uploads and annotations, plus the
 * check on new annotation requests. The row tests set up a fixture with one visual and work inside
 * the database's run call, which hands them a connection. Seals are inserted once and never
 * replaced, uploads are overwritten in place, and annotations are read even when their stored JSON
 * is broken. Some tests write with raw SQL to reach column values that the row functions do not
 * write themselves.
 */
#include "artifacts/seal_rows.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/failure.h"
#include "support/visual_fixture.h"

namespace orvex::artifacts {
namespace {

// Only the arguments vary between samples, because they are the key and the sort columns. The
// other fields are fillers that no test compares with real content.
visuals::VisualSeal sample_seal(const std::string& digest, std::int64_t revision, const std::string& created_at) {
  visuals::VisualSeal s;
  s.receipt_digest = digest;
  s.visual_id = "vis_a";
  s.visual_revision = revision;
  s.artifact_id = "visual:vis_a";
  s.schema_version = "orvex.artifact-bundle.v1";
  s.compiler_name = "forgeway";
  s.compiler_version = "0.4.0";
  s.runtime_digest = "r";
  s.index_digest = "i";
  s.data_digest = "d";
  s.receipt_size_bytes = 10;
  s.total_size_bytes = 30;
  s.created_at = created_at;
  return s;
}

// The list for one visual sorts by revision first and then by time, so s2 of revision 2 comes
// before the later s3 of revision 1. The list over all visuals sorts by time alone and puts s3
// first.
TEST(SealRows, SealsAreKeptOnceAndListedNewestFirst) {
  test::VisualFixture fixture;
  fixture.add_visual("vis_a", 2, 1);
  fixture.database().run([](storage::Connection& conn) {
    EXPECT_TRUE(insert_seal(conn, sample_seal("s1", 1, "2026-01-01T00:00:01+00:00")));
    EXPECT_TRUE(insert_seal(conn, sample_seal("s2", 2, "2026-01-01T00:00:02+00:00")));
    EXPECT_TRUE(insert_seal(conn, sample_seal("s3", 1, "2026-01-01T00:00:03+00:00")));
    // A second insert under the same digest returns false and changes nothing: the time read back
    // is still the first one, not the one ending in 09.
    EXPECT_FALSE(insert_seal(conn, sample_seal("s1", 1, "2026-01-01T00:00:09+00:00")));
    EXPECT_EQ(load_seal(conn, "s1").created_at, "2026-01-01T00:00:01+00:00");

    std::vector<std::string> order;
    for (const auto& s : list_seals(conn, std::string("vis_a"))) order.push_back(s.receipt_digest);
    EXPECT_EQ(order, (std::vector<std::string>{"s2", "s3", "s1"}));
    order.clear();
    for (const auto& s : list_seals(conn, std::nullopt)) order.push_back(s.receipt_digest);
    EXPECT_EQ(order, (std::vector<std::string>{"s3", "s2", "s1"}));
    // An unknown visual is an empty list, while loading an unknown digest is an error.
    EXPECT_TRUE(list_seals(conn, std::string("vis_other")).empty());
    EXPECT_EQ(test::failure_message([&] { load_seal(conn, "nope"); }), "visual seal does not exist");
  });
}

TEST(SealRows, UploadUpsertReplacesTheStateColumnsOnly) {
  test::VisualFixture fixture;
  fixture.add_visual("vis_a", 1, 1);
  fixture.database().run([](storage::Connection& conn) {
    insert_seal(conn, sample_seal("s1", 1, "t"));
    EXPECT_FALSE(load_upload(conn, "s1"));
    visuals::VisualUpload upload{"s1", "col", "pub", 3, "uploading", std::nullopt, std::nullopt, "t1"};
    upsert_upload(conn, upload);
    // This column is not part of VisualUpload, so plain SQL sets it. The next upsert must leave it
    // alone, or the record of finished members would be lost on every state change.
    conn.execute("UPDATE visual_uploads SET completed_members_json = '[\"x\"]' WHERE receipt_digest = 's1'");

    // Absent values overwrite stored ones: the collection, publication and revision set before
    // must come back empty, not keep their old values.
    upsert_upload(conn, {"s1", std::nullopt, std::nullopt, std::nullopt, "failed", std::nullopt, "boom", "t2"});
    const visuals::VisualUpload failed = *load_upload(conn, "s1");
    EXPECT_EQ(failed.state, "failed");
    EXPECT_FALSE(failed.collection_id || failed.publication_id || failed.publication_revision);
    EXPECT_EQ(failed.error, "boom");
    EXPECT_EQ(failed.updated_at, "t2");
    EXPECT_EQ(conn.query_value<std::string>("SELECT completed_members_json FROM visual_uploads"), "[\"x\"]");

    // The table refuses a committed row without its URL.
    EXPECT_THROW(upsert_upload(conn, {"s1", "c", "p", 1, "committed", std::nullopt, std::nullopt, "t3"}), Error);
    // The refused write leaves the earlier row as it was.
    EXPECT_EQ(load_upload(conn, "s1")->state, "failed");
  });
}

// A broken selector reads as null and broken metadata as an empty object, so one bad row does not
// make the whole list fail. Any caller must therefore be ready for a null selector.
TEST(SealRows, AnnotationRowsReadLeniently) {
  test::VisualFixture fixture;
  fixture.add_visual("vis_a", 1, 1);
  const auto annotations = fixture.database().run([](storage::Connection& conn) {
    const char* insert =
        "INSERT INTO visual_annotations (id, visual_id, visual_revision, selector_json, kind, metadata_json, "
        "author_id, tombstoned, created_at, updated_at) VALUES (?1, 'vis_a', 1, ?2, 'note', ?3, 'me', ?4, ?5, ?5)";
    // A tombstoned value of 7 must read as true, so the flag is not compared with 1.
    conn.execute(insert, "ann_b", "{not json", "[broken", 7, "2026-01-01T00:00:01+00:00");
    conn.execute(insert, "ann_a", R"({"type":"span"})", R"({"k":1})", 0, "2026-01-01T00:00:01+00:00");
    conn.execute(insert, "ann_0", R"({"type":"frame"})", "{}", 0, "2026-01-01T00:00:02+00:00");
    return list_annotations(conn, "vis_a");
  });
  // Stops before the indexing below if a row is missing. The id ann_0 sorts first by name but is
  // last here because it is one second newer.
  ASSERT_EQ(annotations.size(), 3u);
  EXPECT_EQ(annotations[0].id, "ann_a");  // same time: by id
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(annotations[0].metadata, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(annotations[1].id, "ann_b");
  EXPECT_TRUE(annotations[1].selector.is_null());
  EXPECT_EQ(annotations[1].metadata, nlohmann::json::object());
  EXPECT_TRUE(annotations[1].tombstoned);
  EXPECT_EQ(annotations[2].id, "ann_0");
}

// The column accepts the text as it is, so the reader has to check the type it gets. Unlike broken
// annotation JSON, a size that is not a number is an error and is not replaced by a default.
TEST(SealRows, ValueOfTheWrongStorageTypeFailsTheRow) {
  test::VisualFixture fixture;
  fixture.add_visual("vis_a", 1, 1);
  fixture.database().run([](storage::Connection& conn) {
    insert_seal(conn, sample_seal("s1", 1, "t"));
    conn.execute("UPDATE visual_seals SET receipt_size_bytes = 'ten'");
    EXPECT_THROW(load_seal(conn, "s1"), Error);
  });
}

// The first fault decides the message: kind, then the presence of a text type in the selector,
// then the type's vocabulary, then body size. The second row has both a bad kind and a bad
// selector and must report the kind.
TEST(SealRows, AnnotationRequestsAreCheckedInOrder) {
  const std::string body_limit(4096, 'x');
  std::string three_byte_body;
  // The character takes three bytes in UTF-8, so 2000 of them make 6000 bytes. That is over 4096
  // although the character count is not, which proves that the limit counts bytes.
  for (int i = 0; i < 2000; ++i) three_byte_body += "\u20ac";
  const struct {
    const char* kind;
    nlohmann::json selector;
    std::optional<std::string> body;
    const char* message;
  } cases[] = {
      {"note", {{"type", "span"}}, body_limit, ""},
      {"Note", {{"type", 3}}, std::nullopt, "unsupported visual annotation kind"},
      {"bug", {{"type", 3}}, std::nullopt, "visual annotation selector requires type"},
      {"bug", nullptr, std::nullopt, "visual annotation selector requires type"},
      {"reward", {{"type", "chart-mark"}}, std::nullopt, "unsupported visual annotation selector type"},
      {"acceptance", {{"type", "chart_mark"}}, body_limit + "x", "visual annotation body exceeds 4096 bytes"},
      {"highlight", {{"type", "trial"}}, three_byte_body, "visual annotation body exceeds 4096 bytes"},
  };
  for (const auto& c : cases) {
    visuals::VisualAnnotationCreate request;
    request.kind = c.kind;
    request.selector = c.selector;
    request.body = c.body;
    EXPECT_EQ(test::failure_message([&] { validate_annotation_request(request); }), c.message) << c.kind;
  }
}

}  // namespace
}  // namespace orvex::artifacts

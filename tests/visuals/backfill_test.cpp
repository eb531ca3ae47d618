// The stored bindings backfill on a real, migrated database.
#include "visuals/backfill.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/error.h"
#include "core/json.h"
#include "storage/database.h"
#include "support/temp_dir.h"
#include "visuals/json_digest.h"

namespace orvex::visuals {
namespace {

using nlohmann::json;

// An older shape: the slot name is the object key and there is no schemaVersion.
constexpr const char* kSlotMap = R"({"chart":{"kind":"local_cas","source":"s"}})";
// What kSlotMap turns into: the key chart moves into the entry as its slot, and the keys are
// sorted. Tests compare this with the stored column as plain text, so spacing and key order
// matter.
constexpr const char* kCanonicalChart =
    R"({"schemaVersion":"orvex.visual-bindings.v1","slots":[{"kind":"local_cas","slot":"chart","source":"s"}]})";

class BackfillTest : public ::testing::Test {
 protected:
  // A visual whose current revision is 2; `revision_row` adds that revision with the old digest.
  void add_visual(const std::string& id, const std::string& bindings, const std::string& metadata = "{}",
                  bool revision_row = true) {
    // The visual and its revision rows receive the same bindings text, so a test can tell from the
    // text alone which of them a run rewrote.
    conn_.execute(
        "INSERT INTO visuals (id, current_revision, title, template_id, status, renderer_kind, bindings_json, "
        "metadata_json, created_at, updated_at) VALUES (?1, 2, 't', 'tpl', 'draft', 'template', ?2, ?3, 'c', 'u')",
        id, bindings, metadata);
    for (int revision : {1, 2}) {
      // Revision 1 is still written when this skips revision 2, which leaves a visual whose
      // current revision number has no row behind it.
      if (revision == 2 && !revision_row) continue;
      conn_.execute(
          "INSERT INTO visual_revisions (visual_id, revision, template_id, renderer_kind, bindings_digest, "
          "bindings_json, created_at) VALUES (?1, ?2, 'tpl', 'template', ?3, ?4, 'c')",
          id, revision, "old" + std::to_string(revision), bindings);
    }
  }
  std::string column(const std::string& sql, const std::string& id) {
    return conn_.query_value<std::string>(sql, id);
  }
  BackfillResult run() {
    // Clears the text of the previous run, so an assertion on log_ sees just the messages of the
    // latest one.
    log_.str("");
    return canonicalize_persisted_bindings(conn_, log_);
  }

  // The order of these members matters: each is built from the one before, and destruction runs
  // backwards, so the connection and database go away before the directory that holds their file.
  test::TempDir dir_;
  storage::Database db_ = storage::Database::open(dir_ / "orvex.sqlite3");
  storage::Connection conn_ = storage::connect(db_.path());
  std::ostringstream log_;
};

// Four visuals cover the outcomes that aren't refusals: a slot map, a prop bag, the exact
// canonical text, and canonical content with different spacing.
TEST_F(BackfillTest, UpgradesOlderShapesOnceInTheVisualAndItsCurrentRevision) {
  // The metadata already holds a bindingsUpgrade entry, to show that a run replaces that one key
  // and keeps its neighbours.
  add_visual("vis_map", kSlotMap, R"({"keep":true,"bindingsUpgrade":"stale"})");
  add_visual("vis_bag", R"({"b":"x","a":1})", "[1]");
  add_visual("vis_canonical", kCanonicalChart);
  add_visual("vis_spaced", R"({"schemaVersion": "orvex.visual-bindings.v1", "slots": []})");

  // Three of the four rows are scanned, since vis_canonical already has the exact stored form and
  // isn't selected. vis_spaced is selected because of the spaces after its colons, but it is
  // already canonical, so it counts as scanned and not as upgraded.
  EXPECT_EQ(run(), (BackfillResult{.scanned = 3, .upgraded = 2, .refused = 0}));
  EXPECT_NE(log_.str().find("orvex-desktop: upgraded visual vis_map rev 2 bindings (upgraded_slot_map)\n"),
            std::string::npos);
  EXPECT_NE(log_.str().find("orvex-desktop: upgraded visual vis_bag rev 2 bindings (upgraded_prop_bag)\n"),
            std::string::npos);

  EXPECT_EQ(column("SELECT bindings_json FROM visuals WHERE id = ?1", "vis_map"), kCanonicalChart);
  EXPECT_EQ(column("SELECT bindings_json FROM visual_revisions WHERE visual_id = ?1 AND revision = 2", "vis_map"),
            kCanonicalChart);
  // The digest has to follow the new bindings. Leaving old2 in place would make the revision row
  // describe text it no longer holds.
  EXPECT_EQ(column("SELECT bindings_digest FROM visual_revisions WHERE visual_id = ?1 AND revision = 2", "vis_map"),
            digest_json(json::parse(kCanonicalChart)));
  // Older revisions and the visual's other columns stay as they were.
  EXPECT_EQ(column("SELECT bindings_json FROM visual_revisions WHERE visual_id = ?1 AND revision = 1", "vis_map"),
            kSlotMap);
  EXPECT_EQ(column("SELECT updated_at FROM visuals WHERE id = ?1", "vis_map"), "u");

  json metadata = json::parse(column("SELECT metadata_json FROM visuals WHERE id = ?1", "vis_map"));
  EXPECT_EQ(metadata["keep"], true);
  json note = metadata["bindingsUpgrade"];
  EXPECT_EQ(note["form"], "upgraded_slot_map");
  // This is the digest the revision 2 row carried before the run, so it has to be read before the
  // new digest overwrites it.
  EXPECT_EQ(note["previousBindingsDigest"], "old2");
  EXPECT_EQ(note["revision"], 2);
  EXPECT_EQ(note["schemaVersion"], "orvex.visual-bindings.v1");
  EXPECT_EQ(note["slots"], json::array({"chart"}));
  EXPECT_TRUE(note["upgradedAt"].is_string());
  // Metadata that was not an object holds only the note.
  json bag = json::parse(column("SELECT metadata_json FROM visuals WHERE id = ?1", "vis_bag"));
  EXPECT_EQ(bag.size(), 1u);
  // The names come out sorted although the stored bag listed b before a.
  EXPECT_EQ(bag["bindingsUpgrade"]["slots"], json::array({"a", "b"}));

  // Upgraded rows are not selected again; a canonical envelope in another spelling is scanned
  // at every opening and never rewritten.
  EXPECT_EQ(run(), (BackfillResult{.scanned = 1, .upgraded = 0, .refused = 0}));
  EXPECT_EQ(log_.str(), "");
  EXPECT_EQ(column("SELECT bindings_json FROM visuals WHERE id = ?1", "vis_spaced"),
            R"({"schemaVersion": "orvex.visual-bindings.v1", "slots": []})");
}

TEST_F(BackfillTest, RefusedRowsAreReportedAtEveryRunAndLeftAlone) {
  add_visual("vis_text", "not json");
  add_visual("vis_bad", R"({"jobs":1})");
  // The second round gets the same counts and messages as the first, which shows that a refusal
  // leaves no mark that would hide the row from a later run.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run(), (BackfillResult{.scanned = 2, .upgraded = 0, .refused = 2}));
    EXPECT_NE(log_.str().find("orvex-desktop: visual vis_text has unparseable bindings: expected value at line 1 "
                              "column 1\n"),
              std::string::npos)
        << log_.str();
    // Here the text parses, but the slot name jobs is forbidden, so the log carries the
    // canonicalizer's own reason after the visual's id.
    EXPECT_NE(log_.str().find("orvex-desktop: visual vis_bad bindings cannot be upgraded to "
                              "orvex.visual-bindings.v1: Forbidden live-eval slot \"jobs\"; bind slot \"stream\"\n"),
              std::string::npos)
        << log_.str();
  }
  EXPECT_EQ(column("SELECT bindings_json FROM visuals WHERE id = ?1", "vis_text"), "not json");
}

TEST_F(BackfillTest, AMissingRevisionRowStillUpgradesTheVisual) {
  add_visual("vis_1", kSlotMap, "{}", false);
  EXPECT_EQ(run(), (BackfillResult{.scanned = 1, .upgraded = 1, .refused = 0}));
  json note = json::parse(column("SELECT metadata_json FROM visuals WHERE id = ?1", "vis_1"))["bindingsUpgrade"];
  // With no row for revision 2 there is no earlier digest to record, so the note stores null and
  // the upgrade still counts.
  EXPECT_TRUE(note["previousBindingsDigest"].is_null());
  EXPECT_EQ(column("SELECT bindings_json FROM visuals WHERE id = ?1", "vis_1"), kCanonicalChart);
}

TEST_F(BackfillTest, AFailedRevisionWriteUndoesTheVisualsWrite) {
  add_visual("vis_1", kSlotMap);
  // The trigger aborts updates of visual_revisions and leaves visuals writable. The visual's own
  // update can therefore succeed before the failure, and just a rollback can bring the old text
  // back.
  conn_.execute_batch(
      "CREATE TRIGGER refuse BEFORE UPDATE ON visual_revisions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  try {
    run();
    FAIL() << "the backfill passed over a failed write";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "re-stamp canonical revision digest");
  }
  // The read below uses the same connection, which would see its own uncommitted changes. Checking
  // that no transaction is open makes that read prove a real rollback.
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(column("SELECT bindings_json FROM visuals WHERE id = ?1", "vis_1"), kSlotMap);
  conn_.execute_batch("DROP TRIGGER refuse");
  // After the rollback the row still has its older shape, so the next run selects it again and
  // completes the upgrade.
  EXPECT_EQ(run().upgraded, 1u);
}

TEST_F(BackfillTest, ARowOfTheWrongTypeFailsTheRead) {
  add_visual("vis_1", kSlotMap);
  // SQLite keeps a BLOB as a BLOB even in a text column, so this row reaches the reader with the
  // wrong storage type. Unlike unparseable text, which is counted as refused, it ends the whole
  // run with an error.
  conn_.execute("UPDATE visuals SET bindings_json = ?1 WHERE id = 'vis_1'", storage::Blob{"{}"});
  try {
    run();
    FAIL() << "read a BLOB as bindings";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read visual bindings");
  }
}

}  // namespace
}  // namespace orvex::visuals

/*
 * Drives the migration service through its whole cycle: inspect a legacy file, prepare a plan,
 * then apply or cancel it by its token. A plan ties the confirmation to the source's fingerprint
 * and to a time limit, so the tests change the file, the clock or the typed phrase between prepare
 * and apply and check which of these use the plan up. Most tests share a fixture with a hand-moved
 * clock; the scan test builds its own storage below a temporary home.
 */
#include "migration/service.h"

#include <gtest/gtest.h>

#include <regex>

#include "legacy_fixture.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::migration::testing {
namespace {

// One project, one session and two events make the 4 records named in the confirmation phrase.
constexpr std::string_view kRows = R"sql(
INSERT INTO projects VALUES ('p1','Alpha','/work/a',NULL,'{}','2024-01-01','2024-01-01');
INSERT INTO sessions VALUES ('s1','One','{}','p1',NULL,'ready',NULL,2,NULL,'{}','2024-01-01','2024-01-01');
INSERT INTO events(session_id,sequence,source,event_kind,payload_json,created_at)
  VALUES ('s1',1,'local','a','{}','1'), ('s1',2,'local','b','{}','2');
)sql";

// Advancing clock_ moves the time the service sees. Members are built in declaration order and
// destroyed in reverse, so clock_ must stay declared above service_, which is constructed from it.
class MigrationServiceTest : public LegacyTest {
 protected:
  MigrationServiceTest()
      : service_(storage_.database, storage_.content_store_root, backups(), clock_) {}

  MigrationApplyRequest confirm(const MigrationPlan& plan) const {
    return {plan.confirmation_token, plan.confirmation_phrase};
  }
  std::string apply_error(const MigrationApplyRequest& request) {
    return test::error_message([&] { service_.apply(request); });
  }

  ManualClock clock_;
  MigrationService service_;
};

TEST_F(MigrationServiceTest, APreparedPlanIsConfirmedOnceWithItsExactPhrase) {
  make_legacy(kRows);
  MigrationPlan plan = service_.prepare(legacy_db_.string());
  EXPECT_TRUE(std::regex_match(plan.confirmation_token, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(plan.confirmation_phrase, "IMPORT 4 LEGACY RECORDS");
  EXPECT_EQ(plan.source_database, legacy_db_.string());
  EXPECT_EQ(plan.source_fingerprint, fingerprint_legacy_state(legacy_db_));
  EXPECT_EQ(plan.destination_database, app_db().string());
  EXPECT_EQ(plan.backup_directory, backups().string());
  // Ten minutes after the time at which the manual clock starts.
  EXPECT_EQ(plan.expires_at, "2025-01-01T00:10:00+00:00");
  EXPECT_EQ(plan.estimated_counts,
            (std::map<std::string, std::uint64_t>{{"containers", 0}, {"cursors", 0}, {"events", 2}, {"projects", 1},
                                                  {"runs", 0}, {"sessions", 1}, {"traces", 0}, {"usage_ledger", 0},
                                                  {"visuals", 0}}));
  EXPECT_TRUE(plan.warnings.empty());
  // Preparing leaves no trace in the backup directory, which does not even exist yet.
  EXPECT_FALSE(std::filesystem::exists(backups()));

  // The phrase is compared exactly, including case and outer blanks. A mistyped phrase does not
  // use up the token, otherwise the apply after this loop would fail.
  for (std::string typed : {"import 4 legacy records", "IMPORT 4 LEGACY RECORDS ", " IMPORT 4 LEGACY RECORDS"}) {
    EXPECT_EQ(apply_error({plan.confirmation_token, typed}), "migration confirmation phrase does not match");
  }
  MigrationReceipt receipt = service_.apply(confirm(plan));
  EXPECT_FALSE(receipt.already_applied);
  EXPECT_EQ(receipt.counts.at("events").imported, 2u);
  // A successful apply spends the token. The stored receipt then marks the file as migrated, so a
  // new plan for it is refused as well.
  EXPECT_EQ(apply_error(confirm(plan)), "migration confirmation token is invalid or expired");
  EXPECT_TRUE(service_.inspect_candidate(legacy_db_).already_migrated);
  EXPECT_EQ(test::error_message([&] { service_.prepare(legacy_db_.string()); }),
            "this legacy database already has a completed migration receipt");
}

TEST_F(MigrationServiceTest, PlansExpireAfterTenMinutes) {
  make_legacy(kRows);
  MigrationPlan first = service_.prepare(legacy_db_.string());
  MigrationPlan second = service_.prepare(legacy_db_.string());
  MigrationPlan third = service_.prepare(legacy_db_.string());
  EXPECT_NE(first.confirmation_token, second.confirmation_token);
  clock_.advance(std::chrono::seconds(599));
  EXPECT_TRUE(service_.cancel(third.confirmation_token));
  // This brings the clock to exactly 600 seconds, and that already counts as expired: the apply of
  // the second plan below fails without any further advance.
  clock_.advance(std::chrono::seconds(1));

  // An expired plan that no apply has swept can still be dropped; apply sweeps every one.
  EXPECT_TRUE(service_.cancel(first.confirmation_token));
  EXPECT_FALSE(service_.cancel(first.confirmation_token));
  MigrationPlan fresh = service_.prepare(legacy_db_.string());
  // The failed apply also removes the expired plan, so cancelling it afterwards finds nothing. The
  // fresh plan is still within its time and survives the sweep.
  EXPECT_EQ(apply_error(confirm(second)), "migration confirmation token is invalid or expired");
  EXPECT_FALSE(service_.cancel(second.confirmation_token));
  EXPECT_TRUE(service_.cancel(fresh.confirmation_token));
  EXPECT_FALSE(service_.cancel("never-issued"));
}

TEST_F(MigrationServiceTest, AChangedLegacyFileUsesUpThePlan) {
  make_legacy(kRows);
  MigrationPlan plan = service_.prepare(legacy_db_.string());
  // The added row changes the database's bytes or its log, and with them the fingerprint taken by
  // prepare.
  write_sql(legacy_db_, "INSERT INTO projects VALUES ('p2','B','/b',NULL,'{}','2','2');");
  EXPECT_EQ(apply_error(confirm(plan)), "legacy database changed after confirmation; inspect and confirm again");
  // Unlike a mistyped phrase, a changed source spends the token, so the user has to prepare again
  // and see the new counts. The refusal comes before any backup is made.
  EXPECT_EQ(apply_error(confirm(plan)), "migration confirmation token is invalid or expired");
  EXPECT_FALSE(std::filesystem::exists(backups()));
}

TEST_F(MigrationServiceTest, TwoPlansOfOneFileImportItOnce) {
  make_legacy(kRows);
  MigrationPlan first = service_.prepare(legacy_db_.string());
  MigrationPlan second = service_.prepare(legacy_db_.string());
  MigrationReceipt imported = service_.apply(confirm(first));
  // Both plans were made before a receipt existed, so the check in prepare could not stop the
  // second one. Apply has to look for a receipt itself and hand back the earlier migration; the
  // events stay at 2 instead of becoming 4.
  MigrationReceipt again = service_.apply(confirm(second));
  EXPECT_TRUE(again.already_applied);
  EXPECT_EQ(again.migration_id, imported.migration_id);
  EXPECT_EQ(app_int("SELECT COUNT(*) FROM events"), 2);
}

TEST_F(MigrationServiceTest, PrepareRefusesWhatItCannotImport) {
  make_legacy(kRows);
  write_sql(tmp_ / "notes.sqlite3", "CREATE TABLE notes(x);");
  // A directory is reported as not existing, because only regular files count as a database. The
  // notes file does exist and opens, but lacks the expected tables.
  EXPECT_EQ(test::error_message([&] { service_.prepare(legacy_dir_.string()); }),
            "legacy database does not exist: " + legacy_dir_.string());
  EXPECT_EQ(test::error_message([&] { service_.prepare((tmp_ / "notes.sqlite3").string()); }),
            "selected file is not a recognized Python local-runtime database");
}

TEST_F(MigrationServiceTest, SidecarsAndMissingTablesAreWarnedOnce) {
  write_sql(legacy_db_, "CREATE TABLE sessions(id); CREATE TABLE events(event_kind, sequence);");
  test::spit(legacy_db_.string() + "-shm", "");
  LegacyCandidate candidate = service_.inspect_candidate(legacy_db_);
  // Nine expected tables less the two created leave seven warnings, and the sidecar adds one more
  // at the end. An empty sidecar file is enough to trigger it.
  ASSERT_EQ(candidate.detection.warnings.size(), 8u);
  EXPECT_EQ(candidate.detection.warnings.back(), kSidecarWarning);

  MigrationPlan plan = service_.prepare(legacy_db_.string());
  EXPECT_EQ(plan.warnings, candidate.detection.warnings);
  // Nothing to import is no reason to refuse a plan. The estimate still has an entry for each of
  // the nine tables, including those the file lacks.
  EXPECT_EQ(plan.confirmation_phrase, "IMPORT 0 LEGACY RECORDS");
  EXPECT_EQ(plan.estimated_counts.size(), 9u);

  // A file that is not recognised keeps its sidecars unexamined.
  write_sql(tmp_ / "notes.sqlite3", "CREATE TABLE notes(x);");
  test::spit(tmp_ / "notes.sqlite3-wal", "");
  LegacyCandidate other = service_.inspect_candidate(tmp_ / "notes.sqlite3");
  // All nine are missing-table warnings; a tenth would mean the log file had been looked at.
  // Without recognition there is no fingerprint either.
  EXPECT_EQ(other.detection.warnings.size(), 9u);
  EXPECT_EQ(other.source_fingerprint, std::nullopt);
}

TEST_F(MigrationServiceTest, PendingPlansAreBounded) {
  make_legacy(kRows);
  MigrationPlan oldest = service_.prepare(legacy_db_.string());
  // The step in time makes the first plan strictly the oldest. Without it, all plans would share
  // one timestamp and nothing would single out the one to drop.
  clock_.advance(std::chrono::seconds(1));
  std::vector<MigrationPlan> later;
  // Together with the first plan this is one more than the limit, so exactly one has to go. The
  // later plans must all still be there to cancel.
  for (std::size_t i = 0; i < MigrationService::kMaxPendingPlans; ++i) later.push_back(service_.prepare(legacy_db_.string()));
  EXPECT_FALSE(service_.cancel(oldest.confirmation_token));
  for (const MigrationPlan& plan : later) EXPECT_TRUE(service_.cancel(plan.confirmation_token));
}

TEST(MigrationScan, InspectsTheThreeDefaultPlacesBelowHome) {
  test::TempRoots roots;
  std::filesystem::path runtime = roots.home() / ".orvex-desktop" / "runtime";
  write_sql(runtime / "data" / "runtime.sqlite3",
            std::string(kLegacySchema) + "INSERT INTO projects VALUES ('p','P','/p',NULL,'{}','1','1');");
  storage::Storage storage = storage::Storage::open(roots.root());
  MigrationService service(storage.database, storage.content_store_root, roots.root() / "migration-backups");

  std::vector<LegacyCandidate> candidates = service.scan_default_candidates();
  // Places without a file are listed too, so the result has three entries in a fixed order even
  // though only the first database exists.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].detection.source_path, (runtime / "data" / "runtime.sqlite3").string());
  EXPECT_TRUE(candidates[0].detection.is_legacy_runtime);
  EXPECT_EQ(candidates[0].source_fingerprint, fingerprint_legacy_state(runtime / "data" / "runtime.sqlite3"));
  EXPECT_FALSE(candidates[0].already_migrated);
  for (int i : {1, 2}) {
    // The expected value borrows its path from the result, so this checks only the other fields;
    // the paths themselves are checked after the loop.
    EXPECT_EQ(candidates[i], (LegacyCandidate{LegacyDetection{candidates[i].detection.source_path}, std::nullopt,
                                              false}));
  }
  EXPECT_EQ(candidates[1].detection.source_path, (runtime / "runtime.sqlite3").string());
  EXPECT_EQ(candidates[2].detection.source_path, (runtime / "mcp-data" / "runtime.sqlite3").string());
}

}  // namespace
}  // namespace orvex::migration::testing

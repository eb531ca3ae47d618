/*
 * Calls the migration commands by name with JSON arguments and checks both the raw answer text and
 * the parsed values. The fixture shares one database, content store and backup folder between the
 * migration service and the storage commands, so diagnostics can be asked afterwards what an apply
 * changed. A confirmation token and phrase come from migration_prepare and must be handed back to
 * migration_apply, or the token alone to migration_cancel. One test follows that path to a
 * receipt, the other checks the rejections and that the plan outlives them.
 */
#include "migration/commands.h"

#include <gtest/gtest.h>

#include "legacy_fixture.h"
#include "migration/service.h"
#include "storage/commands.h"
#include "storage/store_wait.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::migration::testing {
namespace {

class MigrationCommands : public LegacyTest {
 protected:
  // The base class has already opened storage_ when this body runs, so the service and the shared
  // Storage are built from the same open database. The store wait is told of the storage before it
  // is shared, so a command that looks it up finds it opened.
  MigrationCommands() {
    rows_.shared().put(std::make_shared<MigrationService>(storage_.database, storage_.content_store_root, backups()));
    auto storage = std::make_shared<storage::Storage>(storage_);
    rows_.shared().put(storage);
    auto store = std::make_shared<storage::StoreWait>();
    store->opened(storage);
    rows_.shared().put(store);
  }

  test::TempRoots roots_;  // the default legacy places lie below its home, and hold nothing
  // Registration happens while this member is built, before the constructor body puts in the
  // shared values. The unqualified call finds the migration's own register_commands through the
  // enclosing namespace.
  test::CommandHarness rows_{[](contract::CommandRegistry& registry) {
    storage::register_commands(registry);
    register_commands(registry);
  }};
};

// Walks one plan from scan to receipt. The legacy rows are one session and one event, which is
// where the 2 in the confirmation phrase and the two non-zero estimates come from.
TEST_F(MigrationCommands, ALegacyDatabaseIsPlannedAppliedAndReported) {
  make_legacy(
      "INSERT INTO sessions VALUES ('s1','One','{}',NULL,NULL,'ready',NULL,0,NULL,'{}','1','1');"
      "INSERT INTO events(session_id,sequence,source,event_kind,payload_json,created_at) "
      "VALUES ('s1',1,'local','a','{}','1');");

  test::PageAnswer scan = rows_.call("migration_scan");
  ASSERT_TRUE(scan.ok) << scan.body;
  // Places are listed even when no database lies there; the first one then carries a null
  // fingerprint.
  EXPECT_EQ(scan.value.size(), 3u);
  EXPECT_EQ(rows_.mismatches("migration_scan", scan), std::vector<std::string>{});
  EXPECT_EQ(scan.value[0]["sourceFingerprint"], nullptr);

  test::PageAnswer plan = rows_.call("migration_prepare", nlohmann::json{{"sourcePath", legacy_db_.string()}}.dump());
  ASSERT_TRUE(plan.ok) << plan.body;
  EXPECT_EQ(rows_.mismatches("migration_prepare", plan), std::vector<std::string>{});
  // Searches the raw body because parsing would lose the order of the keys and the compact
  // spacing. The whole fragment has to begin where its key first occurs.
  EXPECT_EQ(plan.body.find(R"("estimatedCounts":{"containers":0,"cursors":0,"events":1,"projects":0,"runs":0,)"
                           R"("sessions":1,"traces":0,"usage_ledger":0,"visuals":0})"),
            plan.body.find("\"estimatedCounts\""));
  EXPECT_EQ(plan.value["confirmationPhrase"], "IMPORT 2 LEGACY RECORDS");

  // Token and phrase are passed back exactly as the plan gave them. The extra field shows that
  // unknown fields in the request are tolerated.
  nlohmann::json request = {{"confirmationToken", plan.value["confirmationToken"]},
                            {"confirmationPhrase", plan.value["confirmationPhrase"]},
                            {"note", "ignored"}};
  test::PageAnswer receipt = rows_.call("migration_apply", nlohmann::json{{"request", request}}.dump());
  ASSERT_TRUE(receipt.ok) << receipt.body;
  EXPECT_EQ(rows_.mismatches("migration_apply", receipt), std::vector<std::string>{});
  // rfind with position 0 is a prefix test, so this fixes the first two keys of the receipt and
  // their order.
  EXPECT_EQ(receipt.body.rfind(R"({"schemaVersion":"orvex.legacy-migration-receipt.v1","migrationId":"legacy_)", 0), 0u);
  EXPECT_EQ(receipt.value["counts"]["events"]["imported"], 1);

  EXPECT_EQ(rows_.result("core_diagnostics")["migrationComplete"], true);
  // Cancelling an unknown token is a normal answer of false, not a rejection.
  EXPECT_EQ(rows_.result("migration_cancel", R"({"confirmationToken":"never-issued"})"),
            nlohmann::ordered_json::parse(R"({"cancelled":false})"));
}

// A plan is prepared first and its token is used in several of the failing calls, so the cancel at
// the end can show that a wrong phrase or a malformed request does not consume it.
TEST_F(MigrationCommands, FailuresRejectWithTheirOutermostMessageAsPlainText) {
  make_legacy();
  test::spit(tmp_ / "notes.txt", "these are not the tables you are looking for, not even a header\n");
  std::string token = rows_.call("migration_prepare", nlohmann::json{{"sourcePath", legacy_db_.string()}}.dump())
                          .value["confirmationToken"].get<std::string>();
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string rejection;
  };
  // The cases go from unusable sources to unusable requests. The legacy database has no rows, so
  // the wrong phrase has the right words and count but in lower case, which is enough to be
  // refused. An unknown token gets a different message from a wrong phrase.
  std::vector<Case> cases = {
      {"migration_prepare", {{"sourcePath", legacy_dir_.string()}},
       "legacy database does not exist: " + legacy_dir_.string()},
      // The database error's cause (the file) stays out of the answer.
      {"migration_prepare", {{"sourcePath", (tmp_ / "notes.txt").string()}}, "file is not a database"},
      {"migration_apply",
       {{"request", {{"confirmationToken", token}, {"confirmationPhrase", "import 0 legacy records"}}}},
       "migration confirmation phrase does not match"},
      {"migration_apply", {{"request", {{"confirmationToken", token}}}},
       "invalid args `request` for command `migration_apply`: missing field `confirmationPhrase`"},
      {"migration_apply", {{"request", 5}},
       "invalid args `request` for command `migration_apply`: invalid type: integer `5`, expected struct "
       "MigrationApplyRequest"},
      {"migration_apply", {{"request", {{"confirmationToken", "nope"}, {"confirmationPhrase", "x"}}}},
       "migration confirmation token is invalid or expired"},
  };
  for (const Case& c : cases) {
    test::PageAnswer answer = rows_.call(c.command, c.args.dump());
    EXPECT_FALSE(answer.ok) << c.rejection;
    // The whole rejection is a bare JSON string, so comparing the value also rules out an object
    // wrapped around the message.
    EXPECT_EQ(answer.value, nlohmann::json(c.rejection));
  }
  // None of those used up the plan.
  EXPECT_EQ(rows_.result("migration_cancel", nlohmann::json{{"confirmationToken", token}}.dump()),
            nlohmann::ordered_json::parse(R"({"cancelled":true})"));
}

}  // namespace
}  // namespace orvex::migration::testing

/*
 * Imports legacy databases into a fresh application database and checks the rows, content files,
 * warnings, backup and receipt that result. The main test builds one database full of irregular
 * rows and follows them through each table, so its expected values have to be read together with
 * kRows. The other tests cover a repeated import, live events after an import, content paths that
 * leave the legacy folder, refused inputs, rollback after a failure and a stored receipt that
 * cannot be decoded. Files are addressed by the digest of their bytes, while event ids and the
 * receipt key come from the identity of the source.
 */
#include "migration/legacy_import.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/json.h"
#include "legacy_fixture.h"
#include "migration/legacy_source.h"
#include "storage/journal.h"
#include "support/errors.h"
#include "support/files.h"

namespace orvex::migration::testing {
namespace {

// One of everything, with the faults the importers must get past: a missing project, a run and
// events of a missing session, an event of a missing run, a lagging session cursor, a repeated
// event, sources to normalize, JSON that does not parse, content files present, missing,
// blank and with a recorded digest in other forms.
constexpr std::string_view kRows = R"sql(
INSERT INTO projects VALUES ('p1','Alpha','/work/a','git','{"k":1}','2024-01-01','2024-01-02');
INSERT INTO projects VALUES ('p2','Beta','/work/b',NULL,'not json','2024-01-02','2024-01-02');
INSERT INTO sessions VALUES ('s1','One','{"kind":"local"}','p1',NULL,'running',3,1,'r1','{}','2024-01-01','2024-01-05');
INSERT INTO sessions VALUES ('s2','Two','[1]','p9','rem-2','weird',NULL,0,NULL,'bad','2024-01-02','2024-01-02');
INSERT INTO runs VALUES ('r1','s1','chat','completed',2,'not json','{"ok":true}','m','a','{}','2024-01-01','2024-01-01T01','2024-01-01T02');
INSERT INTO runs VALUES ('r2','sX','chat','running',0,NULL,NULL,NULL,NULL,'{}','2024-01-02',NULL,NULL);
INSERT INTO runs VALUES ('r3','s2','chat','running',0,NULL,NULL,NULL,NULL,'{}','2024-01-03','2024-01-03T05',NULL);
INSERT INTO events(session_id,sequence,run_id,source,remote_sequence,event_kind,payload_json,command_id,created_at)
  VALUES ('s1',1,'r1','codex',NULL,'turn.started','{"a":1}','cmd-1','2024-01-01T00'),
         ('s1',2,'r2','report',NULL,'note','{}',NULL,'2024-01-01T01'),
         ('s1',3,NULL,'Remote',7,'note','{oops',NULL,'2024-01-01T02'),
         ('sX',1,NULL,'local',NULL,'note','{}',NULL,'2024-01-01T03'),
         ('s1',3,NULL,'local',NULL,'again','{}',NULL,'2024-01-01T04');
INSERT INTO cursors VALUES ('s1','codex',3), ('s1','report',1), ('sX','codex',1);
INSERT INTO containers VALUES ('c1','Box','local','ready',NULL,NULL,'math',NULL,'ok','{"m":1}','2024-01-01','2024-01-01');
INSERT INTO traces VALUES ('t1','__T1_DIGEST_UPPER__','Trace one','rollout','c1','s1','r9',0.5,'[1]','files/t1.json','{"x":1}','2024-01-01');
INSERT INTO traces VALUES ('t2','d2','Trace two','rollout',NULL,NULL,NULL,NULL,'nope',NULL,'[1]','2024-01-02');
INSERT INTO traces VALUES ('t4','d4','Trace four','rollout',NULL,NULL,NULL,1,'[]','   ','{}','2024-01-04');
INSERT INTO traces VALUES ('t5','sha256:__T1_DIGEST__','Trace five','rollout',NULL,NULL,NULL,NULL,'[]','files/t1.json','{}','2024-01-05');
INSERT INTO visuals VALUES ('v1','tpl.one','Visual one','{ "b": 1, "a": [2] }','ui/v1.tsx','{"z":0,"a":1}','2024-01-01','2024-01-02');
INSERT INTO visuals VALUES ('v2','tpl.unknown','Visual two','not json','ui/none.tsx','[]','2024-01-02','2024-01-02');
INSERT INTO usage_ledger VALUES ('u1','openai','gpt','s1','r1',10,5,99,NULL,'2024-01-01');
INSERT INTO usage_ledger VALUES ('u2','openai','gpt','s2','rX',1,2,3,0.0,'2024-01-02');
)sql";

// The expected digests and store paths are computed from these exact bytes, so the text may change
// freely as long as the files are written from the same constants.
constexpr std::string_view kTraceFile = R"({"trace":1})";
constexpr std::string_view kTsxFile = "export default () => null;\n";

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, because an empty string is found at every
// position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values, and a plain char may be negative, hence the
  // cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class LegacyImport : public LegacyTest {
 protected:
  // Writes the two content files and fills the digest markers in kRows. Neither marker is
  // contained in the other, so the order of the replacements does not matter. t1 records the
  // digest in upper case and t5 with a sha256: prefix, both for the same file.
  void make_full_legacy() {
    test::spit(legacy_dir_ / "files" / "t1.json", kTraceFile);
    test::spit(legacy_dir_ / "ui" / "v1.tsx", kTsxFile);
    std::string rows = replace_all(std::string(kRows), "__T1_DIGEST_UPPER__", upper(trace_digest()));
    make_legacy(replace_all(rows, "__T1_DIGEST__", trace_digest()));
  }
  static std::string trace_digest() { return sha256_hex(kTraceFile); }
  // Computed from the source file on each call. It stays the same when rows are added later, which
  // the second-import test depends on.
  std::string identity() const { return source_identity(legacy_db_); }
};

// One import is checked table by table, because later tables depend on what happened to earlier
// ones: a run that was skipped, for instance, turns up again as a missing reference of an event.
TEST_F(LegacyImport, ImportsEveryTableCountedWarnedAndRecorded) {
  make_full_legacy();
  MigrationReceipt r = import_legacy();

  auto counts = [](std::uint64_t found, std::uint64_t imported, std::uint64_t existing, std::uint64_t skipped) {
    return EntityCount{found, imported, existing, skipped};
  };
  // In each entry found is the sum of the other three. For events, 5 = 3 + 1 + 1: s1/1 to s1/3 are
  // imported, the second s1/3 counts as existing, and the event of sX is skipped. Run r2 and one
  // cursor are skipped for the same missing session.
  EXPECT_EQ(r.counts, (std::map<std::string, EntityCount>{
                          {"projects", counts(2, 2, 0, 0)},   {"sessions", counts(2, 2, 0, 0)},
                          {"runs", counts(3, 2, 0, 1)},       {"events", counts(5, 3, 1, 1)},
                          {"cursors", counts(3, 2, 0, 1)},    {"containers", counts(1, 1, 0, 0)},
                          {"traces", counts(4, 4, 0, 0)},     {"visuals", counts(2, 2, 0, 0)},
                          {"usage_ledger", counts(2, 2, 0, 0)},
                      }));
  // Warnings come in the order the tables are imported. The lost run r2 is reported twice, once
  // when it is skipped and once when event s1/2 loses its reference. Replaced JSON, the repeated
  // event and the blank path of t4 leave no warning. The upper-case digest of t1 is accepted, but
  // the prefixed one of t5 is a mismatch, and t5 is still imported.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "sessions s2 has missing project_id p9; imported as null",
                            "run r2 references missing session sX",
                            "events s1/2 has missing run_id r2; imported as null",
                            "event sX/1 references a missing session",
                            "cursor sX/codex references a missing session",
                            "traces t1 has missing run_id r9; imported as null",
                            "t5 content digest mismatch: recorded sha256:" + trace_digest() + ", actual " +
                                trace_digest(),
                            "v2 content file is missing: " + (legacy_dir_ / "ui/none.tsx").string(),
                            "usage_ledger u2 has missing run_id rX; imported as null",
                        }));

  // Sessions: copied, their project checked, kind and target kind left to the defaults.
  EXPECT_EQ(app_text("SELECT project_id IS NULL AND codex_thread_id IS NULL AND kind = 'codex' AND "
                     "runtime_target_kind = 'local' AND target_json = '[1]' AND status = 'weird' AND "
                     "metadata_json = '{}' FROM sessions WHERE id = 's2'"),
            "1");
  EXPECT_EQ(app_text("SELECT metadata_json FROM projects WHERE id = 'p2'"), "{}");
  // Runs: JSON fallbacks and the update time from the latest of their times.
  EXPECT_EQ(app_text("SELECT checkpoint_json || '|' || outcome_json || '|' || updated_at FROM runs WHERE id = 'r1'"),
            "null|{\"ok\":true}|2024-01-01T02");
  // r3 has no completion time, so its start time is the latest one; r1 above takes its completion
  // time.
  EXPECT_EQ(app_text("SELECT updated_at FROM runs WHERE id = 'r3'"), "2024-01-03T05");
  // Events: stable ids from the file's identity, legacy numbers kept, sources normalized.
  std::string e1 = "evt_legacy_" + sha256_hex(identity() + ":s1:1").substr(0, 32);
  // The prefix has 11 characters and the shortened digest 32, which gives 43.
  EXPECT_EQ(e1.size(), 43u);
  // The subquery sorts the rows before group_concat joins them. Sources report and Remote both
  // become local, the skipped run r2 becomes null, and the broken payload {oops becomes an empty
  // object. Of the two events numbered 3 the first one is kept, under an id made from identity,
  // session and sequence.
  EXPECT_EQ(app_text("SELECT group_concat(event_id || ',' || session_sequence || ',' || source || ',' || "
                     "coalesce(run_id, '-') || ',' || payload_json, ' ') FROM (SELECT * FROM events ORDER BY sequence)"),
            e1 + ",1,codex,r1,{\"a\":1} evt_legacy_" + sha256_hex(identity() + ":s1:2").substr(0, 32) +
                ",2,local,-,{} evt_legacy_" + sha256_hex(identity() + ":s1:3").substr(0, 32) + ",3,local,-,{}");
  // Cursor sources are normalized like event sources, so report appears as local and still holds
  // its value 1.
  EXPECT_EQ(app_text("SELECT group_concat(source || '=' || cursor, ' ') FROM (SELECT * FROM source_cursors "
                     "ORDER BY source)"),
            "codex=3 local=1");
  // The health text ok is not JSON and falls back to an empty object, while the missing base_url
  // stays null.
  EXPECT_EQ(app_text("SELECT base_url IS NULL AND health_json = '{}' FROM containers WHERE id = 'c1'"), "1");

  // Traces: content copied into the store under its own digest; the row keeps the recorded one.
  std::filesystem::path stored =
      storage_.content_store_root / "traces" / trace_digest().substr(0, 2) / trace_digest();
  EXPECT_EQ(test::slurp(stored), kTraceFile);
  // t1 and t5 name the same file, so the store holds it once, and no temporary file is left beside
  // it.
  EXPECT_EQ(test::names_in(stored.parent_path()), std::vector<std::string>{trace_digest()});
  EXPECT_EQ(app_text("SELECT path FROM traces WHERE id = 't1'"), stored.string());
  EXPECT_EQ(app_text("SELECT path FROM traces WHERE id = 't5'"), stored.string());
  // The row keeps the digest as recorded, in upper case, although the stored file is named by the
  // lower-case one.
  EXPECT_EQ(app_text("SELECT digest FROM traces WHERE id = 't1'"), upper(trace_digest()));
  EXPECT_EQ(app_text("SELECT metadata_json FROM traces WHERE id = 't1'"), R"({"legacyPath":"files/t1.json","x":1})");
  // Valid JSON of the wrong kind is replaced too: metadata [1] is not an object and becomes {}.
  // Without a legacy path no legacyPath key is added.
  EXPECT_EQ(app_text("SELECT metadata_json || metrics_json FROM traces WHERE id = 't2'"), "{}[]");
  // A blank path counts as having no content, so path is null, but the blank text is still
  // recorded in the metadata.
  EXPECT_EQ(app_text("SELECT coalesce(path, 'NULL') || metadata_json FROM traces WHERE id = 't4'"),
            R"(NULL{"legacyPath":"   "})");
  // In SQL a null operand makes the whole concatenation null, so the dropped run r9 needs coalesce
  // to show as a dash.
  EXPECT_EQ(app_text("SELECT container_id || session_id || coalesce(run_id, '-') FROM traces WHERE id = 't1'"),
            "c1s1-");

  // Visuals: the TSX file as a blob, the bindings kept as written and digested canonically.
  std::string tsx = sha256_hex(kTsxFile);
  EXPECT_EQ(test::slurp(storage_.content_store_root / "blobs" / tsx.substr(0, 2) / tsx), kTsxFile);
  // With its TSX file present v1 becomes a tsx visual; the bindings keep their original spacing,
  // while the metadata is rewritten with sorted keys and the old path added.
  EXPECT_EQ(app_text("SELECT renderer_kind || ',' || content_digest || ',' || status || ',' || bindings_json || ',' "
                     "|| metadata_json FROM visuals WHERE id = 'v1'"),
            "tsx," + tsx + ",saved,{ \"b\": 1, \"a\": [2] },{\"a\":1,\"legacyTsxPath\":\"ui/v1.tsx\",\"z\":0}");
  // The digest is taken over the compact form with sorted keys, not over the text stored in the
  // row, so spacing and key order do not affect it.
  EXPECT_EQ(app_text("SELECT bindings_digest FROM visual_revisions WHERE visual_id = 'v1' AND revision = 1"),
            sha256_hex(R"({"a":[2],"b":1})"));
  // With its file missing v2 falls back to the template renderer without a content digest. Its
  // unreadable bindings become {}, and the revision's digest is that of {} to match.
  EXPECT_EQ(app_text("SELECT v.renderer_kind || ',' || coalesce(v.content_digest, 'NULL') || ',' || v.bindings_json || "
                     "',' || r.bindings_digest FROM visuals v JOIN visual_revisions r ON r.visual_id = v.id "
                     "WHERE v.id = 'v2'"),
            "template,NULL,{}," + sha256_hex("{}"));

  // Usage: fixed measurement values, the total derived from the two counts.
  EXPECT_EQ(app_text("SELECT request_id || ',' || total_tokens || ',' || cost_source || ',' || "
                     "coalesce(billed_cost_usd, 'NULL') || ',' || source FROM usage_records WHERE id = 'u1'"),
            "legacy-ledger:u1,15,none,NULL,legacy_usage_ledger");
  // A recorded cost of 0.0 is still a reported cost; null alone means that there is none.
  EXPECT_EQ(app_text("SELECT cost_source || ',' || session_id || ',' || coalesce(run_id, 'NULL') FROM usage_records "
                     "WHERE id = 'u2'"),
            "provider_reported,s2,NULL");

  // The receipt: stored with the rows, written beside the backup, and the migration marked complete.
  EXPECT_EQ(r.schema_version, "orvex.legacy-migration-receipt.v1");
  EXPECT_EQ(r.migration_id, "legacy_" + identity().substr(0, 24));
  EXPECT_FALSE(r.already_applied);
  EXPECT_EQ(r.source_database, legacy_db_.string());
  EXPECT_EQ(r.destination_database, app_db().string());
  // The fingerprint describes the backup copy, so it can be checked against that file after the
  // source has changed.
  EXPECT_EQ(r.source_fingerprint, fingerprint_file(r.rollback.backup_database));
  EXPECT_EQ(std::filesystem::path(r.rollback.backup_database).parent_path(), backups());
  // Cursors have no id column, so session and source are joined into one. The skipped cursor of sX
  // is absent because the list holds imported rows.
  EXPECT_EQ(r.rollback.imported_ids.at("cursors"), (std::vector<std::string>{"s1:codex", "s1:report"}));
  EXPECT_EQ(r.rollback.imported_ids.at("events").front(), e1);
  // Visual revisions get no id list of their own, yet they stand first in the delete order, since
  // they refer to visuals by visual_id.
  EXPECT_EQ(r.rollback.imported_ids.count("visual_revisions"), 0u);
  EXPECT_EQ(r.rollback.delete_order.front(), "visual_revisions");
  std::string stored_text = app_text("SELECT value_json FROM runtime_settings WHERE key = 'legacy_migration:" +
                                     identity() + "'")
                                .value_or("");
  // The row and the file beside the backup hold the same bytes, the pretty-printed receipt, so
  // either can be compared with the other as text.
  EXPECT_EQ(stored_text, json::dump_pretty(nlohmann::ordered_json(r)));
  EXPECT_EQ(test::slurp(r.rollback.receipt_path), stored_text);
  // The suffix .receipt.json is 13 characters long.
  EXPECT_EQ(r.rollback.receipt_path.substr(r.rollback.receipt_path.size() - 13), ".receipt.json");
  EXPECT_TRUE(storage_.diagnostics().migration_complete);
}

// Adds a project to the source between two imports. The second one recognizes the source by its
// identity and returns the stored receipt, so the new row is not picked up.
TEST_F(LegacyImport, ASecondImportOfTheSameFileChangesNothing) {
  make_full_legacy();
  MigrationReceipt first = import_legacy();
  // updated_at is part of the snapshot, so even rewriting a setting with the same value would
  // show.
  std::string settings = app_text("SELECT group_concat(key || value_json || updated_at) FROM runtime_settings").value();
  write_sql(legacy_db_, "INSERT INTO projects VALUES ('p3','Gamma','/work/c',NULL,'{}','2024-02-01','2024-02-01');");

  MigrationReceipt again = import_legacy();
  EXPECT_TRUE(again.already_applied);
  // The flag is the one field that may differ; resetting it lets the whole receipts be compared.
  again.already_applied = false;
  EXPECT_EQ(again, first);
  EXPECT_EQ(test::names_in(backups()).size(), 2u);  // the first backup and its receipt
  EXPECT_EQ(app_text("SELECT group_concat(key || value_json || updated_at) FROM runtime_settings"), settings);
  EXPECT_EQ(app_int("SELECT COUNT(*) FROM projects"), 2);
}

TEST_F(LegacyImport, TheNextLiveEventOfAnImportedSessionFollowsItsLegacyEvents) {
  // s1's legacy cursor says 1, but its events go up to 3.
  make_full_legacy();
  import_legacy();
  storage::EventJournal journal(storage_.database);
  storage::AppEvent live = journal.append(storage::EventAppend{.session_id = "s1", .kind = "message.created"});
  // The next number follows the highest imported event, 3 + 1 = 4; counting on from the lagging
  // cursor would give 2 and collide with an imported event.
  EXPECT_EQ(live.session_sequence, 4);
  EXPECT_EQ(app_int("SELECT MAX(sequence) FROM events"), live.sequence);
}

// Tries three ways out of the legacy folder: an absolute path, a path with .. and a symbolic link.
// Each trace row is still imported, with a null path and a warning, while the alias whose target
// lies inside is copied without one.
TEST_F(LegacyImport, ContentOutsideTheLegacyFolderIsNotCopied) {
  test::spit(tmp_ / "elsewhere" / "secret.txt", "private");
  std::filesystem::create_directories(legacy_dir_ / "files");
  std::filesystem::create_symlink(tmp_ / "elsewhere" / "secret.txt", legacy_dir_ / "files" / "link.json");
  test::spit(legacy_dir_ / "files" / "inside.json", "inside");
  std::filesystem::create_symlink(legacy_dir_ / "files" / "inside.json", legacy_dir_ / "files" / "alias.json");
  std::string absolute = (tmp_ / "elsewhere" / "secret.txt").string();
  make_legacy(
      "INSERT INTO traces VALUES ('a','d1','A','s',NULL,NULL,NULL,NULL,'[]','" + absolute + "','{}','1');"
      "INSERT INTO traces VALUES ('b','d2','B','s',NULL,NULL,NULL,NULL,'[]','../elsewhere/secret.txt','{}','2');"
      "INSERT INTO traces VALUES ('c','d3','C','s',NULL,NULL,NULL,NULL,'[]','files/link.json','{}','3');"
      "INSERT INTO visuals VALUES ('v','t','V','{}','files/alias.json','{}','4','4');");

  MigrationReceipt r = import_legacy();
  // The expected path is the recorded one joined to the legacy folder, with .. left in place and
  // the link shown by its own name, not its target.
  auto outside = [&](const std::string& id, const std::filesystem::path& resolved) {
    return id + " content file is outside the legacy folder: " + resolved.string();
  };
  EXPECT_EQ(std::vector<std::string>(r.warnings.begin(), r.warnings.end()),
            (std::vector<std::string>{outside("a", absolute), outside("b", legacy_dir_ / "../elsewhere/secret.txt"),
                                      outside("c", legacy_dir_ / "files/link.json")}));
  EXPECT_EQ(app_int("SELECT COUNT(*) FROM traces WHERE path IS NULL"), 3);
  // An empty folder shows that the outside file was not even copied before being refused.
  EXPECT_TRUE(test::names_in(storage_.content_store_root / "traces").empty());
  // A link that stays inside the folder is followed.
  EXPECT_EQ(app_text("SELECT content_digest FROM visuals WHERE id = 'v'"), sha256_hex("inside"));
}

// The backup folder is looked at after all the cases, so a single refusal that came too late would
// leave it behind and fail the test.
TEST_F(LegacyImport, RefusesUnsuitableInputsBeforeCreatingAnything) {
  make_full_legacy();
  // A symbolic link gives the legacy database a second name; the import has to compare the files
  // themselves, not the path text.
  std::filesystem::create_symlink(legacy_db_, tmp_ / "same.sqlite3");
  write_sql(tmp_ / "notes.sqlite3", "CREATE TABLE notes(x);");
  // The tables have dummy columns because the check concerns their names. The message names
  // visuals, which is absent here although visual_revisions exists.
  write_sql(tmp_ / "partial.sqlite3",
            "CREATE TABLE runtime_settings(key); CREATE TABLE projects(id); CREATE TABLE sessions(id);"
            "CREATE TABLE runs(id); CREATE TABLE events(id); CREATE TABLE source_cursors(id);"
            "CREATE TABLE containers(id); CREATE TABLE traces(id); CREATE TABLE visual_revisions(id);");
  struct Case {
    std::filesystem::path source;
    std::filesystem::path destination;
    std::string message;
  };
  std::vector<Case> cases = {
      {tmp_ / "missing.sqlite3", app_db(), "legacy database does not exist: " + (tmp_ / "missing.sqlite3").string()},
      {legacy_dir_, app_db(), "legacy database does not exist: " + legacy_dir_.string()},
      {tmp_ / "notes.sqlite3", app_db(),
       "not a recognized Python local-runtime database: " + (tmp_ / "notes.sqlite3").string()},
      {legacy_db_, tmp_ / "same.sqlite3", "source and destination databases must be different"},
      {legacy_db_, legacy_dir_ / "." / "runtime.sqlite3", "source and destination databases must be different"},
      {legacy_db_, tmp_ / "partial.sqlite3", "destination CoreRuntime database is missing table visuals"},
  };
  for (const Case& c : cases) {
    storage::Connection destination = storage::connect(c.destination);
    EXPECT_EQ(test::error_message([&] {
                migrate_legacy_database(destination, c.destination,
                                        LegacyMigrationOptions{c.source, backups(), storage_.content_store_root});
              }),
              c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(backups()));
}

TEST_F(LegacyImport, AFailedImportLeavesOnlyTheBackup) {
  struct Case {
    std::string name;
    std::string rows;
    std::string message;
  };
  // The index in each message is the column's position in the legacy table, counted from 0: title
  // is 1 in sessions, total_tokens is 7 in usage_ledger. A null total fails although the imported
  // total is derived from the other two counts.
  std::vector<Case> cases = {
      {"null title", "INSERT INTO sessions VALUES ('s1',NULL,'{}',NULL,NULL,'x',NULL,0,NULL,'{}','1','1');",
       "invalid column type Null at index 1"},
      {"null total", "INSERT INTO usage_ledger VALUES ('u1','p','m',NULL,NULL,1,2,NULL,NULL,'1');",
       "invalid column type Null at index 7"},
      {"blob id", "INSERT INTO containers VALUES (X'00','n','l','s',NULL,NULL,NULL,NULL,'{}','{}','1','1');",
       "invalid column type Blob at index 0"},
      {"bad utf-8", "INSERT INTO visuals VALUES ('v',CAST(X'FF' AS TEXT),'t','{}',NULL,'{}','1','1');",
       "invalid UTF-8 text at index 1"},
  };
  for (const Case& c : cases) {
    // Each case needs a new legacy file, since the schema cannot be created twice, and an empty
    // backup folder, so that the single file counted below belongs to this case.
    std::filesystem::remove_all(legacy_dir_);
    std::filesystem::remove_all(backups());
    make_legacy("INSERT INTO projects VALUES ('p1','A','/a',NULL,'{}','1','1');" + c.rows);
    EXPECT_EQ(test::error_message([&] { import_legacy(); }), c.message) << c.name;
    // The valid project comes before the failing row in import order, so a count of 0 shows that
    // work already done was undone. No receipt setting may remain either, or a later attempt would
    // take the import for finished.
    EXPECT_EQ(app_int("SELECT COUNT(*) FROM projects"), 0) << c.name;
    EXPECT_EQ(app_int("SELECT COUNT(*) FROM runtime_settings"), 0) << c.name;
    EXPECT_EQ(test::names_in(backups()).size(), 1u) << c.name;
  }
}

TEST_F(LegacyImport, ForeignKeyViolationsInTheDestinationRollTheImportBack) {
  make_full_legacy();
  // Rows written without foreign keys enforced, as a damaged database might hold.
  app_exec(
      "INSERT INTO runs(id,session_id,mode,status,created_at) VALUES ('x1','ghost','m','s','t'), "
      "('x2','ghost','m','s','t'), ('x3','ghost','m','s','t');");
  // The three runs of the session ghost were there before the import, so the check covers the
  // whole destination and not just the imported rows.
  EXPECT_EQ(test::error_message([&] { import_legacy(); }), "destination has 3 foreign-key violations");
  EXPECT_EQ(app_int("SELECT COUNT(*) FROM sessions"), 0);
  // The legacy rows themselves import cleanly in the main test, so their absence here comes from
  // the rollback, which also withdraws the completion mark.
  EXPECT_FALSE(storage_.diagnostics().migration_complete);
}

TEST_F(LegacyImport, AStoredReceiptThatDoesNotDecodeIsReported) {
  make_full_legacy();
  // Plants valid JSON of the wrong shape under the key the import looks up, with a number where
  // the schema version must be a string.
  app_exec("INSERT INTO runtime_settings VALUES ('legacy_migration:" + identity() + "', '{\"schemaVersion\": 1}', 't');");
  Error e = test::expect_error([&] { import_legacy(); });
  EXPECT_EQ(e.message(), "decode stored legacy migration receipt");
  // The outer message says what was being done and the chain adds the cause. Column 19 is the
  // position of the 1 in the planted text.
  EXPECT_EQ(e.chain(),
            "decode stored legacy migration receipt: invalid type: integer `1`, expected a string at line 1 column 19");
  // The stored receipt is read before the backup is made, so this failure leaves no backup folder.
  EXPECT_FALSE(std::filesystem::exists(backups()));
}

}  // namespace
}  // namespace orvex::migration::testing

// A fresh application data root with its migrated database, and a legacy database of the older
// local runtime written by the test itself (real SQLite) in a folder of its own beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "migration/legacy_import.h"
#include "storage/database.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::migration::testing {

/// Every table of the legacy runtime, as its Python code declared them.
inline constexpr std::string_view kLegacySchema = R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, path TEXT, vcs TEXT, metadata_json TEXT,
  created_at TEXT, updated_at TEXT);
CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT, target_json TEXT, project_id TEXT, remote_id TEXT,
  status TEXT, state_generation INTEGER, latest_cursor INTEGER, active_run_id TEXT, metadata_json TEXT,
  created_at TEXT, updated_at TEXT);
CREATE TABLE runs (id TEXT PRIMARY KEY, session_id TEXT, mode TEXT, status TEXT, latest_cursor INTEGER,
  checkpoint_json TEXT, outcome_json TEXT, model TEXT, adapter TEXT, metadata_json TEXT, created_at TEXT,
  started_at TEXT, completed_at TEXT);
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, sequence INTEGER, run_id TEXT,
  source TEXT, remote_sequence INTEGER, event_kind TEXT, payload_json TEXT, command_id TEXT, created_at TEXT);
CREATE TABLE cursors (session_id TEXT, source TEXT, cursor INTEGER, PRIMARY KEY (session_id, source));
CREATE TABLE containers (id TEXT PRIMARY KEY, name TEXT, location TEXT, status TEXT, base_url TEXT, pool_id TEXT,
  task_family TEXT, last_rollout_id TEXT, health_json TEXT, metadata_json TEXT, created_at TEXT, updated_at TEXT);
CREATE TABLE traces (id TEXT PRIMARY KEY, digest TEXT, title TEXT, source TEXT, container_id TEXT,
  session_id TEXT, run_id TEXT, reward REAL, metrics_json TEXT, path TEXT, metadata_json TEXT, created_at TEXT);
CREATE TABLE visuals (id TEXT PRIMARY KEY, template_id TEXT, title TEXT, bindings_json TEXT, tsx_path TEXT,
  metadata_json TEXT, created_at TEXT, updated_at TEXT);
CREATE TABLE usage_ledger (id TEXT PRIMARY KEY, provider TEXT, model TEXT, session_id TEXT, run_id TEXT,
  prompt_tokens INTEGER, completion_tokens INTEGER, total_tokens INTEGER, cost_usd REAL, created_at TEXT);
)sql";

/// Writes SQL into a database file, creating it (and its folder) when missing.
void write_sql(const std::filesystem::path& file, std::string_view sql);

/// The first column of the first row of `sql` on `file`, as text (NULL as nullopt).
std::optional<std::string> read_text(const std::filesystem::path& file, std::string_view sql);
std::int64_t read_int(const std::filesystem::path& file, std::string_view sql);

class LegacyTest : public ::testing::Test {
 protected:
  LegacyTest();

  /// The legacy database, with the full schema and the given rows.
  void make_legacy(std::string_view rows = "");

  /// The import as the service runs it.
  MigrationReceipt import_legacy() const;

  std::optional<std::string> app_text(std::string_view sql) const { return read_text(app_db(), sql); }
  std::int64_t app_int(std::string_view sql) const { return read_int(app_db(), sql); }
  void app_exec(std::string_view sql) const { write_sql(app_db(), sql); }

  const std::filesystem::path& app_db() const { return storage_.database.path(); }
  std::filesystem::path backups() const { return tmp_ / "data" / "migration-backups"; }

  test::TempDir tmp_;
  storage::Storage storage_;
  std::filesystem::path legacy_dir_;
  std::filesystem::path legacy_db_;
};

}  // namespace orvex::migration::testing

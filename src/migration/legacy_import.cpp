/*
 * Carries out one legacy import from first check to receipt. Everything that can refuse the input
 * runs before any folder or file is created; then the legacy file is copied, and the importers
 * read the copy while writing to the destination in a single transaction. One ImportState passes
 * through all of them and gathers counts, warnings and inserted ids, from which the receipt is
 * built. The receipt row is committed together with the imported data, so a later call for the
 * same path finds it and stops early.
 */
#include "migration/legacy_import.h"

#include <array>
#include <optional>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/time.h"
#include "migration/helpers.h"
#include "migration/importers.h"
#include "migration/legacy_source.h"

namespace orvex::migration {

namespace {

// Checked up front, so an unprepared destination is refused before a backup is made.
// runtime_settings is included because receipts are looked up and stored there.
constexpr std::array<std::string_view, 11> kDestinationTables = {
    "runtime_settings", "projects", "sessions", "runs", "events", "source_cursors",
    "containers", "traces", "visuals", "visual_revisions", "usage_records",
};

using Importer = void (*)(storage::Connection&, storage::Connection&, ImportState&);
// The order is part of the logic: sessions and runs come before usage, whose references are
// checked against rows already in the destination.
constexpr std::array<Importer, 9> kImporters = {
    import_projects, import_sessions, import_runs,    import_events, import_cursors,
    import_containers, import_traces, import_visuals, import_usage,
};

// The components of a path that name something: repeated separators and "." parts dropped.
std::vector<std::string> components(const std::filesystem::path& path) {
  // For example, "data/./x.db" gives "data", "x.db", and the empty last part of "data/" is
  // dropped. A ".." part is kept.
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path) {
    std::string text = part.string();
    if (!text.empty() && text != ".") parts.push_back(std::move(text));
  }
  return parts;
}

// Whether the two paths name one file: their real locations when both resolve, else the paths
// as given.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The error_code overloads keep an unresolvable path, such as one that does not exist, from
  // throwing. If either fails, both are compared as written, so a resolved path is never matched
  // against an unresolved one.
  std::error_code ea, eb;
  std::filesystem::path real_a = std::filesystem::canonical(a, ea);
  std::filesystem::path real_b = std::filesystem::canonical(b, eb);
  if (ea || eb) return components(a) == components(b);
  return components(real_a) == components(real_b);
}

// Gives nothing when the key is absent. A stored text that cannot be decoded throws instead, so it
// is not mistaken for a file that was never imported. The already_applied mark is set on the
// returned object only; the stored text keeps its value.
std::optional<MigrationReceipt> stored_receipt(storage::Connection& destination, const std::string& key) {
  std::optional<std::string> text =
      destination.query_optional<std::string>("SELECT value_json FROM runtime_settings WHERE key = ?1", key);
  if (!text) return std::nullopt;
  MigrationReceipt receipt =
      with_context("decode stored legacy migration receipt", [&] { return read_receipt(*text); });
  receipt.already_applied = true;
  return receipt;
}

void rollback_quietly(storage::Connection& conn) {
  // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail.
  if (!conn.in_transaction()) return;
  try {
    conn.execute_batch("ROLLBACK");
  } catch (const Error&) {
    // The caller closes the connection next, which ends the transaction anyway.
  }
}

std::uint64_t foreign_key_violations(storage::Connection& destination) {
  storage::Statement check = destination.prepare("PRAGMA foreign_key_check");
  std::uint64_t count = 0;
  while (check.step()) ++count;
  return count;
}

}  // namespace

MigrationReceipt migrate_legacy_database(storage::Connection& destination,
                                         const std::filesystem::path& destination_path,
                                         const LegacyMigrationOptions& options) {
  const std::filesystem::path& source_path = options.source_path;
  // For a missing file both flags are false, so exists must be tested first to give the right
  // message.
  LegacyDetection detection = detect_legacy_database(source_path);
  if (!detection.exists) throw Error("legacy database does not exist: " + source_path.string());
  if (!detection.is_legacy_runtime) {
    throw Error("not a recognized Python local-runtime database: " + source_path.string());
  }
  if (same_file(source_path, destination_path)) throw Error("source and destination databases must be different");
  for (std::string_view table : kDestinationTables) {
    if (!table_exists(destination, table)) {
      throw Error("destination CoreRuntime database is missing table " + std::string(table));
    }
  }
  // The identity comes from the path, not the contents: a legacy file that has changed since its
  // import still gets the earlier receipt.
  std::string identity = source_identity(source_path);
  std::string receipt_key = "legacy_migration:" + identity;
  if (std::optional<MigrationReceipt> earlier = stored_receipt(destination, receipt_key)) return *earlier;

  with_context("create backup directory " + options.backup_dir.string(),
               [&] { create_private_folders(options.backup_dir); });
  create_private_folders(options.content_root / "blobs");
  create_private_folders(options.content_root / "traces");
  std::string started_at = time::now_rfc3339();

  // The importers read a consistent copy, never the file the legacy runtime may still write.
  std::string backup_name = "legacy_" + identity.substr(0, 24);
  // The name joins 24 of the identity's 64 hex digits with the current time, so a retry after a
  // failed attempt normally gets a new file instead of meeting the old one.
  std::filesystem::path backup_path = unique_backup_path(options.backup_dir, backup_name);
  std::string backup_fingerprint;
  {
    // The inner scope closes the legacy connection before the import starts. The fingerprint is
    // taken from the copy, so it describes exactly the bytes the importers read.
    storage::Connection legacy = open_read_only(source_path);
    consistent_backup(legacy, backup_path);
    backup_fingerprint = fingerprint_file(backup_path);
  }
  storage::Connection backup = open_read_only(backup_path);
  std::filesystem::path receipt_path = backup_path;
  // Only the last extension is replaced: "x.678Z.sqlite3" becomes "x.678Z.receipt.json".
  receipt_path.replace_extension("receipt.json");

  ImportState state;
  state.warnings = detection.warnings;
  state.source_identity = identity;
  // A bare file name has no parent, so relative content paths then start from the current folder.
  state.legacy_root = source_path.has_parent_path() ? source_path.parent_path() : std::filesystem::path(".");
  state.content_root = options.content_root;
  // for_each_row leaves a missing table uncounted, so the zero entries are set here to make the
  // receipt list every key.
  for (std::string_view key : kEntityKeys) state.counts[std::string(key)] = EntityCount{};

  // An immediate transaction takes the write lock at once, so that a writer committing between
  // the import's first read and its first write cannot make it fail.
  with_context("begin legacy import", [&] { destination.execute_batch("BEGIN IMMEDIATE"); });
  MigrationReceipt receipt;
  std::string receipt_text;
  try {
    for (Importer importer : kImporters) importer(backup, destination, state);
    // Both checks run inside the open transaction, so they see the imported rows and can still
    // undo them by throwing.
    std::string integrity = destination.query_value<std::string>("PRAGMA integrity_check");
    if (integrity != "ok") throw Error("destination integrity check failed: " + integrity);
    if (std::uint64_t violations = foreign_key_violations(destination); violations > 0) {
      throw Error("destination has " + std::to_string(violations) + " foreign-key violations");
    }
    std::string completed_at = time::now_rfc3339();
    receipt.schema_version = std::string(kReceiptSchema);
    receipt.migration_id = backup_name;
    receipt.source_database = source_path.string();
    receipt.source_fingerprint = backup_fingerprint;
    receipt.destination_database = destination_path.string();
    receipt.started_at = started_at;
    receipt.completed_at = completed_at;
    receipt.counts = state.counts;
    receipt.warnings = state.warnings;
    receipt.integrity_check = integrity;
    receipt.foreign_key_violations = 0;
    receipt.rollback.source_database = source_path.string();
    receipt.rollback.backup_database = backup_path.string();
    receipt.rollback.receipt_path = receipt_path.string();
    // insert_counted records an id only when it wrote the row, so rows that already existed are
    // not listed for deletion.
    receipt.rollback.imported_ids = state.imported_ids;
    receipt.rollback.delete_order.assign(kDeleteOrder.begin(), kDeleteOrder.end());
    // Serialized once, so the settings row and the file beside the backup hold the same text.
    receipt_text = json::dump_pretty(nlohmann::ordered_json(receipt));
    // A plain INSERT: if another import of the same file has stored its receipt since the lookup
    // above, the key conflict rolls this one back.
    destination.execute("INSERT INTO runtime_settings(key, value_json, updated_at) VALUES (?1, ?2, ?3)", receipt_key,
                        receipt_text, completed_at);
    // An upsert, because importing a different legacy file may already have set this key.
    destination.execute(
        "INSERT INTO runtime_settings(key, value_json, updated_at) VALUES ('migration_complete', 'true', ?1)\n"
        "ON CONFLICT(key) DO UPDATE SET value_json = 'true', updated_at = excluded.updated_at",
        completed_at);
  } catch (...) {
    rollback_quietly(destination);
    throw;
  }
  try {
    // A failed COMMIT can leave the transaction open, hence the rollback before the error goes on.
    destination.execute_batch("COMMIT");
  } catch (Error& e) {
    rollback_quietly(destination);
    throw std::move(e).context("commit legacy import");
  }

  try {
    // The data is already committed, so a write failure becomes a warning on the returned receipt
    // only, not an error.
    write_file_atomic(receipt_path, receipt_text, kSecretFileMode);
  } catch (const Error& e) {
    receipt.warnings.push_back("could not write rollback receipt " + receipt_path.string() + ": " + e.chain());
  }
  return receipt;
}

}  // namespace orvex::migration

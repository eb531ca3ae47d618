/*
 * Lays out the data root at start-up, then reports on its health. Storage::open makes the root
 * first, then the folders inside it and the database, and clears abandoned writes before it
 * returns the Storage. The diagnostics gather database checks, counts and free room into one
 * struct, which the JSON functions write and read back under the same keys.
 */
#include "storage/storage.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "core/files.h"
#include "core/private_files.h"
#include "storage/disk_room.h"
#include "storage/migrations.h"

namespace orvex::storage {

namespace {

void create_folder(const std::filesystem::path& path) {
  with_context("create " + path.string(), [&] { create_private_folders(path); });
}

}  // namespace

Storage Storage::open(const std::filesystem::path& data_root) {
  // The root holds users' conversations: made 0700, and narrowed when an earlier start left it
  // wider (a folder that holds none of the application's files is left as it is).
  with_context("create app data " + data_root.string(),
               [&] { make_private_folder(data_root, {"orvex.sqlite3", "orvex-desktop.lock"}); });
  std::filesystem::path store = data_root / "store";
  for (const char* kind : {"blobs", "previews", "traces", "exports"}) create_folder(store / kind);
  create_folder(data_root / "logs");
  Database database = Database::open(data_root / "orvex.sqlite3");
  // Done before the Storage is returned, so no write made through it can be under way yet.
  ContentStore(store).remove_abandoned_writes();
  return Storage{store, std::move(database)};
}

CoreDiagnostics Storage::diagnostics() const {
  try {
    return diagnostics_unchecked();
  } catch (const Error& failure) {
    // The bare throw passes other failures on unchanged, with their causes.
    if (!lacks_room(failure)) throw;
    throw Error(full_disk_words(data_root())).caused_by(failure);
  }
}

CoreDiagnostics Storage::diagnostics_unchecked() const {
  CoreDiagnostics d;
  d.database_path = database.path().string();
  d.content_store_path = content_store_root.string();
  d.integrity_ok = database.integrity_ok();
  d.schema_version = database.with_conn([](Connection& conn) { return schema_version(conn); });
  database.with_conn([&](Connection& conn) {
    // MAX over an empty table yields one row holding NULL, which COALESCE turns into 0.
    d.journal_head = conn.query_optional<std::int64_t>("SELECT COALESCE(MAX(sequence), 0) FROM events").value_or(0);
    d.session_count = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sessions");
    d.run_count = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM runs");
    d.visual_count = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM visuals");
    std::optional<std::string> flag = conn.query_optional<std::string>(
        "SELECT value_json FROM runtime_settings WHERE key = 'migration_complete'");
    // Only the exact text true counts. A missing row gives nullopt and compares unequal, so the
    // flag is then false.
    d.migration_complete = flag == std::optional<std::string>("true");
  });
  // Stays unset when the free room cannot be read or is at least the margin.
  if (const std::optional<DiskRoom> room = disk_room(data_root()); room && room->free < room_margin(*room)) {
    d.full_disk = full_disk_words(data_root());
  }
  return d;
}

void to_json(nlohmann::ordered_json& j, const CoreDiagnostics& d) {
  j = nlohmann::ordered_json::object();
  j["databasePath"] = d.database_path;
  j["schemaVersion"] = d.schema_version;
  j["integrityOk"] = d.integrity_ok;
  j["contentStorePath"] = d.content_store_path;
  j["journalHead"] = d.journal_head;
  j["sessionCount"] = d.session_count;
  j["runCount"] = d.run_count;
  j["visualCount"] = d.visual_count;
  j["migrationComplete"] = d.migration_complete;
  if (d.full_disk) j["fullDisk"] = *d.full_disk;
}

// The at() lookups throw when a key is missing, so everything but fullDisk is required.
void from_json(const nlohmann::ordered_json& j, CoreDiagnostics& d) {
  j.at("databasePath").get_to(d.database_path);
  j.at("schemaVersion").get_to(d.schema_version);
  j.at("integrityOk").get_to(d.integrity_ok);
  j.at("contentStorePath").get_to(d.content_store_path);
  j.at("journalHead").get_to(d.journal_head);
  j.at("sessionCount").get_to(d.session_count);
  j.at("runCount").get_to(d.run_count);
  j.at("visualCount").get_to(d.visual_count);
  j.at("migrationComplete").get_to(d.migration_complete);
  // An absent or non-string fullDisk is accepted and leaves the field as it was, which is empty in
  // a freshly made struct.
  if (auto full = j.find("fullDisk"); full != j.end() && full->is_string()) d.full_disk = full->get<std::string>();
}

}  // namespace orvex::storage

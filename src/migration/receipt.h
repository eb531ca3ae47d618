// The records of one legacy import. ImportState is the working state the import driver creates
// and every importer updates in turn: warnings, per-entity counters and the ids of inserted
// rows. MigrationReceipt is the document of a finished import ("orvex.legacy-migration-receipt.v1"),
// stored as pretty JSON in runtime_settings and beside the backup copy, read back when the same
// file is offered again, and returned to the page. Plain values; not shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::migration {

inline constexpr std::string_view kReceiptSchema = "orvex.legacy-migration-receipt.v1";

/// The nine legacy tables, which are also the keys of the counts and imported ids, in import
/// order. "cursors" rows land in source_cursors and "usage_ledger" rows in usage_records.
inline constexpr std::array<std::string_view, 9> kEntityKeys = {
    "projects", "sessions", "runs", "events", "cursors", "containers", "traces", "visuals", "usage_ledger",
};

/// The order in which a person undoing an import by hand deletes the inserted rows.
inline constexpr std::array<std::string_view, 10> kDeleteOrder = {
    "visual_revisions", "visuals", "usage_ledger", "traces", "containers",
    "source_cursors", "events", "runs", "sessions", "projects",
};

/// The four counters of one entity: every row read is found, then exactly one of the others.
struct EntityCount {
  std::uint64_t found = 0;
  std::uint64_t imported = 0;  ///< inserted into the application database
  std::uint64_t existing = 0;  ///< the insert changed nothing: a row with that key was there
  std::uint64_t skipped = 0;   ///< left out, with a warning

  bool operator==(const EntityCount&) const = default;
};

/// Where an import came from and which rows it inserted, so that it can be undone by hand.
struct RollbackMetadata {
  std::string source_database;
  std::string backup_database;
  std::string receipt_path;
  std::map<std::string, std::vector<std::string>> imported_ids;
  std::vector<std::string> delete_order;

  bool operator==(const RollbackMetadata&) const = default;
};

struct MigrationReceipt {
  std::string schema_version;
  std::string migration_id;          ///< "legacy_" + the first 24 characters of the source identity
  std::string source_database;       ///< the legacy path as the caller passed it
  std::string source_fingerprint;    ///< of the backup copy: "sha256:" + 64 hex digits
  std::string destination_database;
  std::string started_at;
  std::string completed_at;
  bool already_applied = false;      ///< true when returned for a file imported before
  std::map<std::string, EntityCount> counts;
  std::vector<std::string> warnings;
  std::string integrity_check;
  std::uint64_t foreign_key_violations = 0;
  RollbackMetadata rollback;

  bool operator==(const MigrationReceipt&) const = default;
};

/// camelCase keys in declaration order; maps in ascending key order.
void to_json(nlohmann::ordered_json& j, const EntityCount& count);
void to_json(nlohmann::ordered_json& j, const RollbackMetadata& rollback);
void to_json(nlohmann::ordered_json& j, const MigrationReceipt& receipt);

/// Reads a stored receipt text: every listed key required, a repeated key refused, unknown keys
/// ignored; messages carry their line and column. Throws the JSON toolkit's Error.
MigrationReceipt read_receipt(std::string_view text);

/// The working state of one import, owned by the driver and handed to each importer in turn.
struct ImportState {
  std::vector<std::string> warnings;
  std::string source_identity;
  std::filesystem::path legacy_root;   ///< the folder that held the legacy database
  std::filesystem::path content_root;  ///< the content store's root
  std::map<std::string, EntityCount> counts;
  std::map<std::string, std::vector<std::string>> imported_ids;

  /// Counts a row the destination accepted and records its id for the rollback metadata.
  void imported(const std::string& key, std::string id);
  /// Counts a row a guard refused and appends the reason to the warnings.
  void skipped(const std::string& key, std::string warning);
  /// The counters of `key`, created at zero when absent.
  EntityCount& count(const std::string& key) { return counts[key]; }
};

}  // namespace orvex::migration

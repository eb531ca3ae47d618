/*
 * Converts migration records between structs and JSON in both directions and keeps the running
 * tallies of an import. Writing goes through the to_json overloads, where the receipt's overload
 * relies on those for counts and rollback data; reading goes through record specs nested the same
 * way. The two directions are tied only by their key strings, so a key changed on one side has to
 * change on the other, or a written receipt no longer reads back complete. The ImportState methods
 * update a counter together with the list that backs it.
 */
#include "migration/receipt.h"

#include "core/json_reader.h"

namespace orvex::migration {

namespace {

const json::RecordSpec<EntityCount>& entity_count_spec() {
  using R = EntityCount;
  // Built on the first call and reused afterwards; the static gives the reference a lifetime that
  // outlasts the call, which the receipt spec depends on when it nests this one.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("EntityCount")
                                              .field("found", &R::found)
                                              .field("imported", &R::imported)
                                              .field("existing", &R::existing)
                                              .field("skipped", &R::skipped);
  return spec;
}

const json::RecordSpec<RollbackMetadata>& rollback_spec() {
  using R = RollbackMetadata;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("RollbackMetadata")
                                              .field("sourceDatabase", &R::source_database)
                                              .field("backupDatabase", &R::backup_database)
                                              .field("receiptPath", &R::receipt_path)
                                              .field("importedIds", &R::imported_ids)
                                              .field("deleteOrder", &R::delete_order);
  return spec;
}

const json::RecordSpec<MigrationReceipt>& receipt_spec() {
  using R = MigrationReceipt;
  // counts and rollback pass a further spec because their values are objects themselves. For
  // counts it describes each value of the map, not the map.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("MigrationReceipt")
                                              .field("schemaVersion", &R::schema_version)
                                              .field("migrationId", &R::migration_id)
                                              .field("sourceDatabase", &R::source_database)
                                              .field("sourceFingerprint", &R::source_fingerprint)
                                              .field("destinationDatabase", &R::destination_database)
                                              .field("startedAt", &R::started_at)
                                              .field("completedAt", &R::completed_at)
                                              .field("alreadyApplied", &R::already_applied)
                                              .field("counts", &R::counts, entity_count_spec())
                                              .field("warnings", &R::warnings)
                                              .field("integrityCheck", &R::integrity_check)
                                              .field("foreignKeyViolations", &R::foreign_key_violations)
                                              .field("rollback", &R::rollback, rollback_spec());
  return spec;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const EntityCount& count) {
  // Replaces whatever j held. ordered_json keeps insertion order, so the order of these statements
  // is the key order in the text.
  j = nlohmann::ordered_json::object();
  j["found"] = count.found;
  j["imported"] = count.imported;
  j["existing"] = count.existing;
  j["skipped"] = count.skipped;
}

void to_json(nlohmann::ordered_json& j, const RollbackMetadata& rollback) {
  j = nlohmann::ordered_json::object();
  j["sourceDatabase"] = rollback.source_database;
  j["backupDatabase"] = rollback.backup_database;
  j["receiptPath"] = rollback.receipt_path;
  // Set before the loop so that an import that inserted nothing still writes an empty object;
  // otherwise the key, which the reader requires, would be absent.
  j["importedIds"] = nlohmann::ordered_json::object();
  for (const auto& [key, ids] : rollback.imported_ids) j["importedIds"][key] = ids;
  j["deleteOrder"] = rollback.delete_order;
}

void to_json(nlohmann::ordered_json& j, const MigrationReceipt& receipt) {
  j = nlohmann::ordered_json::object();
  j["schemaVersion"] = receipt.schema_version;
  j["migrationId"] = receipt.migration_id;
  j["sourceDatabase"] = receipt.source_database;
  j["sourceFingerprint"] = receipt.source_fingerprint;
  j["destinationDatabase"] = receipt.destination_database;
  j["startedAt"] = receipt.started_at;
  j["completedAt"] = receipt.completed_at;
  j["alreadyApplied"] = receipt.already_applied;
  j["counts"] = nlohmann::ordered_json::object();
  for (const auto& [key, count] : receipt.counts) j["counts"][key] = count;
  j["warnings"] = receipt.warnings;
  j["integrityCheck"] = receipt.integrity_check;
  j["foreignKeyViolations"] = receipt.foreign_key_violations;
  j["rollback"] = receipt.rollback;
}

MigrationReceipt read_receipt(std::string_view text) { return receipt_spec().read_text(text); }

void ImportState::imported(const std::string& key, std::string id) {
  // operator[] starts an unseen key at zero. found is left alone here, so the importer has to
  // count the row as read separately.
  counts[key].imported += 1;
  imported_ids[key].push_back(std::move(id));
}

void ImportState::skipped(const std::string& key, std::string warning) {
  // The key reaches only the counter. The warnings form one list across entities, so the text
  // itself has to identify the row.
  counts[key].skipped += 1;
  warnings.push_back(std::move(warning));
}

}  // namespace orvex::migration

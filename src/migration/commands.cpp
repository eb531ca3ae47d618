/*
 * Publishes the migration service to the page: it describes the record types under one module
 * name, then adds commands whose result strings refer to those types by name. A call reaches its
 * handler with the shared service found under the key "migration" and, where one is declared, a
 * single decoded argument, which the handler forwards without keeping state. Strings tie these
 * parts together, so renaming a type, argument or key means changing its uses as well.
 */
#include "migration/commands.h"

#include "contract/registry.h"
#include "migration/service.h"

namespace orvex::migration {
namespace {

using namespace contract;

constexpr std::string_view kModule = "orvex::migration";

// In this notation a trailing ? marks a value that may be absent, square brackets a list and
// braces a map keyed by text, so {[text]} is a map of lists. A structure is described ahead of
// those that name it: LegacyDetection before LegacyCandidate, EntityCount and RollbackMetadata
// before MigrationReceipt.
void describe_types(CommandRegistry& registry) {
  registry.structure("LegacyDetection", kModule)
      .field("source_path", "text")
      .field("exists", "bool")
      .field("is_legacy_runtime", "bool")
      .field("tables", "[text]")
      .field("warnings", "[text]");
  registry.structure("LegacyCandidate", kModule)
      .field("detection", "LegacyDetection")
      .field("source_fingerprint", "text?")
      .field("already_migrated", "bool");
  registry.structure("MigrationPlan", kModule)
      .field("confirmation_token", "text")
      .field("confirmation_phrase", "text")
      .field("source_database", "text")
      .field("source_fingerprint", "text")
      .field("destination_database", "text")
      .field("backup_directory", "text")
      .field("expires_at", "text")
      .field("estimated_counts", "json")
      .field("warnings", "[text]");
  registry.structure("MigrationApplyRequest", kModule)
      .field("confirmation_token", "text")
      .field("confirmation_phrase", "text");
  registry.structure("MigrationCancelResult", kModule).field("cancelled", "bool");
  // A row already present in the destination counts as existing and is left as it is; a run, event
  // or cursor whose session is missing counts as skipped.
  registry.structure("EntityCount", kModule)
      .field("found", "u64")
      .field("imported", "u64")
      .field("existing", "u64")
      .field("skipped", "u64");
  registry.structure("RollbackMetadata", kModule)
      .field("source_database", "text")
      .field("backup_database", "text")
      .field("receipt_path", "text")
      .field("imported_ids", "{[text]}")
      .field_docs(
          " IDs inserted by this invocation, grouped by destination table. Deleting\n"
          " these in reverse dependency order is a manual, auditable rollback.")
      .field("delete_order", "[text]");
  registry.structure("MigrationReceipt", kModule)
      .field("schema_version", "text")
      .field("migration_id", "text")
      .field("source_database", "text")
      .field("source_fingerprint", "text")
      .field("destination_database", "text")
      .field("started_at", "text")
      .field("completed_at", "text")
      .field("already_applied", "bool")
      .field("counts", "{EntityCount}")
      .field("warnings", "[text]")
      .field("integrity_check", "text")
      .field("foreign_key_violations", "u64")
      .field("rollback", "RollbackMetadata");
}

// Built on the first call and then shared by reference until the process ends. The JSON keys are
// in camel case while describe_types lists the same fields in snake case, so a new field has to be
// added in both places.
const json::RecordSpec<MigrationApplyRequest>& apply_request_spec() {
  using R = MigrationApplyRequest;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("MigrationApplyRequest")
                                              .field("confirmationToken", &R::confirmation_token)
                                              .field("confirmationPhrase", &R::confirmation_phrase);
  return spec;
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_types(registry);

  registry.add({.name = "migration_scan", .mode = Mode::async, .result = "[LegacyCandidate]", .error = ErrorKind::text},
               params(shared<MigrationService>("migration")), [](MigrationService& service) {
                 return outermost_only([&] { return service.scan_default_candidates(); });
               });
  registry.add({.name = "migration_prepare", .mode = Mode::async, .result = "MigrationPlan", .error = ErrorKind::text},
               params(shared<MigrationService>("migration"), arg<std::string>("source_path")),
               [](MigrationService& service, const std::string& source_path) {
                 return outermost_only([&] { return service.prepare(source_path); });
               });
  registry.add(
      {.name = "migration_apply", .mode = Mode::async, .result = "MigrationReceipt", .error = ErrorKind::text},
      params(shared<MigrationService>("migration"), arg<MigrationApplyRequest>("request", apply_request_spec())),
      [](MigrationService& service, const MigrationApplyRequest& request) {
        return outermost_only([&] { return service.apply(request); });
      });
  // Synchronous and declared without an error kind, so unlike the other three it calls the service
  // without outermost_only. The object is built by hand and must keep the shape described as
  // MigrationCancelResult.
  registry.add({.name = "migration_cancel", .mode = Mode::sync, .result = "MigrationCancelResult",
                .error = ErrorKind::none},
               params(shared<MigrationService>("migration"), arg<std::string>("confirmation_token")),
               [](MigrationService& service, const std::string& token) {
                 return nlohmann::ordered_json{{"cancelled", service.cancel(token)}};
               });
}

}  // namespace orvex::migration

#include "storage/commands.h"

#include "storage/storage.h"

namespace orvex::storage {

using namespace contract;

void register_commands(CommandRegistry& registry) {
  registry.structure("CoreDiagnostics", "orvex::storage")
      .field("database_path", "text")
      .field("schema_version", "i64")
      .field("integrity_ok", "bool")
      .field("content_store_path", "text")
      .field("journal_head", "i64")
      .field("session_count", "i64")
      .field("run_count", "i64")
      .field("visual_count", "i64")
      .field("migration_complete", "bool");

  registry.add({.name = "core_diagnostics", .mode = Mode::sync, .result = "CoreDiagnostics"},
               params(shared<Storage>("state")),
               [](Storage& storage) { return storage.diagnostics(); });
}

}  // namespace orvex::storage

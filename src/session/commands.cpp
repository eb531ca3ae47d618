/*
 * Enters one record in the registry's catalog as a chain of field names and type words. They are
 * plain strings, so the compiler does not compare them with the C++ struct when either changes.
 */
#include "session/commands.h"

#include "contract/registry.h"
#include "session/runtime_contract.h"

namespace orvex::session {

void register_types(contract::CommandRegistry& registry) {
  using Docs = RuntimeContractViewDocs;
  registry.structure("RuntimeContractView", "orvex::session")
      .docs(std::string(Docs::type))
      .field("runtime_id", "text")
      .field("package", "text")
      .field("installed", "text?")
      .field("expected", "text")
      .field("min_supported", "text")
      .field("release_channel", "text")
      .field("forgeway_compat", "text")
      .field("algorithms", "[text]")
      .field("meets_floor", "bool")
      .field("managed", "bool");
}

}  // namespace orvex::session

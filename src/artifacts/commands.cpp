/*
 * Fills the command table with the shared-visual command and the rendition type descriptions; each
 * call of the command resolves the backend configuration before it opens the URL.
 */
#include "artifacts/commands.h"

#include "artifacts/renditions.h"
#include "artifacts/shared_bundle.h"
#include "config/backend.h"
#include "contract/registry.h"
#include "core/error.h"
#include "visuals/seal_records.h"

namespace orvex::artifacts {

visuals::VisualSealBundle open_shared(const std::string& committed_url) {
  const config::ResolvedBackend backend = config::resolve();
  // Must stay ahead of the return below, which dereferences api_key; without a key the call ends
  // here and no URL is opened.
  if (!backend.api_key) throw Error("Opening a private shared visual requires a signed-in Orvex account");
  return open_shared_url(committed_url, backend.backend_url, *backend.api_key);
}

void register_commands(contract::CommandRegistry& registry) {
  using namespace contract;
  describe_renditions(registry);
  registry.add({.name = "visuals_open_shared", .mode = Mode::async, .result = "VisualSealBundle"},
               params(arg<std::string>("committed_url")), open_shared);
}

}  // namespace orvex::artifacts

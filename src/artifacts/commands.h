// The page commands of the artifacts area: visuals_open_shared, which opens a sealed bundle shared
// through the hosted artifact service, and the type descriptions of the rendition records that
// the visual registry's commands return. The application calls register_commands once while it
// builds the command table.
#pragma once

#include <string>

#include "visuals/seal_records.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::artifacts {

/// Adds visuals_open_shared (asynchronous: it fetches from the hosted service) and describes
/// `VisualRendition` and `VisualAsset`.
void register_commands(contract::CommandRegistry& registry);

/// visuals_open_shared without the page: resolves the backend afresh, refuses a user without an
/// API key with "Opening a private shared visual requires a signed-in Orvex account", then
/// opens the URL (shared_bundle.h).
visuals::VisualSealBundle open_shared(const std::string& committed_url);

}  // namespace orvex::artifacts

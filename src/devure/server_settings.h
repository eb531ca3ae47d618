// The local server's own settings and its model unload, as the page's commands change them:
// read and written through DevureServer, the answer read by exchange.h. Stateless; each call
// blocks its caller for one request.
#pragma once

#include <nlohmann/json.hpp>

#include "devure/exchange.h"
#include "devure/server.h"

namespace orvex::devure {

/// GET /v1/orvex/settings (2 s). Throws "Devure settings are unreachable at {base}".
DevureSettingsExchange settings_snapshot(const DevureServer& server);
/// PUT /v1/orvex/settings with `patch` as the body (10 s). Throws as settings_snapshot.
DevureSettingsExchange settings_update(const DevureServer& server, const nlohmann::json& patch);
/// POST /v1/orvex/model/unload (20 s); a release is followed by a refresh of the published
/// status. Throws "Devure is unreachable at {base}" or "Devure refused to free the model
/// ({status})".
DevureUnloadOutcome unload_model(DevureServer& server);

}  // namespace orvex::devure

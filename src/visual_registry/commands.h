// The page commands of the visual registry: reading, creating, revising, saving, forking,
// archiving, drawing and showing visuals, their sources and renditions, annotations, seals and
// their hosted sharing, and the live-stream polls and rendered observations of the page (the
// optimizer service answers the readiness report, visual_subscription_ready). Every writing
// command publishes the event of its committed write (events.h) before it answers; a failure to
// publish rejects the call although the write stands. The application calls register_commands
// once while it builds the command table.
#pragma once

#include <string>

#include "storage/committed_events.h"
#include "visuals/seal_records.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::visual_registry {

class VisualRegistry;

/// Adds the twenty-two visual commands; they take the shared VisualRegistry and the
/// committed-event broadcast.
void register_commands(contract::CommandRegistry& registry);

/// visuals_share_seal without the page: resolves the backend afresh, refuses a user without an
/// API key with "Share requires a signed-in Orvex account", shares the seal and publishes the
/// event of a share that this call committed.
visuals::VisualUpload share_seal(const VisualRegistry& registry, const storage::CommittedEvents& events,
                                 const std::string& receipt_digest);

}  // namespace orvex::visual_registry

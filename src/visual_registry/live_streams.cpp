/*
 * Defines how live-stream requests are read from JSON and described to the command registry, and
 * supplies two small helpers: one bounds the size of a poll, the other builds the receipt for a
 * subscription.
 */
#include "visual_registry/live_streams.h"

#include <algorithm>

#include "contract/registry.h"
#include "core/error.h"
#include "core/json.h"

namespace orvex::visual_registry {

using nlohmann::json;

const orvex::json::RecordSpec<VisualStreamPollRequest>& visual_stream_poll_request_spec() {
  using R = VisualStreamPollRequest;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const auto spec = orvex::json::RecordSpec<R>("VisualStreamPollRequest")
                               .field("visualId", &R::visual_id)
                               .field("pollUrl", &R::poll_url)
                               .field("after", &R::after)
                               .field("limit", &R::limit);
  return spec;
}

const orvex::json::RecordSpec<VisualReadyRequest>& visual_ready_request_spec() {
  using R = VisualReadyRequest;
  static const auto spec = orvex::json::RecordSpec<R>("VisualReadyRequest")
                               .field("visualId", &R::visual_id)
                               .field("optimizerRunId", &R::optimizer_run_id)
                               .field("templateId", &R::template_id)
                               .field("replayedThrough", &R::replayed_through)
                               .field("subscribedFrom", &R::subscribed_from)
                               .field("templateDigest", &R::template_digest);
  return spec;
}

std::uint16_t clamp_poll_limit(std::uint16_t limit) {
  // A limit of 0 becomes 1, and anything above kMaxPollLimit becomes kMaxPollLimit. An
  // out-of-range request is adjusted, not refused.
  return std::clamp<std::uint16_t>(limit, 1, kMaxPollLimit);
}

json subscription_receipt(const VisualReadyRequest& request) {
  // The templateDigest key is present even without a digest, holding null, so readers see the same
  // set of keys.
  return {{"schemaVersion", "orvex.visual-subscription-receipt.v1"},
          {"visualId", request.visual_id},
          {"optimizerRunId", request.optimizer_run_id},
          {"templateId", request.template_id},
          {"replayedThrough", request.replayed_through},
          {"subscribedFrom", request.subscribed_from},
          {"templateDigest", request.template_digest ? json(*request.template_digest) : json(nullptr)}};
}

// These layouts repeat the fields of the two specs above under their C++ names, where the JSON
// uses camelCase. A field added to one has to be added to the other.
void describe_live_streams(contract::CommandRegistry& registry) {
  constexpr std::string_view kModule = "orvex::visuals::registry";
  registry.structure("VisualStreamPollRequest", kModule)
      .field("visual_id", "text")
      .field("poll_url", "text")
      .field("after", "u32")
      .field("limit", "u16");
  registry.structure("VisualReadyRequest", kModule)
      .field("visual_id", "text")
      .field("optimizer_run_id", "text")
      .field("template_id", "text")
      .field("replayed_through", "u32")
      .field("subscribed_from", "u32")
      .field("template_digest", "text?");
}

}  // namespace orvex::visual_registry

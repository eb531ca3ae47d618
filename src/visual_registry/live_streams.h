// Live visuals: the page replays a visual's live stream through the application and reports
// when it has caught up. A poll fetches one page of rows from a poll URL that the visual's own
// bindings declare (never any other address), with one diagnostic per poll about its outcome,
// and hands the endpoint's JSON reply back unchanged. Readiness is reported with a
// VisualReadyRequest; the optimizer service stores its receipt in the run's summary, which the
// loopback server's optimizer start route requires before it starts paid compute.
//
// Plain functions and records; the registry's poll_stream (visual_registry.h) does the fetch.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "storage/database.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::visual_registry {

/// Rows asked for per poll are held to 1..kMaxPollLimit.
inline constexpr std::uint16_t kMaxPollLimit = 500;
/// The limit of one poll, from connecting until the reply's body is read.
inline constexpr std::chrono::seconds kPollTimeLimit{10};
/// The largest reply body a poll reads; a bigger one fails the poll.
inline constexpr std::uint64_t kMaxPollReplyBytes = 16ull << 20;

/// One page of a declared live stream.
struct VisualStreamPollRequest {
  std::string visual_id;
  /// Must equal one of the visual's declared poll URLs byte for byte.
  std::string poll_url;
  /// The stream sequence after which rows are wanted.
  std::uint32_t after = 0;
  /// The wanted page size, held to 1..500 before use.
  std::uint16_t limit = 0;
};

/// The page's report that it replayed and subscribed to an optimizer run's live visual.
struct VisualReadyRequest {
  std::string visual_id;
  std::string optimizer_run_id;
  std::string template_id;
  std::uint32_t replayed_through = 0;
  std::uint32_t subscribed_from = 0;
  std::optional<std::string> template_digest;
};

/// camelCase keys, every one required (the template digest may be null or left out of an
/// object); also the positional array of exactly 4 and 6 values.
const json::RecordSpec<VisualStreamPollRequest>& visual_stream_poll_request_spec();
const json::RecordSpec<VisualReadyRequest>& visual_ready_request_spec();

/// The limit a poll sends: 0 becomes 1, above 500 becomes 500.
std::uint16_t clamp_poll_limit(std::uint16_t limit);

/// The receipt "orvex.visual-subscription-receipt.v1" built from the request as stated (nothing
/// is looked up).
nlohmann::json subscription_receipt(const VisualReadyRequest& request);

/// Describes VisualStreamPollRequest and VisualReadyRequest for the page.
void describe_live_streams(contract::CommandRegistry& registry);

}  // namespace orvex::visual_registry

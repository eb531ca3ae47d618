// The visual routes of the tool loopback server: the page's latest rendered observation of a
// visual, the review window (resize and snapshot), the visual records, their rendering,
// renditions, seals and templates, and the review loop (authoring brief, screenshot-backed
// reviews, readiness). Each route makes its calls into the shared VisualRegistry and answers a
// JSON object with sorted keys; writes answer their journal event under "event" and, except the
// show route, do not broadcast it.
//
// Review and ready requests of one visual run one after the other: each reads the visual's
// metadata, adds to it and writes it back, so two at once would lose one of them.
//
// register_routes is defined in routes.cpp; the review loop's pieces below (capture receipts,
// the window resize, authoring checks, readiness) in review_routes.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/review_window.h"
#include "ipc/route_table.h"
#include "visual_registry/rendered_observations.h"
#include "visuals/template_contracts.h"
#include "visuals/templates.h"

namespace orvex::visual_registry {

/// The folder of review captures in the data root, where the visuals tool server writes its
/// screenshots and their receipts.
inline constexpr std::string_view kCaptureFolderName = "visual-review-captures";
inline constexpr std::string_view kCaptureReceiptSchema = "orvex.visual-capture-observation.v1";

/// Adds the registry's routes to the table: the review observation and review window routes,
/// the visual family's routes under /v1/visuals and /v1/seals, the trace family
/// (trace_routes.h) and the live rollout routes of the container family (rollout_routes.h).
void register_routes(ipc::RouteTable& routes);

/// The capture receipt beside a review screenshot, as the tool server wrote it.
struct VisualCaptureObservationReceipt {
  std::string schema_version;
  std::string visual_id;
  std::int64_t revision = 0;
  std::string screenshot_path;
  std::string capture_time;
  std::optional<RenderedVisualObservation> observations;
};

/// Object (unknown keys ignored, "observations" optional) or positional array of six values.
const orvex::json::RecordSpec<VisualCaptureObservationReceipt>& capture_receipt_spec();

/// "shot.png" -> "shot.observations.json"; a name without extension gets ".observations.json".
std::filesystem::path receipt_path(const std::filesystem::path& screenshot);

/// The receipt beside `screenshot`, which must lie inside `capture_folder` (a receipt is never
/// read from anywhere else). Throws "visual review screenshot_path must be inside the review
/// capture folder", "visual review requires capture observations beside {path}", "visual capture
/// observation receipt is invalid" or "visual capture observation receipt does not match
/// screenshot".
VisualCaptureObservationReceipt capture_observation_receipt(const std::string& screenshot,
                                                            const std::filesystem::path& capture_folder);

/// Resizes the window "main" to the input's "width" x "height" (logical units, within 320x400
/// and 2400x1800, or exactly the size that the last resize reported as previous, so that a
/// window larger than the review bounds can be restored) and answers {"previous", "current",
/// "scaleFactor", "windowLabel", "processId"}.
nlohmann::json resize_review_window(contract::ReviewWindow& window, const nlohmann::json& input);

/// The review checks a template requires, in their fixed order.
std::vector<std::string> required_authoring_checks(const visuals::TemplateMeta& meta);

/// Checks one rendered observation carried by a review against the template's readiness
/// contract. Throws the first readiness refusal.
void validate_readiness_observation(const visuals::TemplateObservationContract& contract, std::string_view visual_id,
                                    std::int64_t revision, std::string_view bindings_digest,
                                    const RenderedVisualObservation& observation);

}  // namespace orvex::visual_registry

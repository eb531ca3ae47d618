// The rollout inspector of a stored trace: the visual of template "trace.rollout_inspector.v1"
// through which the page shows a trace. It holds no copy of the trace; its one binding slot names
// the trace's rollout-inspector projection by the trace digest. Here are the rules of that visual
// (whether a trace may be inspected, the visual's stable id, its create request, how an existing
// visual is recognised as a trace's inspector) and ensure_trace_inspector, which finds or
// creates it. The loopback trace routes are the callers.
//
// The pure functions are thread-safe; ensure_trace_inspector blocks on the data store and the
// registry and takes no lock (two callers racing for one trace end with the same visual).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/data_store.h"
#include "storage/committed_events.h"
#include "visual_registry/visual_registry.h"
#include "visuals/visual_requests.h"

namespace orvex::visual_registry::presentation {

inline constexpr std::string_view kInspectorTemplate = "trace.rollout_inspector.v1";
inline constexpr std::string_view kProjectionSchema = "orvex.trace-projection.rollout-inspector.v1";
inline constexpr std::string_view kInspectorIdPrefix = "vis_trace_";

/// Whether a trace can be shown, and if not, why. Only Inspect can.
enum class TraceInspectability { Inspect, Quarantined, ArchiveIncomplete, Unsupported };

/// "Inspect", "Quarantined", "Archive incomplete" or "Unsupported".
std::string_view inspectability_label(TraceInspectability inspectability);

/// Reads the trace's metadata (ignoring case in its texts): Quarantined when "quarantined" is
/// true, "trusted" is false or "validationStatus" is "quarantined" or "invalid"; else
/// ArchiveIncomplete when "selfContained" is false; else Unsupported when "compatibilityLevel"
/// is "opaque" or "invalid"; else Inspect. Members of another JSON type count for nothing.
TraceInspectability trace_inspectability(const data::TraceRecord& trace);

/// "vis_trace_" and up to 64 characters of the digest without its "sha256:" prefixes, only
/// those a visual id allows; when none is left, up to 64 characters of the trace id with every
/// other character made "_". Always a valid visual id.
std::string trace_inspector_visual_id(const data::TraceRecord& trace);

/// The create request of the trace's inspector: its id, the trace's title and id, the one
/// "projection" slot of kind "trace_v5" on the digest, and metadata naming the trace.
visuals::VisualCreateRequest trace_inspector_create_request(const data::TraceRecord& trace);

/// The digest an inspector visual is bound to: the "source" text of its first slot that is a
/// "projection" slot of kind "trace_v5"; nothing for another template or without such a slot.
std::optional<std::string> trace_digest_binding(const visuals::VisualRecord& visual);

/// The inspector visual of the trace named by `trace_ref` (an id or a digest), created on first
/// use. Refuses a trace that cannot be inspected with "trace `{id}` cannot be inspected:
/// {label}". An existing visual is found among the 500 newest inspector visuals by its metadata's
/// "traceDigest" or its binding; otherwise the visual is created (its "visual.created" event
/// sent on `events`), and when that fails because another caller made it first, the visual of
/// that id is returned if it is bound to the same digest.
visuals::VisualRecord ensure_trace_inspector(const data::DataStore& data, const VisualRegistry& registry,
                                             const storage::CommittedEvents& events, std::string_view trace_ref);

}  // namespace orvex::visual_registry::presentation

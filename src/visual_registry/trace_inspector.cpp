/*
 * Decides whether a stored trace may be inspected and finds or creates the one visual that shows
 * it. ensure_trace_inspector drives the rest: it loads the trace, checks its metadata, searches
 * the listed inspectors and only then builds a create request. The visual's id is derived from the
 * trace, so callers racing for one trace ask for the same id, and the loser can read the winner's
 * visual. The trace digest ties a visual to its trace: it is written to both the binding slot and
 * the metadata, and either one is enough for the search.
 */
#include "visual_registry/trace_inspector.h"

#include "core/error.h"
#include "core/json_members.h"
#include "core/text.h"
#include "visual_registry/events.h"
#include "visual_registry/visual_store.h"
#include "visuals/bindings.h"

namespace orvex::visual_registry::presentation {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxIdChars = 64;
constexpr std::int64_t kSearchLimit = 500;

// True only when the member is present, a boolean and equal to `value`. Asking for false is
// therefore not the same as "not true": a trace without "trusted" is not quarantined for it.
bool is_bool(const json& metadata, std::string_view key, bool value) {
  const json* member = orvex::json::member(metadata, key);
  return member != nullptr && member->is_boolean() && member->get<bool>() == value;
}

// Only the metadata's text is lowered, so `values` must be given in lower case: "Invalid" in the
// metadata matches "invalid" here.
bool text_is(const json& metadata, std::string_view key, std::initializer_list<std::string_view> values) {
  const std::optional<std::string> text = orvex::json::text_member(metadata, key);
  if (!text) return false;
  const std::string lower = ascii_lower(*text);
  for (std::string_view value : values) {
    if (lower == value) return true;
  }
  return false;
}

}  // namespace

std::string_view inspectability_label(TraceInspectability inspectability) {
  switch (inspectability) {
    case TraceInspectability::Inspect:
      return "Inspect";
    case TraceInspectability::Quarantined:
      return "Quarantined";
    case TraceInspectability::ArchiveIncomplete:
      return "Archive incomplete";
    case TraceInspectability::Unsupported:
      return "Unsupported";
  }
  // Reached only by a value outside the four enumerators; it keeps the function from ending
  // without a result.
  return "Unsupported";
}

// The order of the checks is the order of precedence: a trace that is both quarantined and not
// self-contained is reported as Quarantined.
TraceInspectability trace_inspectability(const data::TraceRecord& trace) {
  const json& m = trace.metadata;
  if (is_bool(m, "quarantined", true) || is_bool(m, "trusted", false) ||
      text_is(m, "validationStatus", {"quarantined", "invalid"})) {
    return TraceInspectability::Quarantined;
  }
  if (is_bool(m, "selfContained", false)) return TraceInspectability::ArchiveIncomplete;
  if (text_is(m, "compatibilityLevel", {"opaque", "invalid"})) return TraceInspectability::Unsupported;
  return TraceInspectability::Inspect;
}

std::string trace_inspector_visual_id(const data::TraceRecord& trace) {
  std::string_view digest = trace.digest;
  while (digest.starts_with("sha256:")) digest.remove_prefix(7);
  std::string kept;
  for (char c : digest) {
    // The limit counts kept characters, not those read, so dropped characters take no room. A
    // digest of 64 hexadecimal digits fits whole: "sha256:" and "ab12" would give
    // "vis_trace_ab12".
    if (kept.size() == kMaxIdChars) break;
    if (is_visual_id_char(static_cast<unsigned char>(c))) kept.push_back(c);
  }
  if (kept.empty()) {
    const std::string_view id = take_scalars(trace.id, kMaxIdChars);
    // Walks whole UTF-8 units rather than bytes, so a character of several bytes becomes a single
    // "_": the id "aé" gives "vis_trace_a_".
    for (std::size_t pos = 0; pos < id.size();) {
      const Utf8Unit unit = decode_utf8(id, pos);
      kept.push_back(unit.length == 1 && is_visual_id_char(unit.scalar) ? static_cast<char>(unit.scalar) : '_');
      pos += unit.length;
    }
  }
  return std::string(kInspectorIdPrefix) + kept;
}

// Pure construction. ensure_trace_inspector relies on the id being set here, as it dereferences it
// after a failed create.
visuals::VisualCreateRequest trace_inspector_create_request(const data::TraceRecord& trace) {
  visuals::VisualCreateRequest request;
  request.template_id = std::string(kInspectorTemplate);
  request.title = trace.title;
  request.id = trace_inspector_visual_id(trace);
  request.trace_id = trace.id;
  // trace_digest_binding reads this slot back by the same slot and kind texts; changing them in
  // one place alone would stop existing inspectors from being recognised.
  request.bindings = json{{"schemaVersion", std::string(visuals::kBindingsSchema)},
                          {"slots", json::array({{{"slot", "projection"},
                                                  {"kind", "trace_v5"},
                                                  {"source", trace.digest},
                                                  {"schema", std::string(kProjectionSchema)}}})}};
  // "traceDigest" is the other key ensure_trace_inspector searches by.
  request.metadata = json{{"traceRecordId", trace.id},
                          {"traceDigest", trace.digest},
                          {"projectionSchema", std::string(kProjectionSchema)}};
  return request;
}

std::optional<std::string> trace_digest_binding(const visuals::VisualRecord& visual) {
  if (visual.template_id != kInspectorTemplate) return std::nullopt;
  const json* slots = orvex::json::member(visual.bindings, "slots");
  if (slots == nullptr || !slots->is_array()) return std::nullopt;
  for (const json& slot : *slots) {
    if (orvex::json::text_member(slot, "slot") == std::optional<std::string>("projection") &&
        orvex::json::text_member(slot, "kind") == std::optional<std::string>("trace_v5")) {
      // The first matching slot decides: when its "source" is missing or not text the answer is
      // nothing, and later slots are not tried.
      return orvex::json::text_member(slot, "source");
    }
  }
  return std::nullopt;
}

visuals::VisualRecord ensure_trace_inspector(const data::DataStore& data, const VisualRegistry& registry,
                                             const storage::CommittedEvents& events, std::string_view trace_ref) {
  const data::TraceRecord trace = data.get_trace(trace_ref);
  const TraceInspectability inspectability = trace_inspectability(trace);
  // Refused before the search, so a trace quarantined after its inspector was made is no longer
  // opened through the existing visual either.
  if (inspectability != TraceInspectability::Inspect) {
    throw Error("trace `" + trace.id + "` cannot be inspected: " + std::string(inspectability_label(inspectability)));
  }

  visuals::VisualQuery query;
  query.template_id = std::string(kInspectorTemplate);
  query.limit = kSearchLimit;
  for (visuals::VisualRecord& visual : registry.list(query)) {
    if (orvex::json::text_member(visual.metadata, "traceDigest") == std::optional<std::string>(trace.digest) ||
        trace_digest_binding(visual) == std::optional<std::string>(trace.digest)) {
      // `visual` is a reference into the list, so without the move the record would be copied.
      return std::move(visual);
    }
  }

  const visuals::VisualCreateRequest request = trace_inspector_create_request(trace);
  try {
    VisualChange created = registry.create(request);
    broadcast_visual_event(events, created.event);
    return std::move(created.visual);
  } catch (const Error&) {
    // Another caller may have made it first (or it is archived, and so not listed).
    std::optional<visuals::VisualRecord> existing;
    try {
      existing = registry.get(*request.id);
    } catch (const Error&) {
    }
    // The id alone does not prove a match, since characters were dropped or replaced to form it;
    // the binding must name this trace's digest.
    if (existing && trace_digest_binding(*existing) == std::optional<std::string>(trace.digest)) return *existing;
    // The inner handler has finished by now, so this rethrows the error of the create, not that of
    // the lookup.
    throw;
  }
}

}  // namespace orvex::visual_registry::presentation

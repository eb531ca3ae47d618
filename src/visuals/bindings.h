// The visual-bindings envelope: the one stored form of a visual's bindings (which evidence feeds
// which named slot of its template), {"schemaVersion": "orvex.visual-bindings.v1", "slots": [...]}.
// canonicalize_bindings accepts the envelope and two older shapes (a slot-keyed map of binding
// descriptors, and a plain property bag), upgrades the older shapes and validates the result;
// the visual registry runs it on every create and on every update that carries bindings, and
// the start-up backfill on every stored value. declared_poll_urls lists the poll URLs that the
// live-stream slots declare, the only URLs the page's stream poll will fetch.
//
// All functions are pure and thread-safe; the argument is never changed. Failures throw
// orvex::Error with a plain message (no code); callers pass the text on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::visuals {

/// The schema id of the envelope.
inline constexpr std::string_view kBindingsSchema = "orvex.visual-bindings.v1";

/// Which input shape canonicalize_bindings met.
enum class BindingsShape {
  Canonical,        ///< "canonical": already an envelope, or an empty object
  UpgradedSlotMap,  ///< "upgraded_slot_map": a slot-keyed map of descriptors
  UpgradedPropBag,  ///< "upgraded_prop_bag": a property bag, made into inline slots
};

/// "canonical", "upgraded_slot_map" or "upgraded_prop_bag".
std::string_view bindings_shape_text(BindingsShape shape);

struct CanonicalBindings {
  /// The canonical envelope.
  nlohmann::json envelope;
  /// The top-level keys of an upgraded older object, in ascending key order; empty for
  /// Canonical.
  std::vector<std::string> upgraded_slots;
  BindingsShape shape = BindingsShape::Canonical;
};

/// The envelope of `bindings`, upgrading an older shape. An envelope is kept whole (extra
/// top-level members included) once its slots validate; {} gives the empty envelope; any other
/// object is a slot map when at least one member holds a descriptor (or a non-empty array of
/// them), else a property bag whose members become inline slots. Throws with the first
/// refusal: "visual bindings must be a JSON object", "unsupported visual bindings schemaVersion
/// {found}; this build writes orvex.visual-bindings.v1", "canonical visual bindings require a
/// slots array", "Forbidden live-eval slot "{key}"; bind slot "stream"", "visual binding slot
/// {quoted key} mixes descriptors and inline data; send orvex.visual-bindings.v1 bindings with
/// an explicit slots array", or a message of validate_slots.
CanonicalBindings canonicalize_bindings(const nlohmann::json& bindings);

/// Checks slot objects in order, stopping at the first bad one: "visual binding slots must be
/// objects", "visual binding slot requires a slot name", the forbidden live-eval slot message,
/// "unsupported visual binding kind: {kind}", "inline visual binding requires data", "{kind}
/// visual binding requires source", or the refusal of a guessed live stream source.
void validate_slots(const nlohmann::json& slots);

/// {"schemaVersion": "orvex.visual-bindings.v1", "slots": slots}. Validates nothing.
nlohmann::json canonical_envelope(std::vector<nlohmann::json> slots);

/// True for an object whose "kind" is one of the eight binding kinds and that has a member
/// "slot", "source", "data" or "poll_url" (any type).
bool is_binding_descriptor(const nlohmann::json& value);

/// The "poll_url" texts of the "live_sse" slots of the canonicalized bindings, in slot order
/// and unchanged (duplicates kept); empty when the bindings cannot be canonicalized.
std::vector<std::string> declared_poll_urls(const nlohmann::json& bindings);

}  // namespace orvex::visuals

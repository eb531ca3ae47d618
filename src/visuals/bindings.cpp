/*
 * Recognizes which of three shapes a bindings object has, turns the older two into a list of
 * slots, and checks the slots before wrapping them in the envelope. canonicalize_bindings is the
 * entry point; it picks one of the two upgrade helpers, and upgraded slots pass the same
 * validate_slots as slots that arrived in an envelope. declared_poll_urls builds on it, so it
 * reads older shapes as well. Refusals are thrown as Error, which declared_poll_urls alone turns
 * into an empty result.
 */
#include "visuals/bindings.h"

#include <array>

#include "core/error.h"
#include "core/json.h"
#include "visuals/live_eval_policy.h"

namespace orvex::visuals {
namespace {

using nlohmann::json;

// This list also decides how older objects are classed, through is_binding_descriptor: adding a
// kind can turn what used to be a property bag into a slot map.
constexpr std::array<std::string_view, 8> kKinds = {"inline",    "run_ref",  "fixture",       "trace_v5",
                                                    "live_sse",  "local_cas", "optimizer_run", "query_snapshot"};

bool is_binding_kind(std::string_view kind) {
  for (std::string_view known : kKinds) {
    if (known == kind) return true;
  }
  return false;
}

// "live" and "jobs" belong to the live-evaluation machinery; authors bind "stream".
void refuse_reserved_slot(const std::string& slot) {
  if (slot == "live" || slot == "jobs") throw Error("Forbidden live-eval slot \"" + slot + "\"; bind slot \"stream\"");
}

// A member value that counts as one descriptor entry of a slot map.
bool holds_descriptors(const json& value) {
  if (is_binding_descriptor(value)) return true;
  // An empty array names no descriptor, so {"rows": []} stays a property bag and becomes an inline
  // slot whose data is [].
  if (!value.is_array() || value.empty()) return false;
  for (const json& item : value) {
    if (!is_binding_descriptor(item)) return false;
  }
  return true;
}

// Runs once some member is known to hold descriptors, and then demands it of all. For example,
// {"a": {"kind": "fixture", "source": "x"}, "title": "T"} is refused at "title", because plain
// data beside descriptors is ambiguous.
std::vector<json> upgrade_slot_map(const json& object, std::vector<std::string>& upgraded) {
  std::vector<json> slots;
  for (const auto& [key, value] : object.items()) {
    refuse_reserved_slot(key);
    upgraded.push_back(key);
    if (!holds_descriptors(value)) {
      throw Error("visual binding slot " + orvex::json::quote(key) +
                  " mixes descriptors and inline data; send orvex.visual-bindings.v1 bindings with an explicit slots "
                  "array");
    }
    // The map key wins over a "slot" member in the descriptor. An array of two descriptors under
    // "a" gives two slots named "a", while upgraded lists "a" once.
    auto add = [&, &key = key](const json& descriptor) {
      json slot = descriptor;
      slot["slot"] = key;
      slots.push_back(std::move(slot));
    };
    if (value.is_array()) {
      for (const json& item : value) add(item);
    } else {
      add(value);
    }
  }
  return slots;
}

// Each value is wrapped whole, whatever its type: {"title": "T"} gives one slot {"slot": "title",
// "kind": "inline", "data": "T"}.
std::vector<json> upgrade_prop_bag(const json& object, std::vector<std::string>& upgraded) {
  std::vector<json> slots;
  for (const auto& [key, value] : object.items()) {
    refuse_reserved_slot(key);
    upgraded.push_back(key);
    slots.push_back(json{{"slot", key}, {"kind", "inline"}, {"data", value}});
  }
  return slots;
}

}  // namespace

std::string_view bindings_shape_text(BindingsShape shape) {
  switch (shape) {
    case BindingsShape::Canonical:
      return "canonical";
    case BindingsShape::UpgradedSlotMap:
      return "upgraded_slot_map";
    case BindingsShape::UpgradedPropBag:
      return "upgraded_prop_bag";
  }
  return "canonical";
}

CanonicalBindings canonicalize_bindings(const json& bindings) {
  if (!bindings.is_object()) throw Error("visual bindings must be a JSON object");
  // The mere presence of schemaVersion rules out the older shapes, so an unknown version is
  // refused rather than upgraded as a property named schemaVersion.
  if (auto schema = bindings.find("schemaVersion"); schema != bindings.end()) {
    if (!schema->is_string() || schema->get_ref<const std::string&>() != kBindingsSchema) {
      throw Error("unsupported visual bindings schemaVersion " + orvex::json::dump_compact(*schema) +
                  "; this build writes orvex.visual-bindings.v1");
    }
    auto slots = bindings.find("slots");
    if (slots == bindings.end() || !slots->is_array()) throw Error("canonical visual bindings require a slots array");
    validate_slots(*slots);
    return CanonicalBindings{bindings, {}, BindingsShape::Canonical};
  }
  // Has to come before the classification below, which would class an empty object as an upgraded
  // property bag and make the backfill rewrite it.
  if (bindings.empty()) return CanonicalBindings{canonical_envelope({}), {}, BindingsShape::Canonical};

  bool slot_map = false;
  for (const auto& [key, value] : bindings.items()) {
    if (holds_descriptors(value)) slot_map = true;
  }
  CanonicalBindings out;
  std::vector<json> slots;
  if (slot_map) {
    slots = upgrade_slot_map(bindings, out.upgraded_slots);
    out.shape = BindingsShape::UpgradedSlotMap;
  } else {
    slots = upgrade_prop_bag(bindings, out.upgraded_slots);
    out.shape = BindingsShape::UpgradedPropBag;
  }
  // Being a descriptor is a weaker test than being a valid slot: {"a": {"kind": "run_ref", "data":
  // 1}} is classed as a slot map but refused here for its missing source.
  validate_slots(json(slots));
  out.envelope = canonical_envelope(std::move(slots));
  return out;
}

void validate_slots(const json& slots) {
  for (const json& slot : slots) {
    if (!slot.is_object()) throw Error("visual binding slots must be objects");
    auto name = slot.find("slot");
    if (name == slot.end() || !name->is_string()) throw Error("visual binding slot requires a slot name");
    refuse_reserved_slot(name->get_ref<const std::string&>());
    auto kind_member = slot.find("kind");
    // A missing or non-string kind becomes the empty string, which is no known kind and so fails
    // the next check.
    std::string kind = kind_member != slot.end() && kind_member->is_string() ? kind_member->get<std::string>() : "";
    if (!is_binding_kind(kind)) throw Error("unsupported visual binding kind: " + kind);
    if (kind == "inline") {
      // Only presence counts, so a null data member is accepted.
      if (!slot.contains("data")) throw Error("inline visual binding requires data");
      continue;
    }
    auto source = slot.find("source");
    if (source == slot.end() || !source->is_string()) throw Error(kind + " visual binding requires source");
    if (kind == "live_sse") assert_declared_stream_source(source->get_ref<const std::string&>());
  }
}

json canonical_envelope(std::vector<json> slots) {
  return json{{"schemaVersion", std::string(kBindingsSchema)}, {"slots", json(std::move(slots))}};
}

bool is_binding_descriptor(const json& value) {
  if (!value.is_object() || value.empty()) return false;
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string() || !is_binding_kind(kind->get_ref<const std::string&>())) return false;
  return value.contains("slot") || value.contains("source") || value.contains("data") || value.contains("poll_url");
}

std::vector<std::string> declared_poll_urls(const json& bindings) {
  std::vector<std::string> urls;
  CanonicalBindings canonical;
  try {
    canonical = canonicalize_bindings(bindings);
  } catch (const Error&) {
    // One refused slot therefore empties the whole list, even if other slots declare valid poll
    // URLs.
    return urls;
  }
  auto slots = canonical.envelope.find("slots");
  if (slots == canonical.envelope.end() || !slots->is_array()) return urls;
  for (const json& slot : *slots) {
    if (!slot.is_object()) continue;
    auto kind = slot.find("kind");
    auto poll = slot.find("poll_url");
    // Only the slot's own members are looked at; a poll_url nested in the data of an inline slot
    // is not collected.
    if (kind != slot.end() && *kind == "live_sse" && poll != slot.end() && poll->is_string()) {
      urls.push_back(poll->get<std::string>());
    }
  }
  return urls;
}

}  // namespace orvex::visuals

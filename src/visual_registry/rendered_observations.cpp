/*
 * Accepts the page's reports of what it rendered and hands back the latest one for a visual. A
 * report is checked before the lock is taken, then replaces the earlier one under its visual id; a
 * lookup copies it out under the same lock. The record's layout is stated three times, for
 * reading, for writing and for the page's description, and the three must change together.
 */
#include "visual_registry/rendered_observations.h"

#include <map>
#include <mutex>

#include "contract/registry.h"
#include "core/error.h"
#include "core/text.h"
#include "core/json_record_writer.h"

namespace orvex::visual_registry {
namespace {

// std::less<> lets a lookup use a string_view without building a string.
struct Store {
  std::mutex mutex;
  std::map<std::string, RenderedVisualObservation, std::less<>> latest;
};

// Built on the first call, which C++ guarantees happens once even when threads race for it.
Store& store() {
  static Store instance;
  return instance;
}

// One body serves both JSON types. The ordered one keeps this order, starting with
// "schemaVersion"; the plain one sorts its keys and starts with "bindingsDigest".
template <class J>
void write(J& j, const RenderedVisualObservation& o) {
  j = J::object();
  j["schemaVersion"] = o.schema_version;
  j["visualId"] = o.visual_id;
  j["renderedRevision"] = o.rendered_revision;
  j["bindingsDigest"] = o.bindings_digest;
  j["transportState"] = o.transport_state;
  j["rolloutCount"] = o.rollout_count;
  j["renderedFrameCount"] = o.rendered_frame_count;
  j["semanticEventCount"] = o.semantic_event_count;
  j["terminal"] = o.terminal;
  json::put_or_null(j, "error", o.error);
  j["observedAt"] = o.observed_at;
}

}  // namespace

const json::RecordSpec<RenderedVisualObservation>& rendered_visual_observation_spec() {
  using R = RenderedVisualObservation;
  // The order of the fields is also the order of the positional array, so moving one changes what
  // such a report means.
  static const auto spec = json::RecordSpec<R>("RenderedVisualObservation")
                               .field("schemaVersion", &R::schema_version)
                               .field("visualId", &R::visual_id)
                               .field("renderedRevision", &R::rendered_revision)
                               .field("bindingsDigest", &R::bindings_digest)
                               .field("transportState", &R::transport_state)
                               .field("rolloutCount", &R::rollout_count)
                               .field("renderedFrameCount", &R::rendered_frame_count)
                               .field("semanticEventCount", &R::semantic_event_count)
                               .field("terminal", &R::terminal)
                               .field("error", &R::error)
                               .field("observedAt", &R::observed_at);
  return spec;
}

void to_json(nlohmann::ordered_json& j, const RenderedVisualObservation& observation) { write(j, observation); }
void to_json(nlohmann::json& j, const RenderedVisualObservation& observation) { write(j, observation); }

void record_rendered_observation(RenderedVisualObservation observation) {
  if (observation.schema_version != kRenderedObservationSchema) {
    throw Error("unsupported rendered visual observation schema");
  }
  // Revisions start at 1, so the default 0 is refused.
  if (is_blank(observation.visual_id) || observation.rendered_revision < 1) {
    throw Error("rendered visual observation requires visual identity and revision");
  }
  if (is_blank(observation.bindings_digest) || is_blank(observation.transport_state)) {
    throw Error("rendered visual observation requires bindings and transport authority");
  }
  Store& s = store();
  const std::lock_guard lock(s.mutex);
  // Copied out first, because the report and its strings are moved into the map.
  std::string key = observation.visual_id;
  // The last to arrive wins and revisions are not compared: a report for revision 4 replaces one
  // for 5.
  s.latest.insert_or_assign(std::move(key), std::move(observation));
}

RenderedVisualObservation rendered_observation(std::string_view visual_id) {
  Store& s = store();
  const std::lock_guard lock(s.mutex);
  const auto found = s.latest.find(visual_id);
  if (found == s.latest.end()) {
    throw Error("no rendered observation is available for visual " + std::string(visual_id));
  }
  // The copy is made before the lock is released, so a concurrent report cannot change it halfway.
  return found->second;
}

void describe_rendered_observation(contract::CommandRegistry& registry) {
  // The four counters reach the page as opaque integers.
  registry.structure("RenderedVisualObservation", "orvex::ipc::review")
      .field("schema_version", "text")
      .field("visual_id", "text")
      .field("rendered_revision", "int")
      .field("bindings_digest", "text")
      .field("transport_state", "text")
      .field("rollout_count", "uint")
      .field("rendered_frame_count", "uint")
      .field("semantic_event_count", "uint")
      .field("terminal", "bool")
      .field("error", "text?")
      .field("observed_at", "text");
}

}  // namespace orvex::visual_registry

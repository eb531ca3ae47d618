// Whose voice an event on the page is: the agent's (the provider of the conversation) or the
// desktop application's own. Every AppEvent reaches the page as the payload of "runtime:event",
// wrapped together with its origin as {"origin", "payload"}; the event forwarder and the session
// persistence wrapper both apply the rule below. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/app_event.h"

namespace orvex::session {

/// The page event that carries every AppEvent.
inline constexpr std::string_view kRuntimeEvent = "runtime:event";

enum class EventOrigin { Provider, Desktop };

/// "provider" or "desktop".
std::string_view origin_text(EventOrigin origin);

/// Desktop for kinds that begin with "approval.", "session." or "run." and for exactly
/// "message.created", "session/unhealthy" and "app-server/stderr"; provider for every other
/// kind, the empty kind included. Byte-exact comparisons.
EventOrigin origin_for_boundary_kind(std::string_view kind);

/// The origin of an event: by its kind when its source is codex, desktop for every other source.
EventOrigin origin_of(const storage::AppEvent& event);

/// An event with its origin, written {"origin": word, "payload": value} in that key order.
template <class T>
struct OriginTagged {
  EventOrigin origin;
  T payload;
};

template <class T>
void to_json(nlohmann::ordered_json& j, const OriginTagged<T>& tagged) {
  j = nlohmann::ordered_json::object();
  j["origin"] = std::string(origin_text(tagged.origin));
  nlohmann::ordered_json payload;
  to_json(payload, tagged.payload);
  j["payload"] = std::move(payload);
}

/// The compact text sent with "runtime:event" for `event`, its origin by origin_of.
std::string runtime_event_text(const storage::AppEvent& event);
/// The same with a given origin.
std::string runtime_event_text(EventOrigin origin, const storage::AppEvent& event);

}  // namespace orvex::session

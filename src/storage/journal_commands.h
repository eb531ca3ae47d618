// The page's four journal readers: core_events_after, core_session_events_after,
// core_session_events_before and core_session_events_tail. Each decodes its arguments from the
// call's JSON object in order (the first bad one rejects the call before the database is
// touched), clamps the page size and answers a JSON array of AppEvent objects, ascending.
// The command table registers each with one line.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/journal.h"

namespace orvex::storage {

/// The largest page a command returns.
inline constexpr std::int64_t kMaxEventPage = 2000;

/// The page size of a command: `default_limit` when absent, else clamped to 1..kMaxEventPage.
std::int64_t event_page_limit(std::optional<std::int64_t> limit, std::int64_t default_limit);

/// The events as a JSON array of AppEvent objects (keys in declaration order).
nlohmann::ordered_json events_json(const std::vector<AppEvent>& events);

/// {"afterSequence": integer, "limit"?: integer|null}; default limit 500.
nlohmann::ordered_json core_events_after(const EventJournal& journal, const nlohmann::json& args);
/// {"sessionId": text, "afterSequence": integer, "limit"?: integer|null}; default limit 500.
nlohmann::ordered_json core_session_events_after(const EventJournal& journal, const nlohmann::json& args);
/// {"sessionId": text, "beforeSequence": integer, "limit"?: integer|null}; default limit 1000.
nlohmann::ordered_json core_session_events_before(const EventJournal& journal, const nlohmann::json& args);
/// {"sessionId": text, "limit"?: integer|null}; default limit 250.
nlohmann::ordered_json core_session_events_tail(const EventJournal& journal, const nlohmann::json& args);

}  // namespace orvex::storage

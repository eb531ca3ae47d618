// AppEvent is the one event record of the application: every change a service makes is
// journaled as an AppEvent inside the transaction that makes it, read back by sequence, pushed
// to the page after commit and embedded in mutation results. EventSource says which side
// produced an event. This file holds the record, its JSON forms and its row form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "storage/sqlite.h"

namespace orvex::storage {

/// The schema identifier every journaled event carries.
inline constexpr std::string_view kAppEventSchema = "orvex.desktop-app-event.v1";

/// The producing side of an event, in declaration order.
enum class EventSource { Local, Remote, Vantel, Codex, System, Mlx, Visual, Report };

/// The lower-case word of a source ("local", "remote", ...): the JSON form and the stored form.
std::string_view event_source_text(EventSource source);

/// The source of a stored row: the exact word of any source but "local" gives that source;
/// every other text, "local" included, gives Local. Never fails.
EventSource parse_event_source(std::string_view word);

/// The strict JSON reader of a source: exactly one of the eight words (or the enum-map form
/// {"word": null}); anything else fails with the unknown-variant message listing the words.
const json::EnumSpec<EventSource>& event_source_spec();

void to_json(nlohmann::json& j, EventSource source);
void to_json(nlohmann::ordered_json& j, EventSource source);
void from_json(const nlohmann::json& j, EventSource& source);

struct AppEvent {
  std::string schema_version = std::string(kAppEventSchema);
  std::int64_t sequence = 0;  ///< position in the whole journal (0: never journaled)
  std::string event_id;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> session_sequence;  ///< 1, 2, 3 ... within the session
  std::optional<std::string> run_id;
  EventSource source = EventSource::Local;
  std::string kind;
  nlohmann::json payload;
  std::optional<std::int64_t> remote_sequence;  ///< the producer's own number of a mirrored event
  std::optional<std::string> command_id;
  std::string created_at;  ///< RFC 3339

  bool operator==(const AppEvent&) const = default;
};

/// camelCase keys in declaration order; absent optional fields are left out, never null.
void to_json(nlohmann::ordered_json& j, const AppEvent& event);
/// The same as a value tree (keys come out sorted when printed).
void to_json(nlohmann::json& j, const AppEvent& event);
/// Strict reading, named "struct AppEvent" in messages: an object (unknown keys ignored,
/// optional keys may be missing or null) or an array of exactly twelve elements in field order.
void from_json(const nlohmann::json& j, AppEvent& event);
const json::RecordSpec<AppEvent>& app_event_spec();

/// The columns every journal reader selects, in the order map_event_row reads them.
inline constexpr std::string_view kEventColumns =
    "sequence,event_id,session_id,session_sequence,run_id,source,kind,payload_json,remote_sequence,command_id,"
    "created_at";

/// Turns a row of kEventColumns into an event. A payload text that is not JSON reads as null;
/// a column holding a value of the wrong type fails the read with the database's type error.
AppEvent map_event_row(const Statement& row);

/// The stored form of a payload: compact JSON with every object's keys in ascending byte order.
std::string payload_text(const nlohmann::json& payload);

}  // namespace orvex::storage

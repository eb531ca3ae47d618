/*
 * Converts an AppEvent to and from JSON and builds one from a database row. One template writes
 * both JSON flavours, so they carry the same keys, and reading goes through a record spec that
 * names the same twelve fields. Source words come from a table when written or read from a row,
 * but from a separate enum spec when read from JSON, so a new source has to be entered in both.
 */
#include "storage/app_event.h"

#include <array>

#include "core/json.h"
#include "storage/columns.h"

namespace orvex::storage {
namespace {

// A word's index is the numeric value of its EventSource, and casts go both ways, so the order
// here must follow the enum.
constexpr std::array<std::string_view, 8> kSourceWords = {"local", "remote", "vantel", "codex",
                                                          "system", "mlx", "visual", "report"};

template <class J>
void write_event(J& j, const AppEvent& e) {
  // Starts from an empty object, dropping whatever `j` held. Optional fields without a value leave
  // their key out instead of writing null.
  j = J::object();
  j["schemaVersion"] = e.schema_version;
  j["sequence"] = e.sequence;
  j["eventId"] = e.event_id;
  if (e.session_id) j["sessionId"] = *e.session_id;
  if (e.session_sequence) j["sessionSequence"] = *e.session_sequence;
  if (e.run_id) j["runId"] = *e.run_id;
  j["source"] = std::string(event_source_text(e.source));
  j["kind"] = e.kind;
  j["payload"] = e.payload;
  if (e.remote_sequence) j["remoteSequence"] = *e.remote_sequence;
  if (e.command_id) j["commandId"] = *e.command_id;
  j["createdAt"] = e.created_at;
}

}  // namespace

// A value beyond the table makes at() throw std::out_of_range.
std::string_view event_source_text(EventSource source) { return kSourceWords.at(static_cast<size_t>(source)); }

// Matching is exact and does not fail: "mlx" is found at index 5, while "MLX" or an empty word
// gives Local.
EventSource parse_event_source(std::string_view word) {
  // "local" is the fallback, so it is not matched on its own.
  for (size_t i = 1; i < kSourceWords.size(); ++i) {
    if (kSourceWords[i] == word) return static_cast<EventSource>(i);
  }
  return EventSource::Local;
}

const json::EnumSpec<EventSource>& event_source_spec() {
  using S = EventSource;
  // Built on first use and shared afterwards; the language makes this initialisation thread-safe.
  static const json::EnumSpec<S> spec("EventSource", {{"local", S::Local},
                                                      {"remote", S::Remote},
                                                      {"vantel", S::Vantel},
                                                      {"codex", S::Codex},
                                                      {"system", S::System},
                                                      {"mlx", S::Mlx},
                                                      {"visual", S::Visual},
                                                      {"report", S::Report}});
  return spec;
}

void to_json(nlohmann::json& j, EventSource source) { j = std::string(event_source_text(source)); }
void to_json(nlohmann::ordered_json& j, EventSource source) { j = std::string(event_source_text(source)); }
void from_json(const nlohmann::json& j, EventSource& source) { source = event_source_spec().read(j); }

void to_json(nlohmann::ordered_json& j, const AppEvent& event) { write_event(j, event); }
void to_json(nlohmann::json& j, const AppEvent& event) { write_event(j, event); }

const json::RecordSpec<AppEvent>& app_event_spec() {
  using E = AppEvent;
  static const json::RecordSpec<E> spec = json::RecordSpec<E>("AppEvent")
                                              .field("schemaVersion", &E::schema_version)
                                              .field("sequence", &E::sequence)
                                              .field("eventId", &E::event_id)
                                              .field("sessionId", &E::session_id)
                                              .field("sessionSequence", &E::session_sequence)
                                              .field("runId", &E::run_id)
                                              .field("source", &E::source, event_source_spec())
                                              .field("kind", &E::kind)
                                              .field("payload", &E::payload)
                                              .field("remoteSequence", &E::remote_sequence)
                                              .field("commandId", &E::command_id)
                                              .field("createdAt", &E::created_at);
  return spec;
}

void from_json(const nlohmann::json& j, AppEvent& event) { event = app_event_spec().read(j); }

// Columns are read by position, so a query must select these eleven in exactly this order. The
// schema version is not among them and keeps the value a new AppEvent starts with.
AppEvent map_event_row(const Statement& row) {
  AppEvent e;
  e.sequence = strict_column<std::int64_t>(row, 0);
  e.event_id = strict_column<std::string>(row, 1);
  e.session_id = strict_column<std::optional<std::string>>(row, 2);
  e.session_sequence = strict_column<std::optional<std::int64_t>>(row, 3);
  e.run_id = strict_column<std::optional<std::string>>(row, 4);
  e.source = parse_event_source(strict_column<std::string>(row, 5));
  e.kind = strict_column<std::string>(row, 6);
  // Text that yields no JSON value becomes a null payload, so one bad payload does not stop the
  // row from being mapped.
  e.payload = json::try_parse_value(strict_column<std::string>(row, 7)).value_or(nullptr);
  e.remote_sequence = strict_column<std::optional<std::int64_t>>(row, 8);
  e.command_id = strict_column<std::optional<std::string>>(row, 9);
  e.created_at = strict_column<std::string>(row, 10);
  return e;
}

std::string payload_text(const nlohmann::json& payload) { return json::dump_compact(payload); }

}  // namespace orvex::storage

#include "storage/journal_commands.h"

#include <algorithm>
#include <string>

#include "core/json_reader.h"

namespace orvex::storage {
namespace {

using Limit = std::optional<std::int64_t>;

template <class V>
V arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  return json::read_argument<V>(args, command, key);
}

}  // namespace

std::int64_t event_page_limit(std::optional<std::int64_t> limit, std::int64_t default_limit) {
  if (!limit) return default_limit;
  return std::clamp<std::int64_t>(*limit, 1, kMaxEventPage);
}

nlohmann::ordered_json events_json(const std::vector<AppEvent>& events) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& event : events) out.push_back(event);
  return out;
}

nlohmann::ordered_json core_events_after(const EventJournal& journal, const nlohmann::json& args) {
  constexpr std::string_view kCommand = "core_events_after";
  auto after = arg<std::int64_t>(args, kCommand, "afterSequence");
  auto limit = arg<Limit>(args, kCommand, "limit");
  return events_json(journal.events_after(after, event_page_limit(limit, 500)));
}

nlohmann::ordered_json core_session_events_after(const EventJournal& journal, const nlohmann::json& args) {
  constexpr std::string_view kCommand = "core_session_events_after";
  auto session_id = arg<std::string>(args, kCommand, "sessionId");
  auto after = arg<std::int64_t>(args, kCommand, "afterSequence");
  auto limit = arg<Limit>(args, kCommand, "limit");
  return events_json(journal.session_events_after(session_id, after, event_page_limit(limit, 500)));
}

nlohmann::ordered_json core_session_events_before(const EventJournal& journal, const nlohmann::json& args) {
  constexpr std::string_view kCommand = "core_session_events_before";
  auto session_id = arg<std::string>(args, kCommand, "sessionId");
  auto before = arg<std::int64_t>(args, kCommand, "beforeSequence");
  auto limit = arg<Limit>(args, kCommand, "limit");
  return events_json(journal.session_events_before(session_id, before, event_page_limit(limit, 1000)));
}

nlohmann::ordered_json core_session_events_tail(const EventJournal& journal, const nlohmann::json& args) {
  constexpr std::string_view kCommand = "core_session_events_tail";
  auto session_id = arg<std::string>(args, kCommand, "sessionId");
  auto limit = arg<Limit>(args, kCommand, "limit");
  return events_json(journal.session_events_tail(session_id, event_page_limit(limit, 250)));
}

}  // namespace orvex::storage

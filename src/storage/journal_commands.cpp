/*
 * Forwards the page's journal queries to EventJournal after passing the requested size through
 * event_page_limit, so the readers here ask for at least 1 and at most 2000 events.
 */
#include "storage/journal_commands.h"

#include <algorithm>

namespace orvex::storage {

std::int64_t event_page_limit(std::optional<std::int64_t> limit, std::int64_t default_limit) {
  // The default skips the clamp, so callers must pass one within 1..kMaxEventPage.
  if (!limit) return default_limit;
  // The template argument makes the literal 1 a 64-bit value, since std::clamp needs a single
  // type. A request for 0 or -5 reads 1 event, 5000 reads 2000 and 300 stays 300.
  return std::clamp<std::int64_t>(*limit, 1, kMaxEventPage);
}

std::vector<AppEvent> events_after_page(const EventJournal& journal, std::int64_t after,
                                        std::optional<std::int64_t> limit) {
  return journal.events_after(after, event_page_limit(limit, 500));
}

std::vector<AppEvent> session_events_after_page(const EventJournal& journal, const std::string& session_id,
                                                std::int64_t after, std::optional<std::int64_t> limit) {
  return journal.session_events_after(session_id, after, event_page_limit(limit, 500));
}

std::vector<AppEvent> session_events_before_page(const EventJournal& journal, const std::string& session_id,
                                                 std::int64_t before, std::optional<std::int64_t> limit) {
  return journal.session_events_before(session_id, before, event_page_limit(limit, 1000));
}

std::vector<AppEvent> session_events_tail_page(const EventJournal& journal, const std::string& session_id,
                                               std::optional<std::int64_t> limit) {
  return journal.session_events_tail(session_id, event_page_limit(limit, 250));
}

}  // namespace orvex::storage

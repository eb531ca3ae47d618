// The operations behind the page's four journal readers (core_events_after,
// core_session_events_after, core_session_events_before and core_session_events_tail). Each
// takes the decoded arguments, turns the page size the page asked for into the one it reads and
// returns the events in ascending order. The command table registers them in commands.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/journal.h"

namespace orvex::storage {

/// The largest page a command returns.
inline constexpr std::int64_t kMaxEventPage = 2000;

/// The page size of a command: `default_limit` when absent, else clamped to 1..kMaxEventPage.
std::int64_t event_page_limit(std::optional<std::int64_t> limit, std::int64_t default_limit);

/// Events with sequence > `after`; 500 when `limit` is absent.
std::vector<AppEvent> events_after_page(const EventJournal& journal, std::int64_t after,
                                        std::optional<std::int64_t> limit);
/// A session's events with session sequence > `after`; 500 when `limit` is absent.
std::vector<AppEvent> session_events_after_page(const EventJournal& journal, const std::string& session_id,
                                                std::int64_t after, std::optional<std::int64_t> limit);
/// A session's latest events with session sequence < `before`; 1000 when `limit` is absent.
std::vector<AppEvent> session_events_before_page(const EventJournal& journal, const std::string& session_id,
                                                 std::int64_t before, std::optional<std::int64_t> limit);
/// A session's latest events; 250 when `limit` is absent.
std::vector<AppEvent> session_events_tail_page(const EventJournal& journal, const std::string& session_id,
                                               std::optional<std::int64_t> limit);

}  // namespace orvex::storage

/*
 * Numbers a terminal's events and keeps the newest of them under one mutex. Trimming never turns
 * the counter back, so sequences stay unique.
 */
#include "terminal/scrollback.h"

namespace orvex::terminal {

TerminalEvent Scrollback::record(TerminalEvent event, std::size_t byte_count) {
  std::lock_guard lock(mutex_);
  event.sequence = ++last_sequence_;
  entries_.push_back(Entry{byte_count, event});
  total_ += byte_count;
  // With a budget of 10, entries of 6 and 5 bytes total 11, so the 6 goes; a lone entry of 20
  // stays.
  while ((total_ > budget_ || entries_.size() > max_events_) && entries_.size() > 1) {
    total_ -= entries_.front().bytes;
    entries_.pop_front();
  }
  return event;
}

std::vector<TerminalEvent> Scrollback::after(std::uint64_t after) const {
  std::lock_guard lock(mutex_);
  std::vector<TerminalEvent> events;
  for (const Entry& entry : entries_) {
    if (entry.event.sequence > after) events.push_back(entry.event);
  }
  return events;
}

std::size_t Scrollback::bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace orvex::terminal

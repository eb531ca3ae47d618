/*
 * Turns pages of source-numbered events into envelopes numbered for the run and appends them to
 * the store. ingest_event_page checks the page's shape, reads the run's own cursor and lets
 * remap_page_events validate and renumber the whole page before anything is appended, so a bad
 * event rejects its page. Two counters run side by side: the source cursor held by the caller,
 * which proves continuity, and the run's `cursor_seq`, from which local numbers are made.
 * WorkerOwnedAppender can take the store's place and adjusts copies of the envelopes on their way
 * through.
 */
#include "optimizers/runs/ingest.h"

#include <limits>

#include "core/error.h"
#include "optimizers/runs/fold.h"
#include "optimizers/runs/normalize.h"

namespace orvex::optimizers {

namespace {

// Stays at the maximum instead of wrapping to 0, so a page starting at 0 cannot pass as the
// continuation of a cursor at the maximum.
std::uint64_t plus_one(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

// The source number of a page event: "sequence_number", else "sequenceNumber", as a
// non-negative JSON integer.
std::uint64_t source_number(const nlohmann::json& event) {
  const nlohmann::json* value = nullptr;
  if (event.is_object()) {
    auto it = event.find("sequence_number");
    // The second spelling is tried only when the first key is absent: a null "sequence_number"
    // beside a valid "sequenceNumber" still throws.
    if (it == event.end()) it = event.find("sequenceNumber");
    if (it != event.end()) value = &*it;
  }
  if (value && value->is_number_unsigned()) return value->get<std::uint64_t>();
  // JSON values built from signed integers are not held as unsigned, so a non-negative one is
  // accepted here. -1, 5.0 and "5" all fall through to the throw.
  if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  throw Error("optimizer event omitted sequence_number");
}

std::string number_list(const std::vector<std::uint64_t>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(numbers[i]);
  }
  return out + "]";
}

}  // namespace

std::pair<std::vector<OptimizerEventEnvelope>, std::uint64_t> remap_page_events(const std::vector<nlohmann::json>& events,
                                                                                std::string_view run_id,
                                                                                std::string_view algorithm_id,
                                                                                std::uint64_t base, std::uint64_t after) {
  // The calls to front() and back() below need at least one number.
  if (events.empty()) return {{}, after};
  std::vector<std::uint64_t> numbers;
  numbers.reserve(events.size());
  for (const auto& event : events) numbers.push_back(source_number(event));
  // With `after` 7, the numbers 8, 9, 10 pass; 8, 10 has a gap and 7, 8 repeats an event, and both
  // are refused.
  bool contiguous = numbers.front() == plus_one(after);
  for (std::size_t i = 1; contiguous && i < numbers.size(); ++i) contiguous = numbers[i] == plus_one(numbers[i - 1]);
  if (!contiguous) {
    throw Error("optimizer event endpoint returned a sequence gap after " + std::to_string(after) + ": " +
                number_list(numbers));
  }
  std::vector<OptimizerEventEnvelope> envelopes = normalize_events(events, run_id, algorithm_id);
  // Envelopes are matched to `numbers` by position below, so a dropped event would give the later
  // ones a wrong source number.
  if (envelopes.size() < events.size()) {
    throw Error("optimizer event page dropped " + std::to_string(events.size() - envelopes.size()) +
                " events during normalize");
  }
  for (std::size_t j = 0; j < envelopes.size(); ++j) {
    OptimizerEventEnvelope& e = envelopes[j];
    const std::string event_id = e.event_id.value_or("");
    if (e.optimizer_run_id != run_id) {
      throw Error("optimizer event " + event_id + " belongs to " + e.optimizer_run_id + ", not " + std::string(run_id));
    }
    if (e.algorithm_id != algorithm_id) {
      throw Error("optimizer event " + event_id + " has algorithm_id " + e.algorithm_id + ", expected " +
                  std::string(algorithm_id));
    }
    // Local numbers are held at the top of the range here; the store refuses those past 2^63-1.
    const std::uint64_t step = static_cast<std::uint64_t>(j) + 1;
    // Compared by subtraction because `base + step` could wrap. A base of 40 gives 41, 42 and so
    // on; a base one below the maximum gives the maximum for the first event and holds it for the
    // second.
    e.sequence_number = base > std::numeric_limits<std::uint64_t>::max() - step ? std::numeric_limits<std::uint64_t>::max()
                                                                                : base + step;
    // A raw value that is not an object has no place for the source number and stays as it is.
    if (e.raw.is_object()) e.raw["sourceSequenceNumber"] = numbers[j];
  }
  return {std::move(envelopes), numbers.back()};
}

std::size_t ingest_event_page(EventAppender& service, const std::string& run_id, const nlohmann::json& page,
                              std::string_view algorithm_id, std::uint64_t& cursor) {
  auto run_member = page.is_object() ? page.find("run_id") : page.end();
  // The object test comes first, so that the iterator is compared and dereferenced only for a real
  // object.
  if (!page.is_object() || run_member == page.end() || !run_member->is_string() || *run_member != run_id) {
    throw Error("optimizer event page run_id did not match " + run_id);
  }
  auto events_member = page.find("events");
  if (events_member == page.end() || !events_member->is_array()) throw Error("optimizer event page omitted events");
  if (events_member->empty()) return 0;
  std::vector<nlohmann::json> events(events_member->begin(), events_member->end());
  OptimizerRunRecord run = service.get(run_id);
  // The run's cursor is the base for local numbers, while `cursor` is what the source numbers must
  // continue; swapping them would break both checks and numbering.
  auto [envelopes, last] = remap_page_events(events, run_id, algorithm_id, run.cursor_seq, cursor);
  if (!envelopes.empty()) service.append_events(run_id, envelopes);
  cursor = last;
  return events.size();
}

OptimizerRunRecord WorkerOwnedAppender::append_events(const std::string& run_id,
                                                     const std::vector<OptimizerEventEnvelope>& events) {
  // The events arrive const, so the completion change is made on a copy and the caller's envelopes
  // keep their content.
  std::vector<OptimizerEventEnvelope> marked = events;
  for (OptimizerEventEnvelope& event : marked) leave_completion_to_worker(event);
  return store_.append_events(run_id, marked);
}

}  // namespace orvex::optimizers

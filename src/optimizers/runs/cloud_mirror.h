// The local mirror of a run on the cloud optimizer API: how the service's run JSON becomes or
// updates the local record, and how far its events have been read ("cloudEventSeq" in the run's
// summary). OptimizerService::reconcile_cloud (cloud_mirror.cpp) does the reading and writing.
// A cloud run spends the user's money: every budget its configuration declares must be one
// positive number (cloud_config_budget), and the approval card and the recorded grant list each.
// Pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "approvals/approval_kind.h"
#include "optimizers/runs/models.h"
#include "optimizers/runs/normalize.h"

namespace orvex::optimizers {

class OptimizerService;

/// The record of a mirror: a new one built from the run JSON when `stored` is empty (source
/// "cloud", summary {"cloud": true}, times, project and error from the JSON), else `stored` with
/// the mirror's status, algorithm, source "cloud" and, when the mirror has one, its objective
/// (an error saying the service had lost the run is dropped). A mirror stored from its create's
/// answer and not read since (source "cloud", no "cloudEventSeq") also takes the times, project
/// and error the JSON gives. A run whose status has ended ("completed", "failed", "cancelled",
/// "interrupted") gets a finish time: "terminal_at", else `now`.
/// Either way pause and resume are off (the cloud optimizer API takes no pause, so the mirror
/// never offers one) and cancel is on (it takes a cancel for every run).
OptimizerRunRecord mirror_record(const std::optional<OptimizerRunRecord>& stored, const CloudRunMirror& mirror,
                                 const nlohmann::json& run_json, const std::string& now);

/// One budget figure a cloud run's configuration declares: the key as written, with the path of
/// tables and array elements that leads to it ("run.budget.max_usd", "budget[0].max_usd",
/// "\"max_usd \""), and the one bound it sets.
struct DeclaredBudget {
  std::string key;
  std::optional<std::uint64_t> max_cost_usd_micros;
  std::optional<std::uint64_t> max_rollouts;

  bool operator==(const DeclaredBudget&) const = default;
};

/// Every budget a cloud run's configuration declares, and the cap they set together: in each
/// bound the largest figure declared (the most the configuration lets the run spend).
struct CloudBudget {
  approvals::PaidComputeCap cap;
  std::vector<DeclaredBudget> declared;

  /// [{"key", "maxCostUsdMicros" or "maxRollouts"}, ...] in the order declared: what the approval
  /// card shows and the grant records.
  nlohmann::json declared_json() const;
};

/// The budgets of a cloud run's configuration (`cloudConfig`: "config_toml" read as TOML, else
/// "config_json", else the object), at any depth of tables and arrays. A key names a budget when,
/// compared without case and without anything but letters and digits, it is one of max_usd,
/// max_cost_usd, cost_ceiling_usd (US dollars) or max_rollouts, max_total_rollouts (so "MAX_USD",
/// "maxUsd" and "max_usd " all do). Each must hold one positive finite number (rollouts: a whole
/// one); anything else is refused naming the key, since the service could read it as a budget
/// the user never saw: "cloud optimizer budget `{key}` must be one positive finite number of US
/// dollars (it is {value})", "... one positive whole number of rollouts (it is {value})". Also
/// throws "cloud create requires config_toml or config_json" and "cloud optimizer configuration
/// is not valid TOML: {reason}".
CloudBudget cloud_config_budget(const nlohmann::json& cloud_config);

/// Sets summary "cloudEventSeq" (a summary that is not an object is replaced by one).
void persist_cloud_event_seq(OptimizerRunRecord& run, std::uint64_t seq);

/// The remembered event position of a mirror: its summary's unsigned "cloudEventSeq", if any.
std::optional<std::uint64_t> cloud_event_seq(const OptimizerRunRecord& run);

/// The highest position of a run's event log (2^63-1): a position there can no longer grow.
inline constexpr std::uint64_t kTopEventPosition = 9223372036854775807ULL;
/// The service's numbers a run's event log follows lie below this (2^62): an event numbered
/// higher is placed after the log's position, so that however the service goes on numbering,
/// the log keeps room (2^62 positions at least) for every later event.
inline constexpr std::uint64_t kFollowedNumbers = 4611686018427387904ULL;
/// The events the mirror asks for at once.
inline constexpr std::size_t kCloudEventPage = 2000;

/// A page of cloud events as the mirror takes it in. An event's number is read from the first of
/// "seq", "_seq", "sequence_number" and "sequenceNumber" it carries.
struct CloudPage {
  /// Where the mirror reads on (the after_seq of its next page): from `after` below
  /// kTopEventPosition, the greatest event number below it (`after` when none is), so that a
  /// service numbering on below the top after a number at or past it is still read; the events at
  /// or past the top are then asked for again and known by their ids. A full page
  /// (`page_limit` events) may hide more after it, and from `after` at or past the top only the
  /// service's numbers can move on: then the position is the page's greatest number (never
  /// less than `after` past the top), whatever its size.
  std::uint64_t position = 0;
  /// The events that normalize, ascending by number (equal numbers in page order).
  std::vector<OptimizerEventEnvelope> events;
  /// Numbers that are not whole numbers from 0 to 2^64-1 (as JSON text): their events are skipped.
  std::vector<std::string> unreadable;
  /// The events of no known shape, by number ("unnumbered" when they carry none): skipped.
  std::vector<std::string> unrecognized;
};
CloudPage read_cloud_page(const std::vector<nlohmann::json>& page, std::string_view run_id,
                          std::string_view algorithm_id, std::uint64_t after,
                          std::size_t page_limit = kCloudEventPage);

/// Where a page's events go in a run's event log that stands at `cursor`. An event whose id the
/// run already holds (`stored`), or that came earlier in the page, is left out. The others keep
/// their own number while it lies after the log's position and below kFollowedNumbers; else they
/// take the next position, their own number kept in their raw part as "sourceSequenceNumber".
struct CloudPlacement {
  std::vector<OptimizerEventEnvelope> placed;
  /// The own numbers (as text) of the placed events that stood at or past the top.
  std::vector<std::string> past_top;
  /// The ids of the events left without a position: the log stands at the top.
  std::vector<std::string> no_position;
};
CloudPlacement place_cloud_events(const std::vector<OptimizerEventEnvelope>& events, std::uint64_t cursor,
                                  const std::function<bool(const std::string&)>& stored);

/// Refuses a cloud run id that breaks the run-id rule (validate_optimizer_run_id), which names a
/// mirror's folders and URLs: the message naming it ("cloud optimizer run \"a%20b\" was skipped:
/// its id is not a valid optimizer run id ..."), also reported as the diagnostic
/// "cloud_run_id_invalid". Nothing for an id that passes.
std::optional<std::string> refuse_cloud_run_id(const OptimizerService& service, const std::string& id);

/// Whether a cloud run is one the service answered 404 "run_not_found" for: its error says so
/// (code "run_not_found") until the service knows it again. Such a run is cancelled here alone.
bool is_lost_cloud_run(const OptimizerRunRecord& run);

}  // namespace orvex::optimizers

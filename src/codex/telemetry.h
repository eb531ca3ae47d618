// Turn telemetry: every agent turn is measured while it runs (when its first output arrived, how
// long the output streamed, the latest token usage the agent reported) and, when it ends, turned
// into one usage record priced from the price table, or, on the hosted cloud, from the costs the
// credential proxy metered for the turn.
//
// One TurnPerformanceTracker per conversation lives in the manager's PerformanceTrackers map from
// the turn's start to its end. The turn start creates it (make_turn_tracker); the event pump runs
// track_performance_event for every notification, which finalizes the tracker at the turn's end;
// the pump also finalizes it when the agent's output ends in the middle of a turn.
//
// Thread safety: the functions lock the trackers map only for their own lookup and update, and
// price, drain receipts and write the record after letting go of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/locked_map.h"
#include "session/persistence.h"
#include "usage/usage_record.h"

namespace orvex::codex {

/// The token counts one turn used, as the agent reported them. Exists only with an output count.
struct TurnUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> cached_input_tokens;
  std::optional<std::int64_t> cache_write_tokens;
  std::optional<std::int64_t> reasoning_tokens;
  std::optional<std::int64_t> output_tokens;

  bool operator==(const TurnUsage&) const = default;
};

/// The figures of the running turn of one conversation. Times are milliseconds since the epoch.
struct TurnPerformanceTracker {
  std::optional<std::int64_t> first_output_at_ms;  ///< the first output delta
  std::optional<std::int64_t> last_output_at_ms;   ///< the latest output delta
  std::optional<TurnUsage> usage;                  ///< the latest usage reported
  std::string provider;                            ///< the record's provider, "custom" when none
  std::string model;                               ///< the model of the live attachment
  std::string turn_id;     ///< "pending-{32 hex}" until the agent names the turn, then its id
  std::string request_id;  ///< 32 hex digits; the credential proxy files the turn's receipts under it
  std::int64_t started_at_ms = 0;  ///< when turn/start was built, reset when the agent answers it
  std::int64_t streaming_ms = 0;   ///< the sum of the 1..2000 ms gaps between output deltas
};

/// The trackers by session id, at most one per conversation.
using PerformanceTrackers = LockedMap<TurnPerformanceTracker>;

/// What telemetry needs of the credential proxy's receipt store: the costs of the responses it
/// metered for one turn of a conversation. The application passes the proxy's own store.
class TurnReceipts {
 public:
  virtual ~TurnReceipts() = default;
  /// Removes the settled receipts filed under the conversation and the turn key (the tracker's
  /// request id) and returns each one's billed cost in US dollars, none for a receipt that
  /// carries no cost, in the order they settled. Never fails.
  virtual std::vector<std::optional<double>> drain_for_turn(const std::string& session_id,
                                                            const std::string& request_id) = 0;
};

/// A fresh tracker for a turn about to start at `now_ms`: a provisional turn id, a new request
/// id, no output and no usage yet.
TurnPerformanceTracker make_turn_tracker(std::string provider, std::string model, std::int64_t now_ms);

/// True for a streamed piece of the answer: the method (ASCII-lowercased) contains
/// "agentmessage/delta", "agent_message/delta", "outputtext/delta" or "output_text/delta", and
/// params["delta"] is a non-empty string.
bool is_output_delta(std::string_view method, const nlohmann::json& params);

/// The usage in `params`: the first of "/lastUsage", "/lastTokenUsage", "/tokenUsage/last",
/// "/tokenUsage/lastUsage", "/tokenUsage/lastTokenUsage", "/turn/lastUsage",
/// "/turn/lastTokenUsage", "/turn/tokenUsage/last", "/turn/tokenUsage/lastUsage", "/turn/usage"
/// and "/usage" that holds a usable output count, read with each count's spellings (snake and
/// camel case, OpenAI's prompt and completion names). None when no place has one.
std::optional<TurnUsage> extract_turn_usage(const nlohmann::json& params);

/// Where a finished turn's figures go.
struct TelemetrySinks {
  PerformanceTrackers& trackers;
  const session::SessionPersistence& core;
  TurnReceipts* receipts;  ///< null: no receipts are drained
};

/// Updates the conversation's tracker with one notification (method as the pump normalized it)
/// received at `now_ms`: output timing for deltas, the usage for methods that mention "usage"
/// and for turn ends. A turn end ("turn/completed", "turn/failed", "turn/interrupted") then
/// finalizes the tracker with the outcome "completed", "failed" or "interrupted"; a tracker that
/// still carries its provisional id takes the turn id the end names ("/turn/id", "turnId",
/// "turn_id"). Nothing happens without a tracker. Never fails.
void track_performance_event(const TelemetrySinks& sinks, const std::string& session_id, std::string_view method,
                             const nlohmann::json& params, std::int64_t now_ms);

/// The usage record of a finished turn: timing, rates, tokens and cost. `receipt_costs` are the
/// billed costs of the turn's metered responses (hosted cloud only; empty elsewhere).
usage::UsageRecord turn_usage_record(const TurnPerformanceTracker& tracker, const std::string& session_id,
                                     const std::string& outcome, std::int64_t completed_at_ms,
                                     const std::vector<std::optional<double>>& receipt_costs);

/// Removes the conversation's tracker and writes its usage record with `outcome`, completed at
/// `completed_at_ms` (now when none). On the hosted cloud the turn's receipts are drained first.
/// A failed write is reported on standard error ("usage record could not be persisted: ...");
/// without a runtime nothing is written. Nothing happens without a tracker. Never fails.
void finalize_performance_tracker(const TelemetrySinks& sinks, const std::string& session_id,
                                  const std::string& outcome, std::optional<std::int64_t> completed_at_ms = {});

}  // namespace orvex::codex

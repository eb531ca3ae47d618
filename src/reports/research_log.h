// A report's research log: numbered, append-only entries written by people and the agent.
// ResearchLogAppend is what a caller sends to add one (page and loopback); ResearchLogEntry is
// the stored entry as the registry returns and lists it and as sealing freezes it. A correction
// is a new entry naming the one it supersedes. Plain values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

/// The accepted entry kinds, compared exactly.
inline constexpr std::array<std::string_view, 13> kResearchLogKinds = {
    "idea",           "hypothesis",      "observation", "result",     "anomaly", "interpretation", "decision",
    "claim_decision", "protocol_change", "limitation",  "correction", "rerun",   "run_event"};

struct ResearchLogAppend {
  /// Absent means the recorded time.
  std::optional<std::string> occurred_at;
  /// Absent means "user".
  std::optional<std::string> author;
  /// "human" or "agent"; absent means "human".
  std::optional<std::string> actor_kind;
  std::string entry_kind;
  std::string title;
  /// Must hold a character that is not white space.
  std::string body;
  std::optional<std::vector<std::string>> tags;
  /// Any JSON, stored unchanged; absent means an empty array.
  std::optional<nlohmann::json> links;
  std::optional<std::string> claim_effect;
  /// An earlier entry of the same report that this one corrects.
  std::optional<std::string> supersedes_entry_id;
};

struct ResearchLogEntry {
  /// "log_" and 32 hex digits.
  std::string entry_id;
  std::optional<std::string> report_id;
  /// 1 for a report's first entry, then one more than the highest so far.
  std::int64_t sequence = 1;
  std::string occurred_at;
  std::string recorded_at;
  std::string author;
  std::string actor_kind;
  std::string entry_kind;
  std::string title;
  std::string body;
  std::vector<std::string> tags;
  nlohmann::json links = nlohmann::json::array();
  std::optional<std::string> claim_effect;
  std::optional<std::string> supersedes_entry_id;
  /// Never set by an append.
  std::optional<std::string> source_digest;
};

/// True for the thirteen entry kinds.
bool is_research_log_kind(std::string_view kind);

/// The checks an append passes before any storage work, in this order: "unsupported research
/// log entry kind", "research log entry requires a body", "research log actorKind must be human
/// or agent". Throws Error with the first that fails.
void check_log_append(const ResearchLogAppend& append);

/// The entry an append stores as number `sequence` of `report_id`, recorded at `recorded_at`:
/// a new "log_" id and the defaults filled in (occurred time, author, actor kind, tags, links).
ResearchLogEntry log_entry_from_append(std::string report_id, std::int64_t sequence, std::string recorded_at,
                                       ResearchLogAppend append);

/// camelCase keys in declaration order (ordered_json) or sorted (json); reportId, claimEffect,
/// supersedesEntryId and sourceDigest are left out while absent.
void to_json(nlohmann::ordered_json& j, const ResearchLogEntry& entry);
void to_json(nlohmann::json& j, const ResearchLogEntry& entry);

/// Object (unknown keys ignored; entryKind, title and body required, checked in that order) or
/// array of exactly ten elements.
const json::RecordSpec<ResearchLogAppend>& research_log_append_spec();
void from_json(const nlohmann::json& j, ResearchLogAppend& append);

/// Describes `ResearchLogAppend` and `ResearchLogEntry` for the page.
void describe_research_log(contract::CommandRegistry& registry);

}  // namespace orvex::reports

// Proposer transcripts and traces of a GEPA recipe run. Each generation's proposer workspace
// (proposer_workspaces/generation_N) leaves its final structured response and the raw message
// stream of its agent session; append_proposer_transcripts turns them into one bounded
// transcript event and one sealed trace event per generation, asking the store for each id
// first, so repeated calls add only what is new. project_trace_v5_items is the pure projection
// of a message stream into trace items. Keys are taken out of the proposer's files before
// anything is cut to its bound, so no part of one survives at a cut. Stateless; a run's
// appenders run one after another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::optimizers {
class OptimizerService;
}

namespace orvex::optimizers::recipes {

inline constexpr std::size_t kTraceTextChars = 20000;
inline constexpr std::size_t kMaxProposals = 8;

/// {"text", "truncated"} (and "total_chars" when cut) for a string; {"text": null,
/// "truncated": false} for anything else, a missing value included.
nlohmann::json truncated_text(const nlohmann::json* value, std::size_t max_chars);
/// The first `max_items` entries of an array, each through truncated_text; else [].
nlohmann::json string_list(const nlohmann::json* value, std::size_t max_items, std::size_t max_chars);

/// The generation number of a "generation_{N}" folder name: N as an unsigned 64-bit decimal
/// (a leading "+" allowed), else 0.
std::uint64_t generation_number(std::string_view folder_name);

/// Appends the transcript and trace events of every generation not stored yet, in one batch.
void append_proposer_transcripts(OptimizerService& service, const std::string& run_id,
                                 const std::string& run_directory);

/// A string as it is, anything else as pretty JSON; past 20,000 characters cut, with a marker
/// naming the full length.
std::string bounded_trace_text(const nlohmann::json& value);
/// The completed items of an agent session's message stream (one JSON message per line) as
/// trace items in line order. Never fails.
std::vector<nlohmann::json> project_trace_v5_items(std::string_view text);

}  // namespace orvex::optimizers::recipes

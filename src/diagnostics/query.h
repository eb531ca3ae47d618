// The filter of every reader of stored diagnostics (the query command, explanations, bundles and
// the loopback routes). The page and the tool servers send it as one free-form JSON object with
// snake_case keys; parse turns that into a DiagnosticQuery, strict and bounded, so that neither
// the journal search nor the log index ever sees an unknown key, an unbounded list or window, or
// an unchecked identifier. Every refusal is an Error whose message names the offending key.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/event.h"

namespace orvex::diagnostics {

/// Bounds of a query.
inline constexpr std::size_t kQueryMaxListValues = 32;
inline constexpr std::size_t kQueryMaxIdBytes = 200;
inline constexpr std::chrono::seconds kQueryMaxSince{604800};  // 7 days
inline constexpr std::chrono::seconds kQueryDefaultSince{3600};
inline constexpr std::size_t kQueryMaxLimit = 500;
inline constexpr std::size_t kQueryDefaultLimit = 100;

/// A parsed query. An empty list places no condition; a non-empty one matches any of its values;
/// all conditions hold together.
struct DiagnosticQuery {
  /// Identity ids to match exactly (visual_revision is never set).
  Correlation correlation;
  /// Only diagnostics with a smaller journal sequence (the next older page).
  std::optional<std::int64_t> cursor;
  std::vector<std::string> components;  ///< ascending, without repeats
  std::vector<Severity> severities;     ///< without repeats, in the order first given
  std::vector<std::string> codes;
  std::vector<std::string> events;
  /// Only diagnostics created within this span before now.
  std::chrono::seconds since = kQueryDefaultSince;
  /// Only diagnostics created more than this span before now; always shorter than `since`.
  std::optional<std::chrono::seconds> until;
  std::size_t limit = kQueryDefaultLimit;  ///< 1 to 500

  bool operator==(const DiagnosticQuery&) const = default;
};

namespace query {

/// Reads a query object. null gives the default query. Throws Error with the first refusal,
/// for example "diagnostic query must be an object", "diagnostic query rejects unknown field
/// `{key}`", "unknown diagnostic component `{name}`", "diagnostic query `limit` exceeds the
/// maximum of 500" (see query.cpp for every text).
DiagnosticQuery parse(const nlohmann::json& request);

/// A duration in whole seconds: a non-negative JSON integer, or a text such as "90", "20m",
/// "2h" or "7d" (units s/sec/secs, m/min/mins, h/hr/hrs, d/day/days; letter case ignored;
/// surrounding white space trimmed; nothing between the number and its unit). A product beyond
/// the 64-bit range counts as the largest value. Throws Error with a message that names no key.
std::uint64_t parse_duration(const nlohmann::json& value);

}  // namespace query
}  // namespace orvex::diagnostics

// The two checks that keep a sealed bundle self-contained and free of secrets: scan_forbidden
// refuses a data document carrying credential-like or storage-locator keys or values, and
// refuse_network_html refuses a page holding any means of reaching the network. Sealing runs
// both; opening a shared bundle runs the page check on what it fetched. Neither writes
// anything. Pure functions; thread-safe.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::artifacts {

/// Walks `value` depth-first from `path` ("$" for a root), members in ascending key order.
/// Throws orvex::Error "seal policy forbids {path}.{key}" for the first key whose normalized
/// form (ASCII lower case, "-" read as "_") contains a forbidden word, or "seal policy forbids
/// storage or credential locator at {path}" for the first string holding a storage locator or
/// a cloud key name.
void scan_forbidden(const nlohmann::json& value, std::string_view path);

/// Throws orvex::Error "sealed index.html contains forbidden network capability: {pattern}"
/// naming the first pattern (in a fixed order) that the page contains.
void refuse_network_html(std::string_view page);

}  // namespace orvex::artifacts

// What a child process of the optimizers printed, made safe to store and show: every key the
// application holds (its secret variables, withheld or not, and the recipes' keys from their
// trusted env files) replaced by "[redacted]". The one redaction of every text a recipe, worker or
// evaluation process produced before it enters a run event, a diagnostic or an error. Reads the
// environment and the env files on each call; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::optimizers {

/// Values shorter than this (after trimming) are not treated as keys.
inline constexpr std::size_t kMinRedactedChars = 8;

/// The key values a child may have seen, longest first.
std::vector<std::string> child_secret_values();

/// `text` with every occurrence of each key replaced by "[redacted]".
std::string redact_child_output(std::string text);
/// Every string inside `value` (object keys aside) redacted in place.
void redact_child_output(nlohmann::json& value);

}  // namespace orvex::optimizers

// The stable diagnostic codes: a closed table of codes, each with a causal rank (a lower rank is
// a more fundamental cause; explanations lead with the lowest) and a remediation text for the
// reader. A diagnostic may carry any valid code; codes outside the table rank 50 and have no
// remediation. Lookups compare bytes exactly, allocate nothing and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex::diagnostics::codes {

/// The rank of a code not in the table.
inline constexpr std::uint8_t kDefaultRank = 50;

/// The code's rank: 10, 30, 50 or 70 for a code in the table, kDefaultRank otherwise.
std::uint8_t rank(std::string_view code);

/// The code's remediation text, or nullopt for a code not in the table.
std::optional<std::string_view> remediation(std::string_view code);

}  // namespace orvex::diagnostics::codes

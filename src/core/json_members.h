// Lookups in JSON that a peer sent or a record stores, where a member may be missing or of another
// type than expected: they answer "absent" instead of throwing. Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::json {

/// The member `key` of `value` when `value` is an object that has it; nullptr otherwise.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

/// The member `key` of `value` when it is a string; nothing otherwise.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key);

/// `value` when it is a JSON integer (written without fraction or exponent) that fits a signed
/// 64-bit integer; nothing for a null pointer, a fraction such as 3.0, text or a larger integer.
std::optional<std::int64_t> exact_i64(const nlohmann::json* value);

/// A copy of the member `key` of `value`, or null when it is missing.
nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key);

}  // namespace orvex::json

/*
 * Builds the text and copy lookups on one pointer-returning helper, and narrows JSON integers to
 * int64 without letting large ones wrap.
 */
#include "core/json_members.h"

namespace orvex::json {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // The pointer refers into `value`; a member holding null still gives a non-null pointer.
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found ? *found : nlohmann::json();
}

std::optional<std::int64_t> exact_i64(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // nlohmann also counts unsigned numbers as integers, so what returns here is stored signed and
  // fits.
  if (!value->is_number_unsigned()) return value->get<std::int64_t>();
  const std::uint64_t unsigned_value = value->get<std::uint64_t>();
  if (unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(unsigned_value);
}

}  // namespace orvex::json

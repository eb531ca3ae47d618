/*
 * Looks up JSON members leniently: member gives null for a non-object or an absent key, and
 * text_member turns that or a non-string into nullopt.
 */
#include "data/json_members.h"

namespace orvex::data {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace orvex::data

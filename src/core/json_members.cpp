#include "core/json_members.h"

namespace orvex::json {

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

nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found ? *found : nlohmann::json();
}

}  // namespace orvex::json

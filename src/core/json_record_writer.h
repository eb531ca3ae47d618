// Helpers of record writers that fill either JSON type from one template: nlohmann::ordered_json
// (members in declaration order: the page's compact replies) or nlohmann::json (members sorted:
// loopback replies, stored columns and canonical forms). Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace orvex::json {

/// Free JSON (held with sorted keys) as a value of either JSON type.
template <class J>
J embed(const nlohmann::json& value) {
  if constexpr (std::is_same_v<J, nlohmann::json>) {
    return value;
  } else {
    return to_document(value);
  }
}

/// Sets j[key] to the value when present; leaves the key out otherwise.
template <class J, class T>
void put_present(J& j, std::string_view key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    j[std::string(key)] = embed<J>(*value);
  } else {
    j[std::string(key)] = *value;
  }
}

/// Sets j[key] to the value, or to null when absent.
template <class J, class T>
void put_or_null(J& j, std::string_view key, const std::optional<T>& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    j[std::string(key)] = value ? embed<J>(*value) : J(nullptr);
  } else {
    j[std::string(key)] = value ? J(*value) : J(nullptr);
  }
}

}  // namespace orvex::json

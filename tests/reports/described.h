// The report records' type descriptions, for tests that check a written record against what the
// page is told about it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/description.h"
#include "contract/registry.h"
#include "reports/commands.h"

namespace orvex::reports::testing {

inline const contract::TypeCatalog& report_types() {
  static const contract::CommandRegistry registry = [] {
    contract::CommandRegistry r;
    register_commands(r);
    return r;
  }();
  return registry.types();
}

/// What the description of `type` (a type notation) finds wrong with the record as the page
/// receives it; empty when they agree.
template <class T>
std::vector<std::string> mismatches(std::string_view type, const T& record) {
  return contract::sample_mismatches(report_types(), contract::TypeDesc::parse(type), nlohmann::ordered_json(record));
}

}  // namespace orvex::reports::testing

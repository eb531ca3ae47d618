// Checks the report record tests share: a written record against the type description the page
// is given, and tables of inputs a reader must refuse with a fixed message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contract/description.h"
#include "contract/registry.h"
#include "core/json_reader.h"
#include "reports/commands.h"
#include "support/errors.h"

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

/// The message with which `spec` refuses the parsed JSON `input`, or test::kNoError.
template <class R>
std::string failure(const json::RecordSpec<R>& spec, std::string_view input) {
  return test::error_message([&] { spec.read(nlohmann::json::parse(input)); });
}

/// An input and the message it must be refused with.
struct Refusal {
  std::string input;
  std::string message;
};

template <class R>
void expect_refusals(const json::RecordSpec<R>& spec, const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) EXPECT_EQ(failure(spec, c.input), c.message) << c.input;
}

}  // namespace orvex::reports::testing

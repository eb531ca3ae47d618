// The claims and limitations a report revision states: ReportClaim (a statement, its free-text
// status and the references to its evidence) and ReportLimitation. The page and the agent write
// them inside an update request; the store keeps them per revision and the canonical revision and
// the sealed reader carry them. Every field is required on input and always written. Plain
// values; thread-safe.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

struct ReportClaim {
  /// Unique within its revision.
  std::string claim_id;
  std::string statement;
  /// Any text; the sealed reader shows it as a label.
  std::string status;
  std::vector<std::string> evidence_refs;
};

struct ReportLimitation {
  /// Unique within its revision.
  std::string limitation_id;
  std::string body;
};

/// camelCase keys in declaration order (ordered_json) or sorted (json).
void to_json(nlohmann::ordered_json& j, const ReportClaim& claim);
void to_json(nlohmann::json& j, const ReportClaim& claim);
void to_json(nlohmann::ordered_json& j, const ReportLimitation& limitation);
void to_json(nlohmann::json& j, const ReportLimitation& limitation);

/// Objects (unknown keys ignored) or arrays of exactly four and two elements.
const json::RecordSpec<ReportClaim>& report_claim_spec();
const json::RecordSpec<ReportLimitation>& report_limitation_spec();
void from_json(const nlohmann::json& j, ReportClaim& claim);
void from_json(const nlohmann::json& j, ReportLimitation& limitation);

/// Describes `ReportClaim` and `ReportLimitation` for the page.
void describe_report_claims(contract::CommandRegistry& registry);

}  // namespace orvex::reports

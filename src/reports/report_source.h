// Where a report's evidence comes from. ReportSource is one resource a revision cites (a trace,
// a visual, a dataset...), pinned by revision or digest where known; the page and the agent write
// the list through an update request and the system only stores and returns it. ReportAttachTrace
// is the body with which the agent attaches a Rirur V5 trace through the loopback server; it is
// only read. Plain values; thread-safe.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

struct ReportSource {
  /// Unique within its revision.
  std::string source_id;
  std::string resource_kind;
  std::string resource_id;
  std::optional<std::string> resource_revision;
  std::optional<std::string> resource_digest;
  /// How the report uses the resource.
  std::string relation;
  std::string access_state;
  std::string integrity_state;
};

struct ReportAttachTrace {
  /// The route refuses a blank digest.
  std::string trace_digest;
  std::optional<std::string> trace_id;
  std::optional<std::string> label;
  std::optional<std::string> collection_id;
  /// A projection packet the caller sent; the route resolves its own from the data store.
  std::optional<nlohmann::json> projection;
};

/// camelCase keys in declaration order (ordered_json) or sorted (json); resourceRevision and
/// resourceDigest are left out while absent.
void to_json(nlohmann::ordered_json& j, const ReportSource& source);
void to_json(nlohmann::json& j, const ReportSource& source);

/// Object (unknown keys ignored) or array of exactly eight elements.
const json::RecordSpec<ReportSource>& report_source_spec();
void from_json(const nlohmann::json& j, ReportSource& source);

/// Object with the snake_case aliases trace_digest, trace_id and collection_id, or an array of
/// one to five elements.
const json::RecordSpec<ReportAttachTrace>& report_attach_trace_spec();
void from_json(const nlohmann::json& j, ReportAttachTrace& request);

/// Describes `ReportSource` for the page.
void describe_report_source(contract::CommandRegistry& registry);

}  // namespace orvex::reports

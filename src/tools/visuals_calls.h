// The calls of the visuals tool server: each tool call becomes one request to the desktop
// application's loopback server (two for a metadata update and a data-source binding), and the
// reply's JSON value is the tool's value. Only the identifiers that go into a path and the
// inputs of the bodies built here are checked; every other check is the desktop application's,
// whose refusals come back as failures (a report revision conflict with the advice to read the
// report again).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::tools::visuals {

/// Runs the tool `name` with `arguments`. Throws Error with the failure text.
nlohmann::json call_tool(std::string_view name, const nlohmann::json& arguments);

/// The tool of a visual_manage operation. Throws "unknown visual operation {operation};
/// supported operations: {list}".
std::string managed_tool_name(std::string_view operation);

/// `id` as one path segment: "/", "?", "#", "%", space, control bytes and every byte outside
/// ASCII as %XX (upper case); all else unchanged.
std::string path_segment(std::string_view id);

/// Changes one block of a report draft ("add", "update" or "remove") by its id: one POST of the
/// change to the report's block route, which makes it on the stored blocks inside its write, so
/// blocks that others add or change meanwhile stay. An update or removal carries the block as
/// this server last read or wrote it, which the route compares with the stored one. Throws
/// "report_id required", "expected_revision required", "block required", "block.block_id
/// required", "block_id required" or "unsupported block operation" before any request, and a
/// revision conflict for an update or removal of a block this server never read or wrote.
nlohmann::json report_block_change(const nlohmann::json& arguments, std::string_view operation);

/// The review capture of `visual_capture_review` (review_capture.h).
nlohmann::json capture_review(const nlohmann::json& arguments);

}  // namespace orvex::tools::visuals

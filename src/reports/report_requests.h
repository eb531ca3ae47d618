// The requests that open and edit report drafts, as they arrive from the page ("reports_create",
// "reports_update", under the argument "request") and from the loopback server's report routes,
// and the change of one block by its id that the block route makes inside the registry's write. Every field is optional and null means absent; the registry applies
// the defaults and checks. Each reads from an object (camelCase keys exactly, unknown keys
// ignored, a key given twice refused) or from an array of all its fields in declaration order.
// Input only. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "reports/report_block.h"
#include "reports/report_claims.h"
#include "reports/report_source.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

/// A new report with its first revision.
struct ReportCreateRequest {
  /// Blank or absent gives "Untitled report".
  std::optional<std::string> title;
  std::optional<std::string> summary;
  /// Absent gives ["user"].
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> project_ref;
  /// Must begin "rep_"; blank or absent gives a new id.
  std::optional<std::string> id;
  /// Absent gives "user".
  std::optional<std::string> created_by;
  /// Absent gives the default blocks.
  std::optional<std::vector<ReportBlock>> blocks;
};

/// Changes to the current revision: a present field replaces, an absent one keeps.
struct ReportUpdateRequest {
  /// The revision the caller last saw; the update is refused when the report has moved on.
  std::optional<std::int64_t> expected_revision;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> project_ref;
  std::optional<std::vector<ReportBlock>> blocks;
  std::optional<std::vector<ReportSource>> sources;
  std::optional<std::vector<ReportClaim>> claims;
  std::optional<std::vector<ReportLimitation>> limitations;
  /// The edit digest of the revision the change was made from; when given, the update is
  /// refused once the current revision no longer has it, so that a change made in between is
  /// never overwritten unseen. Read from an object only ("baseDigest").
  std::optional<std::string> base_digest;
};

/// One block added, replaced or removed by its id (the loopback block route). Read from an object
/// only, with the tools' snake_case spellings as well.
struct ReportBlockChange {
  /// "add", "update" or "remove".
  std::string operation;
  /// The revision the caller last saw, as for an update.
  std::optional<std::int64_t> expected_revision;
  /// The block to add, or the new content of the block of its id (add and update).
  std::optional<ReportBlock> block;
  /// The block to remove (remove).
  std::optional<std::string> block_id;
  /// The block of that id as the caller last read it (update and remove); when given, the change
  /// is refused once the stored block differs, so that a change made in between (the user's save,
  /// another tool) is never overwritten unseen.
  std::optional<ReportBlock> expected_block;
};

/// Arrays of exactly seven elements.
const json::RecordSpec<ReportCreateRequest>& report_create_request_spec();
/// Also reads "expected_revision"; arrays of nine elements, expectedRevision alone may be left
/// off (so an empty array fails at position 1); the base digest is read from an object only.
const json::RecordSpec<ReportUpdateRequest>& report_update_request_spec();

/// The same requests as a loopback body (the tools' arguments) carries them: every key, the
/// nested blocks', sources', claims' and limitations' too, is also read in its snake_case
/// spelling, and a key the reader does not know is refused by name ("unknown field `note`,
/// expected ...") rather than dropped with a success.
const json::RecordSpec<ReportCreateRequest>& report_create_body_spec();
const json::RecordSpec<ReportUpdateRequest>& report_update_body_spec();
/// A block as a loopback body carries it, by the same rules.
const json::RecordSpec<ReportBlock>& report_block_body_spec();

/// Keys "operation", "expectedRevision", "block" (a block, its keys also in snake_case) and
/// "blockId", each also in snake_case; other keys are refused.
const json::RecordSpec<ReportBlockChange>& report_block_change_spec();

/// The blocks as `change` leaves them: "add" appends the block, refused with "block_id already
/// exists" when a block has its id; "update" replaces the first block of its id in place;
/// "remove" drops every block of the id. Throws "block required", "block_id required", "block
/// does not exist" or "unsupported block operation".
std::vector<ReportBlock> apply_block_change(std::vector<ReportBlock> blocks, const ReportBlockChange& change);

void from_json(const nlohmann::json& j, ReportCreateRequest& request);
void from_json(const nlohmann::json& j, ReportUpdateRequest& request);

/// Describes both requests for the page.
void describe_report_requests(contract::CommandRegistry& registry);

}  // namespace orvex::reports

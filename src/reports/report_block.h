// One section of a report revision (ReportBlock) and the pure rules around blocks: the ten
// kinds the system knows, which of them are evidence, the check every block passes before a
// revision is written, the four blocks of a new report and the outline that sealing builds from
// the other blocks. Nothing here touches storage. Plain values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

/// The block kinds, compared as exact strings.
inline constexpr std::string_view kProseBlock = "report.prose.v1";
inline constexpr std::string_view kClaimBlock = "report.claim.v1";
inline constexpr std::string_view kResultBlock = "report.result.v1";
inline constexpr std::string_view kVisualBlock = "report.visual.v1";
inline constexpr std::string_view kOutlineBlock = "report.outline.v1";
inline constexpr std::string_view kDiagramBlock = "report.diagram.v1";
inline constexpr std::string_view kTraceV5Block = "report.trace-v5.v1";
inline constexpr std::string_view kAttachmentBlock = "report.attachment.v1";
inline constexpr std::string_view kResearchLogBlock = "report.research-log.v1";
inline constexpr std::string_view kExperimentRecordsBlock = "report.experiment-records.v1";

struct ReportBlock {
  /// Unique within its revision; the system's own blocks begin "blk_".
  std::string block_id;
  /// One of the kinds above.
  std::string kind;
  /// Unique within its revision; the outline and the sealed reader address the block by it.
  std::string anchor;
  std::optional<std::string> title;
  /// The content; its shape depends on the kind.
  nlohmann::json payload;
  /// The exact revision of the evidence shown ("working" for blocks that follow live tables).
  std::optional<std::string> source_revision;
  std::optional<std::string> source_digest;
  /// "accessible" or "missing" when the system writes it; "missing" matters to the evidence rule.
  std::string access_state;
  /// "verified" or "unknown" when the system writes it.
  std::string integrity_state;
};

/// camelCase keys in declaration order (ordered_json) or sorted (json); title, sourceRevision
/// and sourceDigest are left out while absent.
void to_json(nlohmann::ordered_json& j, const ReportBlock& block);
void to_json(nlohmann::json& j, const ReportBlock& block);

/// Object (unknown keys ignored) or array of exactly nine elements.
const json::RecordSpec<ReportBlock>& report_block_spec();
void from_json(const nlohmann::json& j, ReportBlock& block);

/// True for the kinds whose blocks show evidence: every known kind but prose and outline.
bool is_evidence_kind(std::string_view kind);

/// Throws Error with the first rule the block breaks: "unsupported report block kind {kind}",
/// "report block requires blockId and anchor" (either blank), or "evidence block {kind}
/// requires an exact revision, digest, or explicit missing access state".
void validate_block(const ReportBlock& block);

/// The four blocks of a new report: findings and methods (prose), then the experiment records
/// and the research log appendix blocks. Fresh values on every call.
std::vector<ReportBlock> default_blocks();

/// The outline block ("blk_outline", anchor "outline") listing the blocks' sections: the fixed
/// sections first in their fixed order, each once, then every other non-outline block in list
/// order under its title (or its kind when it has none).
ReportBlock generated_outline(const std::vector<ReportBlock>& blocks);

/// Describes `ReportBlock` for the page.
void describe_report_block(contract::CommandRegistry& registry);

}  // namespace orvex::reports

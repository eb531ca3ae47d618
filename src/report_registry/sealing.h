// The pure steps of sealing a report revision: the canonical revision whose digest is the
// revision's content digest, the two policy scans (no credential-like or live-stream data, no
// means of reaching the network in the page), freezing the experiment and research-log blocks,
// pinning visual blocks to sealed visuals, the appendix blocks and the limitations that
// unverified blocks add. Nothing here writes. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "artifacts/bundle.h"
#include "report_registry/visual_seals.h"
#include "reports/experiment_record.h"
#include "reports/report_block.h"
#include "reports/report_revision.h"
#include "reports/research_log.h"

namespace orvex::report_registry {

using artifacts::kCompilerName;
using artifacts::kCompilerVersion;
using artifacts::kIndexMediaType;
inline constexpr std::string_view kReportBundleKind = "report_bundles";
inline constexpr std::string_view kDataMediaType = "application/vnd.orvex.report-bundle-data+json";
inline constexpr std::string_view kReceiptMediaType = "application/vnd.orvex.report-bundle-receipt+json";

/// The revision as the object its content digest is taken over: snake_case top-level keys,
/// absent optional texts as null, nested records in their own JSON forms; status and creator
/// are not part of it.
nlohmann::json canonical_revision(const reports::ReportRevision& revision);

/// Refuses credential-like and live-stream keys ("seal policy forbids {path}.{key}", "seal
/// policy forbids live stream binding at {path}.{key}") and storage locators or stream URLs in
/// strings ("seal policy forbids storage locator or live stream URL at {path}"), depth first,
/// object members in key order. Throws Error on the first violation.
void scan_forbidden(const nlohmann::json& value, std::string_view path);

/// Throws "sealed report index.html contains forbidden network capability: {text}" for the
/// first listed text that the page contains.
void refuse_network_html(std::string_view page);

/// Appends the experiment-records and the research-log block of a new report where no block of
/// that kind exists. Existing blocks stay as they are.
void ensure_appendix_blocks(std::vector<reports::ReportBlock>& blocks);

/// The blocks with every experiment-records and research-log block frozen: its payload replaced
/// by the selected records (all of them when none are selected), "sourceRevision" "frozen",
/// "sourceDigest" the digest of the new payload, integrity "verified".
std::vector<reports::ReportBlock> freeze_blocks(const std::vector<reports::ReportBlock>& blocks,
                                                const std::vector<reports::ExperimentRecord>& experiments,
                                                const std::vector<reports::ResearchLogEntry>& log);

/// Settles the evidence state of one block: visual and diagram blocks are pinned to the sealed
/// page of the visual revision they cite (or marked missing / unknown), other evidence without
/// a revision or digest is marked missing. Throws the visual seal list's or bundle's error.
void resolve_evidence_state(reports::ReportBlock& block, const VisualSeals* visuals);

/// "Block {anchor} ({kind}) is {accessState} / {integrityState}" for every block that is missing
/// or not verified, in block order.
std::vector<std::string> missing_limitations(const std::vector<reports::ReportBlock>& blocks);

}  // namespace orvex::report_registry

/*
 * Holds the rules for the blocks of a report: how one is read and written as JSON, what makes one
 * acceptable, which blocks a new report starts with and how an outline is derived from a list. The
 * functions keep no state between calls beyond constant tables and the spec built on first use.
 * validate_block relies on is_evidence_kind, and the starting blocks are filled in so that they
 * pass it. generated_outline only reads the list it is given and returns a separate block, leaving
 * it to the caller to place it.
 */
#include "reports/report_block.h"

#include <algorithm>
#include <array>
#include <utility>

#include "contract/registry.h"
#include "core/error.h"
#include "core/json_record_writer.h"
#include "core/text.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

using json::embed;
using json::put_present;

// Membership here is what makes a kind known: validate_block rejects any other, and
// is_evidence_kind counts every entry except prose and outline as evidence. A kind added here
// therefore falls under the evidence rule unless it is excluded there.
constexpr std::array<std::string_view, 10> kKinds = {
    kProseBlock,   kClaimBlock,   kResultBlock,     kVisualBlock,      kOutlineBlock,
    kDiagramBlock, kTraceV5Block, kAttachmentBlock, kResearchLogBlock, kExperimentRecordsBlock};

// The sections that lead the outline, in their order, with the titles the outline gives them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kFixedSections = {{
    {"findings", "Findings"},
    {"methods", "Methods"},
    {"results", "Results and visuals"},
    {"traces", "Rirur evidence"},
    {"limitations", "Limitations"},
    {"experiment-records", "Experiment Records"},
    {"research-log", "Research Log"},
}};

// The payload is plain json and may be going into ordered_json, hence embed<J>. Keys are assigned
// in declaration order, which ordered_json keeps.
template <class J>
void write_block(J& j, const ReportBlock& b) {
  j = J::object();
  j["blockId"] = b.block_id;
  j["kind"] = b.kind;
  j["anchor"] = b.anchor;
  put_present(j, "title", b.title);
  j["payload"] = embed<J>(b.payload);
  put_present(j, "sourceRevision", b.source_revision);
  put_present(j, "sourceDigest", b.source_digest);
  j["accessState"] = b.access_state;
  j["integrityState"] = b.integrity_state;
}

bool is_fixed_anchor(std::string_view anchor) {
  return std::any_of(kFixedSections.begin(), kFixedSections.end(), [&](const auto& s) { return s.first == anchor; });
}

// Two pairs that each begin with a string make nlohmann build an object, not an array of arrays.
nlohmann::json outline_item(std::string_view anchor, std::string_view title) {
  return {{"anchor", anchor}, {"title", title}};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ReportBlock& block) { write_block(j, block); }
void to_json(nlohmann::json& j, const ReportBlock& block) { write_block(j, block); }

const json::RecordSpec<ReportBlock>& report_block_spec() {
  using R = ReportBlock;
  // The order of the fields matters for the array form, whose nine elements carry no keys.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ReportBlock")
                                              .field("blockId", &R::block_id)
                                              .field("kind", &R::kind)
                                              .field("anchor", &R::anchor)
                                              .field("title", &R::title)
                                              .field("payload", &R::payload)
                                              .field("sourceRevision", &R::source_revision)
                                              .field("sourceDigest", &R::source_digest)
                                              .field("accessState", &R::access_state)
                                              .field("integrityState", &R::integrity_state);
  return spec;
}

void from_json(const nlohmann::json& j, ReportBlock& block) { block = report_block_spec().read(j); }

// An unknown kind gives false, so a false result does not mean the kind is prose or outline.
bool is_evidence_kind(std::string_view kind) {
  return kind != kProseBlock && kind != kOutlineBlock && std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

void validate_block(const ReportBlock& block) {
  // The kind is checked first, so the later messages only ever quote a known kind.
  if (std::find(kKinds.begin(), kKinds.end(), block.kind) == kKinds.end()) {
    throw Error("unsupported report block kind " + block.kind);
  }
  if (is_blank(block.block_id) || is_blank(block.anchor)) throw Error("report block requires blockId and anchor");
  // Any one of the three is enough, and only the presence of a revision or digest is tested. A
  // "report.visual.v1" block with neither and access state "accessible" is refused; the same block
  // with "missing" passes, as does one whose revision is "working".
  if (is_evidence_kind(block.kind) && !block.source_revision && !block.source_digest &&
      block.access_state != "missing") {
    throw Error("evidence block " + block.kind +
                " requires an exact revision, digest, or explicit missing access state");
  }
}

std::vector<ReportBlock> default_blocks() {
  auto prose = [](std::string id, std::string anchor, std::string title) {
    // The source revision and digest stay unset, which validate_block accepts because prose is not
    // evidence.
    return ReportBlock{.block_id = std::move(id),
                       .kind = std::string(kProseBlock),
                       .anchor = std::move(anchor),
                       .title = std::move(title),
                       .payload = {{"markdown", ""}},
                       .access_state = "accessible",
                       .integrity_state = "verified"};
  };
  // The appendix blocks follow the live experiment and log tables until sealing freezes them.
  auto appendix = [](std::string id, std::string_view kind, std::string anchor, std::string title,
                     std::string_view list_key) {
    // Both appendix kinds count as evidence, so "working" is needed as the source revision:
    // without it validate_block would refuse a new report's own blocks. The payload starts as an
    // object with one empty list, such as {"experimentIds": []}.
    return ReportBlock{.block_id = std::move(id),
                       .kind = std::string(kind),
                       .anchor = std::move(anchor),
                       .title = std::move(title),
                       .payload = {{list_key, nlohmann::json::array()}},
                       .source_revision = "working",
                       .access_state = "accessible",
                       .integrity_state = "unknown"};
  };
  std::vector<ReportBlock> blocks;
  blocks.push_back(prose("blk_findings", "findings", "Findings"));
  blocks.push_back(prose("blk_methods", "methods", "Methods"));
  blocks.push_back(appendix("blk_experiment_records", kExperimentRecordsBlock, "experiment-records",
                            "Experiment Records", "experimentIds"));
  blocks.push_back(appendix("blk_research_log", kResearchLogBlock, "research-log", "Research Log", "entryIds"));
  return blocks;
}

// Makes two passes, fixed sections and then the rest. Blocks anchored "intro", "research-log" and
// "findings", in that order, are listed as findings, research-log, intro.
ReportBlock generated_outline(const std::vector<ReportBlock>& blocks) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [anchor, title] : kFixedSections) {
    // Only the anchor is compared, so the section appears once however many blocks share it, and
    // under the table's title even if the block has its own.
    if (std::any_of(blocks.begin(), blocks.end(), [&anchor = anchor](const ReportBlock& b) { return b.anchor == anchor; })) {
      items.push_back(outline_item(anchor, title));
    }
  }
  for (const ReportBlock& b : blocks) {
    // Fixed anchors were listed by the first pass and would appear twice; skipping outline blocks
    // keeps an earlier outline from listing itself.
    if (is_fixed_anchor(b.anchor) || b.kind == kOutlineBlock) continue;
    items.push_back(outline_item(b.anchor, b.title.value_or(b.kind)));
  }
  return ReportBlock{.block_id = "blk_outline",
                     .kind = std::string(kOutlineBlock),
                     .anchor = "outline",
                     .title = "Outline",
                     .payload = {{"items", std::move(items)}},
                     .access_state = "accessible",
                     .integrity_state = "verified"};
}

void describe_report_block(contract::CommandRegistry& registry) {
  // The payload reaches the page as an opaque value.
  registry.structure("ReportBlock", kModelsModule)
      .field("block_id", "text")
      .field("kind", "text")
      .field("anchor", "text")
      .optional_field("title", "text?")
      .field("payload", "json")
      .optional_field("source_revision", "text?")
      .optional_field("source_digest", "text?")
      .field("access_state", "text")
      .field("integrity_state", "text");
}

}  // namespace orvex::reports

// Blocks: both written forms and the reader, the validation rules in their order, the default
// blocks and the outline built from a block list.
#include "reports/report_block.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

// Goes through ordered_json, which keeps the order in which the record writes its keys, so a
// comparison also fixes that order.
std::string page_text(const auto& value) { return orvex::json::dump_compact(nlohmann::ordered_json(value)); }

// The id comes from the anchor, "files" giving "blk_files", so two blocks with one anchor share an
// id as well. The anchor is used twice and is therefore copied, not moved.
ReportBlock block(std::string kind, std::string anchor, std::optional<std::string> title = std::nullopt) {
  return ReportBlock{"blk_" + anchor, std::move(kind), anchor,       std::move(title), json::object(),
                     std::nullopt,    std::nullopt,    "accessible", "verified"};
}

TEST(ReportBlock, ReadsAndWritesBothForms) {
  const auto& spec = report_block_spec();
  // The null title reads as unset and is not written back, the empty sourceDigest stays set and is
  // written, and the unknown key is dropped.
  ReportBlock read = spec.read(
      json::parse(R"({"blockId":"b","kind":"report.result.v1","anchor":"a","title":null,"payload":{"z":1,"a":[true]},)"
                  R"("sourceDigest":"","accessState":"s","integrityState":"i","extra":{"x":1}})"));
  EXPECT_FALSE(read.title);
  EXPECT_FALSE(read.source_revision);
  EXPECT_EQ(read.source_digest, "");
  EXPECT_EQ(page_text(read), R"({"blockId":"b","kind":"report.result.v1","anchor":"a","payload":{"a":[true],"z":1},)"
                             R"("sourceDigest":"","accessState":"s","integrityState":"i"})");
  EXPECT_EQ(orvex::json::dump_compact(json(read)),
            R"({"accessState":"s","anchor":"a","blockId":"b","integrityState":"i","kind":"report.result.v1",)"
            R"("payload":{"a":[true],"z":1},"sourceDigest":""})");
  EXPECT_EQ(testing::mismatches("ReportBlock", read), std::vector<std::string>{});

  // A null payload is accepted as a JSON value, unlike a payload that is missing. All nine
  // positions must be present.
  ReportBlock positional = spec.read(json::parse(R"(["b","k","a","T",null,"r",null,"s","i"])"));
  EXPECT_EQ(positional.title, "T");
  EXPECT_TRUE(positional.payload.is_null());
  EXPECT_EQ(positional.source_revision, "r");

  // A wrong type is reported ahead of missing fields: {"title":5} lacks the required ones too, but
  // the refusal is about the 5.
  const std::vector<testing::Refusal> refusals = {
      {R"({"blockId":"b","kind":"k","anchor":"a","accessState":"s","integrityState":"i"})", "missing field `payload`"},
      {R"({"blockId":"b","kind":"k","anchor":"a","payload":1,"accessState":"s"})", "missing field `integrityState`"},
      {R"({"blockId":"b","kind":null})", "invalid type: null, expected a string"},
      {R"({"title":5})", "invalid type: integer `5`, expected a string"},
      {R"(["b","k","a",null,{},null,null,"s"])", "invalid length 8, expected struct ReportBlock with 9 elements"},
      {R"(["b","k","a",null,{},null,null,"s","i",1])", "invalid length 10, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct ReportBlock"},
  };
  testing::expect_refusals(spec, refusals);
}

TEST(ReportBlock, ValidationReportsTheFirstBrokenRule) {
  // The parameters put the kind before the id, the reverse of the struct's order. The block has
  // neither a source revision nor a digest, so an evidence kind can pass only through its access
  // state.
  auto with = [](std::string kind, std::string id, std::string anchor, std::string access) {
    return ReportBlock{std::move(id), std::move(kind), std::move(anchor), std::nullopt, nullptr,
                       std::nullopt,  std::nullopt,    std::move(access), "unknown"};
  };
  const std::string evidence_message =
      "evidence block report.claim.v1 requires an exact revision, digest, or explicit missing access state";
  struct Case {
    ReportBlock block;
    std::string message;  // "" when the block passes
  };
  // Some cases break several rules at once to fix their order: the unknown v2 kind also has an
  // empty id and anchor, yet the kind is reported. Kinds and "missing" are compared exactly, while
  // a prose block may carry any access state.
  const std::vector<Case> cases = {
      {with("Report.prose.v1", "b", "a", ""), "unsupported report block kind Report.prose.v1"},
      {with(" report.prose.v1", "b", "a", ""), "unsupported report block kind  report.prose.v1"},
      {with("report.prose.v2", "", "", ""), "unsupported report block kind report.prose.v2"},
      {with("report.prose.v1", "   ", "a", ""), "report block requires blockId and anchor"},
      {with("report.prose.v1", "b", "\t\n", ""), "report block requires blockId and anchor"},
      {with("report.claim.v1", "b", "a", "accessible"), evidence_message},
      {with("report.claim.v1", "b", "a", "MISSING"), evidence_message},
      {with("report.claim.v1", "b", "a", "missing"), ""},
      {with("report.prose.v1", "b", "a", "anything"), ""},
      {with("report.outline.v1", "b", "a", ""), ""},
  };
  for (const Case& c : cases) {
    std::string got = test::error_message([&] { validate_block(c.block); });
    EXPECT_EQ(got, c.message.empty() ? test::kNoError : c.message) << c.block.kind << "/" << c.block.block_id;
  }
  // Either pin is enough by itself. An empty digest counts because it is set, and after the reset
  // the revision alone lets the block pass.
  ReportBlock pinned = with("report.claim.v1", "b", "a", "accessible");
  pinned.source_digest = "";
  EXPECT_NO_THROW(validate_block(pinned));
  pinned.source_digest.reset();
  pinned.source_revision = "r1";
  EXPECT_NO_THROW(validate_block(pinned));

  for (std::string_view kind : {kClaimBlock, kResultBlock, kVisualBlock, kDiagramBlock, kTraceV5Block, kAttachmentBlock,
                                kResearchLogBlock, kExperimentRecordsBlock}) {
    EXPECT_TRUE(is_evidence_kind(kind)) << kind;
  }
  // A kind that is not known is not evidence either.
  for (std::string_view kind : {kProseBlock, kOutlineBlock, std::string_view("report.unknown.v1")}) {
    EXPECT_FALSE(is_evidence_kind(kind)) << kind;
  }
}

TEST(ReportBlock, DefaultBlocksAreTheFourSectionsOfANewReport) {
  std::vector<ReportBlock> blocks = default_blocks();
  // The two record blocks carry the source revision "working". Both are of evidence kinds, so
  // without it their "accessible" state would fail the validation below.
  EXPECT_EQ(page_text(blocks),
            R"([{"blockId":"blk_findings","kind":"report.prose.v1","anchor":"findings","title":"Findings",)"
            R"("payload":{"markdown":""},"accessState":"accessible","integrityState":"verified"},)"
            R"({"blockId":"blk_methods","kind":"report.prose.v1","anchor":"methods","title":"Methods",)"
            R"("payload":{"markdown":""},"accessState":"accessible","integrityState":"verified"},)"
            R"({"blockId":"blk_experiment_records","kind":"report.experiment-records.v1",)"
            R"("anchor":"experiment-records","title":"Experiment Records","payload":{"experimentIds":[]},)"
            R"("sourceRevision":"working","accessState":"accessible","integrityState":"unknown"},)"
            R"({"blockId":"blk_research_log","kind":"report.research-log.v1","anchor":"research-log",)"
            R"("title":"Research Log","payload":{"entryIds":[]},"sourceRevision":"working",)"
            R"("accessState":"accessible","integrityState":"unknown"}])");
  for (const ReportBlock& b : blocks) EXPECT_NO_THROW(validate_block(b)) << b.block_id;
  // Each call builds a new list, so changing one result must not show in the next.
  blocks[0].title = "changed";
  EXPECT_EQ(default_blocks()[0].title, "Findings");
}

TEST(ReportBlock, OutlineListsFixedSectionsFirstThenTheRestInOrder) {
  EXPECT_EQ(page_text(generated_outline(default_blocks())),
            R"({"blockId":"blk_outline","kind":"report.outline.v1","anchor":"outline","title":"Outline",)"
            R"("payload":{"items":[{"anchor":"findings","title":"Findings"},{"anchor":"methods","title":"Methods"},)"
            R"({"anchor":"experiment-records","title":"Experiment Records"},)"
            R"({"anchor":"research-log","title":"Research Log"}]},)"
            R"("accessState":"accessible","integrityState":"verified"})");
  // With no blocks the outline still has an items array, and it is empty.
  EXPECT_EQ(generated_outline({}).payload, json::parse(R"({"items":[]})"));

  // Listed out of order on purpose, with an old outline block, a repeated findings anchor, a
  // repeated notes anchor and an untitled attachment.
  const std::vector<ReportBlock> blocks = {
      block("report.attachment.v1", "files"),
      block("report.outline.v1", "toc", "Old outline"),
      block("report.prose.v1", "limitations", "Caveats"),
      block("report.claim.v1", "outline", "Not an outline"),
      block("report.prose.v1", "notes", "Notes A"),
      block("report.prose.v1", "findings", "Our findings"),
      block("report.prose.v1", "notes", "Notes B"),
      block("report.prose.v1", "findings"),
      block("report.result.v1", "traces", "Trace table"),
  };
  // Nine blocks give seven items. Findings, traces and limitations are matched by anchor, come
  // first and take fixed titles, so "Caveats" turns into "Limitations"; the second findings block
  // is not listed. The old outline is dropped by its kind, which is why the claim anchored
  // "outline" stays. The rest keep their order, both notes included, and the untitled attachment
  // shows its kind.
  EXPECT_EQ(generated_outline(blocks).payload["items"], json::parse(R"([
      {"anchor":"findings","title":"Findings"},
      {"anchor":"traces","title":"Rirur evidence"},
      {"anchor":"limitations","title":"Limitations"},
      {"anchor":"files","title":"report.attachment.v1"},
      {"anchor":"outline","title":"Not an outline"},
      {"anchor":"notes","title":"Notes A"},
      {"anchor":"notes","title":"Notes B"}])"));
}

}  // namespace
}  // namespace orvex::reports

// Research log entries: the append's reader, the checks an append passes in their order, the
// entry an append becomes, and the entry in both written forms.
#include "reports/research_log.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

// Makes an append with just the parts that check_log_append judges; the remaining optional fields
// stay empty. The title is "" throughout, so the passing cases below also show that an empty title
// is accepted.
ResearchLogAppend append_of(std::string kind, std::string body, std::optional<std::string> actor = std::nullopt) {
  return ResearchLogAppend{
      .actor_kind = std::move(actor), .entry_kind = std::move(kind), .title = "", .body = std::move(body)};
}

TEST(ResearchLogAppend, RequiresKindTitleAndBodyInThatOrder) {
  const auto& spec = research_log_append_spec();
  // The key supersedes is not supersedesEntryId, so it is ignored and the field stays empty. Null
  // tags and a null time count as absent, while links keeps its JSON object as given.
  ResearchLogAppend read = spec.read(
      json::parse(R"({"entryKind":"idea","title":"","body":"b","tags":null,"links":{"k":[1]},"supersedes":"x",)"
                  R"("occurredAt":null})"));
  EXPECT_EQ(read.entry_kind, "idea");
  EXPECT_FALSE(read.tags || read.occurred_at || read.supersedes_entry_id);
  EXPECT_EQ(read.links, json::parse(R"({"k":[1]})"));
  // The ten positions run from the occurrence time, author and actor kind through entry kind,
  // title and body to tags, links, claim effect and the superseded entry.
  ResearchLogAppend positional =
      spec.read(json::parse(R"([null,"me","agent","result","T","B",["x"],null,"strengthens","log_1"])"));
  EXPECT_EQ(positional.author, "me");
  EXPECT_EQ(positional.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(positional.supersedes_entry_id, "log_1");

  // When several required fields are missing, the first in declared order is named, so {} reports
  // entryKind. In an array a null in that required position is a type error, and nine elements are
  // refused although the tenth is optional.
  const std::vector<testing::Refusal> refusals = {
      {R"({"author":"a"})", "missing field `entryKind`"},
      {R"({"entryKind":"idea","body":"b"})", "missing field `title`"},
      {R"({"entryKind":"idea","title":"t"})", "missing field `body`"},
      {R"({"entryKind":null,"title":"t","body":"b"})", "invalid type: null, expected a string"},
      {R"({"entryKind":"idea","title":"t","body":"b","tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"([null,null,null,"idea","t","b",null,null,null])",
       "invalid length 9, expected struct ResearchLogAppend with 10 elements"},
      {R"([null,null,null,null,"t","b",null,null,null,null])", "invalid type: null, expected a string"},
      {"{}", "missing field `entryKind`"},
  };
  testing::expect_refusals(spec, refusals);
}

TEST(ResearchLogAppend, ChecksRunInOrderBeforeAnyStorage) {
  struct Case {
    ResearchLogAppend append;
    std::string message;  // "" when the append passes
  };
  // Cases that break several rules pin the order: "Idea" with a blank body and the actor "robot"
  // reports the kind, and a valid kind with the same two faults reports the body. The actor comes
  // last. It may be absent, but when given it must match exactly, so "Human" fails.
  const std::vector<Case> cases = {
      {append_of("claim_decision", "b"), ""},
      {append_of("run_event", "b", "agent"), ""},
      {append_of("Idea", "b"), "unsupported research log entry kind"},
      {append_of("Idea", " ", "robot"), "unsupported research log entry kind"},
      {append_of("idea", " \n\t", "robot"), "research log entry requires a body"},
      {append_of("idea", "b", "Human"), "research log actorKind must be human or agent"},
  };
  for (const Case& c : cases) {
    // The check reports failure by throwing, and the helper turns that into text so that it can be
    // compared.
    std::string got = test::error_message([&] { check_log_append(c.append); });
    EXPECT_EQ(got, c.message.empty() ? test::kNoError : c.message) << c.append.entry_kind;
  }
  // Ties the list of kinds to the predicate: a kind in the list that the predicate rejected would
  // fail here.
  for (std::string_view kind : kResearchLogKinds) EXPECT_TRUE(is_research_log_kind(kind)) << kind;
}

TEST(ResearchLogEntry, AnAppendFillsDefaultsAndWritesBothForms) {
  ResearchLogEntry entry = log_entry_from_append("rep_1", 2, "t0", append_of("observation", "B"));
  // The id is generated, so only its shape can be checked: the 4 characters of "log_" plus 32 more
  // make 36. It is then replaced by a fixed one so that the whole text can be compared.
  EXPECT_EQ(entry.entry_id.size(), 36u);
  EXPECT_TRUE(entry.entry_id.starts_with("log_"));
  entry.entry_id = "log_x";
  // With no occurrence time in the append, "t0" serves for both occurredAt and recordedAt. The
  // author becomes "user", the actor kind "human", and tags and links are written as empty lists,
  // while the unset optional fields are left out.
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(entry)),
            R"({"entryId":"log_x","reportId":"rep_1","sequence":2,"occurredAt":"t0","recordedAt":"t0",)"
            R"("author":"user","actorKind":"human","entryKind":"observation","title":"","body":"B","tags":[],)"
            R"("links":[]})");

  ResearchLogAppend given = append_of("correction", "B", "agent");
  given.occurred_at = "t-1";
  given.author = "codex";
  given.tags = std::vector<std::string>{"a"};
  // links may be an object as well as a list. Its keys are sorted at both depths, so a comes
  // before z and b before y even in the ordered output.
  given.links = json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  given.claim_effect = "weakens";
  given.supersedes_entry_id = "log_1";
  // The append's own time "t-1" becomes occurredAt, while recordedAt still takes the "t0" passed
  // in, so the two can differ.
  ResearchLogEntry full = log_entry_from_append("rep_1", 3, "t0", given);
  full.entry_id = "log_y";
  // The source digest is set on the finished entry and not through the append; when present it is
  // written last in the ordered form.
  full.source_digest = "d";
  EXPECT_EQ(
      orvex::json::dump_compact(nlohmann::ordered_json(full)),
      R"({"entryId":"log_y","reportId":"rep_1","sequence":3,"occurredAt":"t-1","recordedAt":"t0",)"
      R"("author":"codex","actorKind":"agent","entryKind":"correction","title":"","body":"B","tags":["a"],)"
      R"("links":{"a":{"b":3,"y":2},"z":1},"claimEffect":"weakens","supersedesEntryId":"log_1","sourceDigest":"d"})");
  EXPECT_EQ(
      orvex::json::dump_compact(json(full)),
      R"({"actorKind":"agent","author":"codex","body":"B","claimEffect":"weakens","entryId":"log_y",)"
      R"("entryKind":"correction","links":{"a":{"b":3,"y":2},"z":1},"occurredAt":"t-1","recordedAt":"t0",)"
      R"("reportId":"rep_1","sequence":3,"sourceDigest":"d","supersedesEntryId":"log_1","tags":["a"],"title":""})");
  for (const ResearchLogEntry& e : {entry, full}) {
    EXPECT_EQ(testing::mismatches("ResearchLogEntry", e), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvex::reports

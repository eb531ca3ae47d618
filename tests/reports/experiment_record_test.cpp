// Experiments: the upsert's reader, the forgiving status parser, the record an upsert writes, and
// the record in both written forms.
#include "reports/experiment_record.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

// Accepts the prefix followed by exactly 32 lowercase hex digits, so an "exp_" id has 36
// characters. The search starts after the prefix, whose own letters need not be hex.
bool is_new_id(const std::string& id, std::string_view prefix) {
  return id.size() == prefix.size() + 32 && id.starts_with(prefix) &&
         id.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

TEST(ExperimentRecordUpsert, OnlyTheTitleIsRequired) {
  const auto& spec = experiment_upsert_spec();
  // An empty title counts as given, and this reader skips an unknown key.
  ExperimentRecordUpsert bare = spec.read(json::parse(R"({"title":"","unknownKey":{"a":1}})"));
  EXPECT_EQ(bare.title, "");
  EXPECT_FALSE(bare.experiment_id || bare.hypothesis || bare.status || bare.protocol_digest || bare.arms || bare.runs ||
               bare.results || bare.evaluator_refs || bare.trace_collection_refs || bare.claim_refs ||
               bare.research_log_refs || bare.limitations || bare.created_by);

  // Null leaves an optional field unset, while any other JSON is kept as sent: an object, a number
  // or a string is not turned into an array or refused.
  ExperimentRecordUpsert values =
      spec.read(json::parse(R"({"title":"T","arms":null,"runs":{},"results":3,"claimRefs":"c"})"));
  EXPECT_FALSE(values.arms);
  EXPECT_EQ(values.runs, json::object());
  EXPECT_EQ(values.results, json(3));
  EXPECT_EQ(values.claim_refs, json("c"));

  // In the array form the position decides the field: 0 is the id, 1 the title, 3 the status, 5
  // the arms and 13 the creator. Reordering the spec's fields would change what such input means.
  ExperimentRecordUpsert positional =
      spec.read(json::parse(R"(["e","T",null,"running",null,[1],null,null,null,null,null,null,null,"me"])"));
  EXPECT_EQ(positional.experiment_id, "e");
  EXPECT_EQ(positional.status, "running");
  EXPECT_EQ(positional.arms, json::parse("[1]"));
  EXPECT_EQ(positional.created_by, "me");

  // Null is fine for the optional fields but not for the title. The array form needs all 14
  // elements even when they are null, and 13 and 15 are refused with different messages.
  const std::vector<testing::Refusal> refusals = {
      {R"({"hypothesis":"h"})", "missing field `title`"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"title":"T","status":1})", "invalid type: integer `1`, expected a string"},
      {R"(["e","T",null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected struct ExperimentRecordUpsert with 14 elements"},
      {R"(["e","T",null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 15, expected fewer elements in array"},
      {"false", "invalid type: boolean `false`, expected struct ExperimentRecordUpsert"},
  };
  testing::expect_refusals(spec, refusals);
}

TEST(ExperimentStatus, ParsesExactWordsAndFallsBackToPlanned) {
  // Matching is exact, with no trimming and no change of case. Anything unknown, the empty text
  // included, becomes Planned without an error.
  const std::pair<const char*, ExperimentStatus> cases[] = {
      {"running", ExperimentStatus::Running},
      {"completed", ExperimentStatus::Completed},
      {"failed", ExperimentStatus::Failed},
      {"aborted", ExperimentStatus::Aborted},
      {"superseded", ExperimentStatus::Superseded},
      {"excluded", ExperimentStatus::Excluded},
      {"planned", ExperimentStatus::Planned},
      {"Completed", ExperimentStatus::Planned},
      {" completed", ExperimentStatus::Planned},
      {"done", ExperimentStatus::Planned},
      {"", ExperimentStatus::Planned},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(parse_experiment_status(text), status) << text;
  // Each status must survive being written and parsed again. The loop needs the enumerators to run
  // from 0 without gaps and Excluded to be the last; one added after it would not be covered.
  for (int i = 0; i <= static_cast<int>(ExperimentStatus::Excluded); ++i) {
    auto status = static_cast<ExperimentStatus>(i);
    EXPECT_EQ(parse_experiment_status(experiment_status_text(status)), status);
  }
}

TEST(ExperimentRecord, AnUpsertFillsDefaultsAndWritesBothForms) {
  ExperimentRecord bare = experiment_from_upsert("rep_1", ExperimentRecordUpsert{.title = "T"}, "t0");
  EXPECT_TRUE(is_new_id(bare.experiment_id, "exp_")) << bare.experiment_id;
  // An id of only blanks counts as none, so a new one is made.
  EXPECT_EQ(experiment_from_upsert("rep_1", ExperimentRecordUpsert{.experiment_id = " \t", .title = "T"}, "t0")
                .experiment_id.substr(0, 4),
            "exp_");
  // The generated id differs from run to run, so a fixed one replaces it before the text is
  // compared.
  bare.experiment_id = "exp_x";
  // Unset optional fields such as revision and hypothesis are left out, unset lists are written as
  // [], and the creator falls back to "user".
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(bare)),
            R"({"experimentId":"exp_x","reportId":"rep_1","title":"T","status":"planned","arms":[],"runs":[],)"
            R"("results":[],"evaluatorRefs":[],"traceCollectionRefs":[],"claimRefs":[],"researchLogRefs":[],)"
            R"("limitations":[],"createdAt":"t0","createdBy":"user"})");

  // Given values are kept as they are: " e1 " is not trimmed, and an empty creator stays empty
  // because the default is only for an unset one.
  ExperimentRecordUpsert given{.experiment_id = " e1 ",
                               .title = "T",
                               .hypothesis = "H",
                               .status = "completed",
                               .protocol_digest = "p",
                               .arms = json::parse(R"({"b":[{"z":1,"y":2}],"a":0})"),
                               .created_by = ""};
  ExperimentRecord full = experiment_from_upsert("rep_1", given, "t1");
  // The upsert has no revision, so it is set on the record itself, and only then does the key
  // appear.
  full.revision = 4;
  EXPECT_EQ(full.experiment_id, " e1 ");
  EXPECT_EQ(full.created_by, "");
  // The record's own keys keep their written order, but those inside arms are sorted, because that
  // value is held as plain json: b before a goes in, a before b comes out.
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(full)),
            R"({"experimentId":" e1 ","reportId":"rep_1","revision":4,"title":"T","hypothesis":"H",)"
            R"("status":"completed","protocolDigest":"p","arms":{"a":0,"b":[{"y":2,"z":1}]},"runs":[],)"
            R"("results":[],"evaluatorRefs":[],"traceCollectionRefs":[],"claimRefs":[],"researchLogRefs":[],)"
            R"("limitations":[],"createdAt":"t1","createdBy":""})");
  // The plain json form holds the same members with the top-level keys sorted too.
  EXPECT_EQ(orvex::json::dump_compact(json(full)),
            R"({"arms":{"a":0,"b":[{"y":2,"z":1}]},"claimRefs":[],"createdAt":"t1","createdBy":"",)"
            R"("evaluatorRefs":[],"experimentId":" e1 ","hypothesis":"H","limitations":[],"protocolDigest":"p",)"
            R"("reportId":"rep_1","researchLogRefs":[],"results":[],"revision":4,"runs":[],"status":"completed",)"
            R"("title":"T","traceCollectionRefs":[]})");

  // A record without a report id leaves the key out instead of writing an empty one.
  ExperimentRecord stored{.experiment_id = "e", .title = "T", .created_at = "t", .created_by = "u"};
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(stored)).find("reportId"), std::string::npos);
  // The type description must accept the minimal, the full and the report-less record alike.
  for (const ExperimentRecord& r : {bare, full, stored}) {
    EXPECT_EQ(testing::mismatches("ExperimentRecord", r), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvex::reports

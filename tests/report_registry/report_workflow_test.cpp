/*
 * Follows a report through the records and approvals that gather around it: experiments, the
 * research log, review comments and requests to change its visibility. A visibility request names
 * the receipt digest of the current seal, is then decided, and if approved is carried out on a
 * host and finished as executed or failed. The earlier tests drive those steps on the registry
 * directly. DecisionFixture adds a fake host and an event channel to run an approval from end to
 * end. Refused calls are checked by their message and often by what stays stored.
 */
#include <gtest/gtest.h>

#include "support/fake_artifact_host.h"
#include "report_fixture.h"
#include "report_registry/decision.h"
#include "report_registry/hosting.h"
#include "storage/committed_events.h"
#include "support/errors.h"

namespace orvex::report_registry {
namespace {

using test::FakeReportHost;

// Creates a report with default content under the given id and seals revision 1. The returned
// receipt digest is what a visibility request must name. The id must be unused and start with
// rep_, or the create throws.
std::string sealed_report(test::ReportFixture& f, const std::string& id) {
  reports::ReportCreateRequest request;
  request.id = id;
  f.registry().create(request);
  return f.registry().seal(id, 1).seal.receipt_digest;
}

reports::ReportVisibilityRequestCreate ask(std::string digest, std::string target,
                                           std::optional<std::string> slug = std::nullopt) {
  reports::ReportVisibilityRequestCreate create;
  create.receipt_digest = std::move(digest);
  create.target = std::move(target);
  create.slug = std::move(slug);
  return create;
}

TEST(ReportExperiments, UpsertsKeepTheFirstWriteAndStayWithTheirReport) {
  test::ReportFixture f;
  f.registry().create({.id = "rep_a"});
  f.registry().create({.id = "rep_b"});
  // The capitalised status is not recognised and is stored as planned instead of being refused;
  // the lower-case "completed" below is taken as given.
  reports::ExperimentRecordUpsert upsert{.experiment_id = "exp_1", .title = "First", .status = "Running"};
  upsert.arms = nlohmann::json{{"b", 1}, {"a", 2}};
  const reports::ExperimentRecord first = f.registry().upsert_experiment("rep_a", upsert);
  EXPECT_EQ(first.status, reports::ExperimentStatus::Planned);
  upsert.title = "Second";
  upsert.status = "completed";
  // A later write updates the title and status but not the origin: the creator stays "user" from
  // the first write, and so does the creation time.
  upsert.created_by = "agent";
  f.registry().upsert_experiment("rep_a", upsert);
  const auto listed = f.registry().list_experiments("rep_a");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "Second");
  EXPECT_EQ(listed[0].status, reports::ExperimentStatus::Completed);
  EXPECT_EQ(listed[0].created_by, "user");
  EXPECT_EQ(listed[0].created_at, first.created_at);
  EXPECT_EQ(listed[0].arms, (nlohmann::json{{"a", 2}, {"b", 1}}));
  // The arms were given as b then a. A JSON object of this library keeps its keys sorted, so the
  // stored text begins with a and can be compared as a plain string.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM experiment_records WHERE arms_json = '{\"a\":2,\"b\":1}'"), 1);

  // Another report cannot take the experiment over; unknown reports are refused.
  upsert.title = "Hijack";
  EXPECT_EQ(test::error_message([&] { f.registry().upsert_experiment("rep_b", upsert); }),
            "experiment exp_1 belongs to another report");
  EXPECT_EQ(f.registry().list_experiments("rep_a")[0].title, "Second");
  EXPECT_TRUE(f.registry().list_experiments("rep_b").empty());
  // exp_1 belongs to rep_a, yet the missing report is what gets named, so the report is looked up
  // before the ownership of the experiment.
  EXPECT_EQ(test::error_message([&] { f.registry().upsert_experiment("rep_none", upsert); }), "report does not exist");
  // A blank experiment id is replaced by a generated one, as a blank report id is on create.
  EXPECT_TRUE(f.registry().upsert_experiment("rep_b", {.experiment_id = "  ", .title = "t"}).experiment_id.starts_with("exp_"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM events"), 2);  // the two creations only
}

TEST(ReportResearchLog, EntriesAreNumberedPerReportAndCorrectionsNeedTheirTarget) {
  test::ReportFixture f;
  f.registry().create({.id = "rep_a"});
  f.registry().create({.id = "rep_b"});
  reports::ResearchLogAppend append{.entry_kind = "idea", .title = "t", .body = "b"};
  const auto one = f.registry().append_research_log("rep_a", append);
  const auto two = f.registry().append_research_log("rep_a", append);
  // rep_b starts at 1 although rep_a already holds two entries, because the numbers run within a
  // report.
  EXPECT_EQ(f.registry().append_research_log("rep_b", append).sequence, 1);
  EXPECT_EQ(one.sequence, 1);
  EXPECT_EQ(two.sequence, 2);
  EXPECT_EQ(one.actor_kind, "human");
  // With no time given for the event, the entry takes the time at which it was recorded.
  EXPECT_EQ(one.occurred_at, one.recorded_at);

  append.supersedes_entry_id = one.entry_id;
  append.entry_kind = "correction";
  EXPECT_EQ(f.registry().append_research_log("rep_a", append).supersedes_entry_id, one.entry_id);
  // The same append succeeded on rep_a just above. It fails here because the entry it corrects is
  // in rep_a, and a target must lie in the same report.
  EXPECT_EQ(test::error_message([&] { f.registry().append_research_log("rep_b", append); }),
            "research log supersession target is missing");
  // Kinds are matched by exact case. The superseded entry is valid for rep_a, so the kind alone
  // causes the refusal.
  append.entry_kind = "Idea";
  EXPECT_EQ(test::error_message([&] { f.registry().append_research_log("rep_a", append); }),
            "unsupported research log entry kind");
  append.entry_kind = "idea";
  // Clears the correction target so that the unknown report is the one thing left to refuse.
  append.supersedes_entry_id.reset();
  EXPECT_EQ(test::error_message([&] { f.registry().append_research_log("rep_none", append); }), "report does not exist");
  const auto log = f.registry().list_research_log("rep_a");
  // Two ideas and one correction: the refused appends added no entry. Listing an unknown report
  // gives an empty log, while appending to one throws.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].entry_kind, "correction");
  EXPECT_TRUE(f.registry().list_research_log("rep_none").empty());
}

TEST(ReportComments, CommentsBelongToARevisionAndListOldestFirst) {
  test::ReportFixture f;
  const std::string id = f.registry().create({}).report.id;
  f.registry().seal(id, 1);
  // An empty update on a sealed report opens revision 2, which gives the comments two revisions to
  // belong to.
  f.registry().update(id, {});
  // The body is trimmed and a blank anchor becomes unset. An anchor with text is stored as given,
  // so " findings " below keeps its spaces.
  const auto first = f.registry().create_comment(id, 1, {.body = "  looks right \n", .anchor = "  "});
  EXPECT_EQ(first.body, "looks right");
  EXPECT_FALSE(first.anchor);
  EXPECT_EQ(first.author_id, "user");
  f.registry().create_comment(id, 2, {.body = "next", .anchor = " findings "});
  EXPECT_EQ(f.registry().list_comments(id, 1).size(), 1u);
  const auto all = f.registry().list_comments(id, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].anchor, " findings ");
  EXPECT_EQ(test::error_message([&] { f.registry().create_comment(id, 1, {.body = " \n "}); }),
            "review comment body is required");
  // Checks that a comment on a missing revision fails, without fixing the wording of the message.
  EXPECT_NE(test::error_message([&] { f.registry().create_comment(id, 9, {.body = "x"}); }), test::kNoError);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM report_review_comments"), 2);
}

TEST(ReportVisibility, RequestsNameTheCurrentSealAndDecisionsFollowTheirRules) {
  test::ReportFixture f;
  const std::string digest = sealed_report(f, "rep_v");
  // A real seal, but of another report. It lets the table below tell a digest that belongs
  // elsewhere from one that does not exist.
  const std::string other = sealed_report(f, "rep_w");

  const auto opened = f.registry().request_visibility("rep_v", ask(digest, "public", "  my-report "));
  EXPECT_EQ(opened.slug, "my-report");
  EXPECT_EQ(opened.requested_by, "agent");
  EXPECT_EQ(opened.status, "pending");
  EXPECT_GT(opened.expires_at, opened.created_at);
  EXPECT_TRUE(opened.request_id.starts_with("rvr_"));

  // The first two rows fail on the digest, the third on the target's case, the rest on the slug:
  // wrong case, blank and absent. A slug is demanded for the public target; private requests
  // without one are accepted further down.
  const std::pair<reports::ReportVisibilityRequestCreate, std::string> refused[] = {
      {ask(other, "private"), "visibility approval requires the current sealed Report revision"},
      {ask("f00", "private"), "report seal does not exist"},
      {ask(digest, "Private"), "visibility target must be private, public, or unpublished"},
      {ask(digest, "public", "My-Report"), "public visibility requires a lowercase kebab-case slug"},
      {ask(digest, "public", "   "), "public visibility requires a lowercase kebab-case slug"},
      {ask(digest, "public"), "public visibility requires a lowercase kebab-case slug"},
  };
  for (const auto& [create, message] : refused) {
    EXPECT_EQ(test::error_message([&] { f.registry().request_visibility("rep_v", create); }), message);
  }

  // Denied once, a request is final.
  const auto denied = f.registry().decide_visibility(opened.request_id, false, "human", std::chrono::system_clock::now());
  EXPECT_EQ(denied.status, "denied");
  EXPECT_EQ(denied.decision_by, "human");
  EXPECT_EQ(test::error_message([&] {
              f.registry().decide_visibility(opened.request_id, true, "human", std::chrono::system_clock::now());
            }),
            "visibility request is no longer pending");
  // Finishing with no error would mark success, but a denied request never reached approval and so
  // cannot be finished.
  EXPECT_EQ(test::error_message([&] { f.registry().finish_visibility(opened.request_id, std::nullopt); }),
            "only an approved visibility request can execute");

  // A decision after the expiry stores "expired" and fails.
  const auto late = f.registry().request_visibility("rep_v", ask(digest, "private"));
  // The caller passes the decision time, so expiry is tested without waiting: 25 hours ahead is
  // past the request's life. The call throws, yet the expired status must still be saved, so that
  // write cannot be undone with the failure.
  EXPECT_EQ(test::error_message([&] {
              f.registry().decide_visibility(late.request_id, true, "human",
                                             std::chrono::system_clock::now() + std::chrono::hours(25));
            }),
            "visibility request expired");
  // The list puts the newest request first; the denied one lies behind this one.
  EXPECT_EQ(f.registry().list_visibility_requests(std::string("rep_v")).front().status, "expired");

  // A report that moved on leaves its requests undecidable and unchanged.
  const auto stale = f.registry().request_visibility("rep_v", ask(digest, "private"));
  // Opens revision 2, so the digest no longer names the current revision. Even a denial is refused
  // then, and the request stays pending.
  f.registry().update("rep_v", {});
  EXPECT_EQ(test::error_message([&] {
              f.registry().decide_visibility(stale.request_id, false, "human", std::chrono::system_clock::now());
            }),
            "visibility request no longer matches the current Report revision");
  EXPECT_EQ(f.registry().list_visibility_requests(std::string("rep_v")).front().status, "pending");
  EXPECT_EQ(test::error_message([&] { f.registry().request_visibility("rep_v", ask(digest, "private")); }),
            "visibility approval requires the current sealed Report revision");
  // The denied, the expired and the pending request; the refused ones were not stored.
  EXPECT_EQ(f.registry().list_visibility_requests(std::nullopt).size(), 3u);
  f.registry().set_archived("rep_w", true);
  // The digest still names rep_w's current seal, so being archived is what stops the request.
  EXPECT_EQ(test::error_message([&] { f.registry().request_visibility("rep_w", ask(other, "private")); }),
            "archived reports cannot change visibility");
}

TEST(ReportVisibility, AnApprovalLeftRunningByAStoppedProcessIsRecoveredAsFailed) {
  test::ReportFixture f;
  const std::string digest = sealed_report(f, "rep_v");
  const auto request = f.registry().request_visibility("rep_v", ask(digest, "private"));
  // Approves without the finishing call that would normally follow, which is the state a process
  // leaves when it stops in between.
  f.registry().decide_visibility(request.request_id, true, "human", std::chrono::system_clock::now());
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(f.registry().recover_interrupted_visibility(now), 0u);  // still within its hosted step's time
  // The limit is measured against the time passed in. At the present moment nothing is recovered;
  // one second past the limit the request is marked failed with the interruption message.
  EXPECT_EQ(f.registry().recover_interrupted_visibility(now + kApprovedStaleAfter + std::chrono::seconds(1)), 1u);
  const auto recovered = f.registry().list_visibility_requests(std::nullopt).front();
  EXPECT_EQ(recovered.status, "failed");
  EXPECT_EQ(recovered.error, std::string(kInterruptedMessage));
}

// Joins a registry, a fake host and an event channel around one sealed report, rep_d. Member order
// matters: the digest is made by sealing through f, so f must be declared before it.
struct DecisionFixture {
  test::ReportFixture f;
  FakeReportHost host;
  std::pair<storage::CommittedEvents, storage::EventBroadcast::Receiver> channel =
      storage::EventBroadcast::create(16);
  std::optional<std::string> key = std::string(FakeReportHost::kKey);
  std::string digest = sealed_report(f, "rep_d");

  BackendResolver backend() {
    // The key is read when the resolver is called, not when it is built, so a test can clear it
    // between approvals. The appended slash makes the decisions run on a base address that ends in
    // one. The resolver holds this and must not outlive the fixture.
    return [this] { return HostedBackend{host.backend_url() + "/", key}; };
  }
  reports::ReportVisibilityRequest decide(const reports::ReportVisibilityRequestCreate& create) {
    const auto request = f.registry().request_visibility("rep_d", create);
    return decide_visibility_request(f.registry(), channel.first, request.request_id, true, backend());
  }
  // Approves a request that is expected to fail and returns the message. It also checks that the
  // stored request is failed with that same text, so the caller and the record agree. If nothing
  // were thrown, the status check would fail.
  std::string failure(const reports::ReportVisibilityRequestCreate& create) {
    const auto request = f.registry().request_visibility("rep_d", create);
    const std::string message = test::error_message(
        [&] { decide_visibility_request(f.registry(), channel.first, request.request_id, true, backend()); });
    const auto stored = f.registry().list_visibility_requests(std::nullopt).front();
    EXPECT_EQ(stored.status, "failed");
    EXPECT_EQ(stored.error, message);
    return message;
  }
};

TEST(ReportVisibilityDecision, ApprovalsShareThenPromoteOrUnpublishAndRecordTheOutcome) {
  DecisionFixture d;
  EXPECT_EQ(d.failure(ask(d.digest, "unpublished")), "sealed Report has not been shared");
  // Unpublishing something that was never shared is refused before the host is contacted.
  EXPECT_TRUE(d.host.requests().empty());

  const auto shared = d.decide(ask(d.digest, "private"));
  EXPECT_EQ(shared.status, "executed");
  auto event = d.channel.second.try_recv();
  ASSERT_TRUE(event);
  // The first share uploads the report and broadcasts that; later approvals of the same seal reuse
  // the upload.
  EXPECT_EQ(event->kind, "report.upload.committed");

  auto public_request = ask(d.digest, "public", "my-report");
  public_request.reason = "ready";
  EXPECT_EQ(d.decide(public_request).status, "executed");
  EXPECT_FALSE(d.channel.second.try_recv());  // already shared: nothing new to broadcast
  // Prepare and finalize come from the private approval and one promote from the public one, which
  // is why the last POST holds the promotion.
  EXPECT_EQ(d.host.requests("POST").size(), 3u);  // prepare, finalize, promote
  const nlohmann::json promote = nlohmann::json::parse(d.host.requests("POST").back().body);
  EXPECT_EQ(promote["reason"], "ready");
  EXPECT_EQ(promote["slug"], "my-report");
  // The id of the local request travels with the promotion, tying the change on the host to its
  // approval.
  EXPECT_TRUE(promote["approval_request_id"].get<std::string>().starts_with("rvr_"));

  EXPECT_EQ(d.decide(ask(d.digest, "unpublished")).status, "executed");
  EXPECT_EQ(d.host.requests("DELETE").size(), 1u);

  // The host now answers the promotion with a status other than the expected one. A reply alone is
  // not enough: its content is checked, and a mismatch stores the request as failed.
  d.host.tweak_promotion = [](nlohmann::json& a) { a["status"] = "pending"; };
  EXPECT_EQ(d.failure(ask(d.digest, "public", "my-report")), "Report promotion response changed public identity");
  // Cleared last, because approvals from here on have no account to act for. The seal was shared
  // before, yet a private approval still needs one.
  d.key.reset();
  EXPECT_EQ(d.failure(ask(d.digest, "private")), "Approving Report visibility requires a signed-in Orvex account");
}

}  // namespace
}  // namespace orvex::report_registry

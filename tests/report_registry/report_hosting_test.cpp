/*
 * Runs the sharing, opening, promoting and unpublishing of sealed reports against a fake host and
 * checks both the results and the requests that reached it. A share starts from a receipt digest,
 * posts a prepare request, puts the objects the host asks for, posts a finalize request and
 * records the outcome in the upload row. Opening goes the other way, from the committed URL back
 * to a bundle checked against its receipt. The host's hooks bend single answers, and its request
 * log shows when a refusal came before any contact. A report has to be sealed before it can be
 * shared, and shared before it can be opened.
 */
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_artifact_host.h"
#include "report_fixture.h"
#include "report_registry/hosting.h"
#include "support/errors.h"

namespace orvex::report_registry {
namespace {

using test::FakeReportHost;

// Creates a report with no blocks of its own and seals its first revision. The receipt digest it
// returns is the key for sharing and for the upload row.
std::string sealed_report(test::ReportFixture& f, const std::string& id = "rep_h") {
  reports::ReportCreateRequest request;
  request.id = id;
  request.title = "Hosted";
  f.registry().create(request);
  return f.registry().seal(id, 1).seal.receipt_digest;
}

TEST(ReportHosting, ShareCommitsOnceAndTheSharedReportOpensBackVerified) {
  test::ReportFixture f;
  FakeReportHost host;
  const std::string digest = sealed_report(f);

  // The base address ends in two slashes on purpose: the committed URL below is still the address
  // plus the path, with no doubled slash between them.
  const ShareResult shared = share_seal(f.registry(), digest, host.backend_url() + "//", FakeReportHost::kKey);
  EXPECT_EQ(shared.upload.state, "committed");
  EXPECT_EQ(shared.upload.publication_id, "pub_r1");
  EXPECT_EQ(shared.upload.publication_revision, 3);
  EXPECT_EQ(shared.upload.committed_url, host.backend_url() + FakeReportHost::publication_path());
  // The event is present only on the call that commits the upload; the repeated share below
  // returns none.
  ASSERT_TRUE(shared.event);
  EXPECT_EQ(shared.event->kind, "report.upload.committed");
  EXPECT_EQ(shared.event->payload, (nlohmann::json{{"receiptDigest", digest},
                                                   {"publicationId", "pub_r1"},
                                                   {"committedUrl", *shared.upload.committed_url}}));
  const auto status = f.registry().upload_status(digest);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "committed");

  const auto posts = host.requests("POST");
  // The first POST prepares the upload and the second finalizes it.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/artifacts/v1/forgeway/reports/prepare");
  const nlohmann::json prepare = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(prepare["schema_version"], "orvex.forgeway-report-upload.v1");
  EXPECT_EQ(prepare["report_id"], "rep_h");
  EXPECT_EQ(prepare["bundle_schema_version"], "orvex.report-bundle.v1");
  // The receipt is itself one of the three uploaded objects, beside data.json and index.html,
  // although it lists only the other two as its members.
  ASSERT_EQ(prepare["objects"].size(), 3u);
  EXPECT_EQ(prepare["objects"][1]["logical_path"], "index.html");
  EXPECT_EQ(prepare["objects"][1]["media_type"], "text/html; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(posts[1].body),
            (nlohmann::json{{"schema_version", "orvex.forgeway-report-upload.v1"},
                            {"report_id", "rep_h"},
                            {"receipt_digest", digest}}));
  // The account key goes to the service's own endpoints only; the upload targets must not receive
  // it.
  for (const auto& put : host.requests("PUT")) EXPECT_FALSE(put.header("authorization"));
  EXPECT_EQ(host.requests("PUT").size(), 3u);

  // Committed is final: a second share contacts nothing and changes nothing.
  const std::size_t before = host.requests().size();
  // The row's time is unchanged and the host's request count stays the same, so the stored row
  // alone answered this call.
  const ShareResult again = share_seal(f.registry(), digest, host.backend_url(), FakeReportHost::kKey);
  EXPECT_FALSE(again.event);
  EXPECT_EQ(again.upload.updated_at, status->updated_at);
  EXPECT_EQ(host.requests().size(), before);

  // The spaces around the URL are trimmed before it is checked, as happens with pasted text.
  const reports::ReportSealBundle opened =
      open_shared_url(" " + *shared.upload.committed_url + " ", host.backend_url(), std::string(FakeReportHost::kKey));
  EXPECT_EQ(opened.seal.receipt_digest, digest);
  EXPECT_EQ(opened.seal.report_id, "rep_h");
  EXPECT_EQ(opened.seal.report_revision, 1);
  EXPECT_EQ(opened.data, f.registry().get_seal(digest).data);
  const auto gets = host.requests("GET");
  // One request for the publication comes first, then one for each of the three members. The
  // receipt is fetched ahead of the page, and both lie under the publication's assets path.
  ASSERT_EQ(gets.size(), 4u);
  EXPECT_EQ(gets[1].path, FakeReportHost::publication_path() + "/assets/receipt.json");
  EXPECT_EQ(gets[3].path, FakeReportHost::publication_path() + "/assets/index.html");
}

TEST(ReportHosting, SharesOfOneSealRunOneAfterTheOtherAndACommittedRowIsFinal) {
  test::ReportFixture f;
  FakeReportHost host;
  const std::string digest = sealed_report(f);
  // The vector has its full size before the threads start, so the reference each thread holds to
  // its own element stays valid and no two threads write the same one.
  std::vector<ShareResult> results(3);
  std::vector<std::thread> shares;
  for (ShareResult& result : results) {
    shares.emplace_back([&] { result = share_seal(f.registry(), digest, host.backend_url(), FakeReportHost::kKey); });
  }
  // All threads must be joined before the results are read; until then an element may still be
  // being written.
  for (std::thread& t : shares) t.join();
  EXPECT_EQ(host.requests("POST").size(), 2u);  // one prepare, one finalize
  // Three shares, one event: the thread that commits gets it, and the two that come after find the
  // committed row and return without one.
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const ShareResult& r) { return r.event.has_value(); }), 1);

  reports::ReportUpload late;
  late.receipt_digest = digest;
  late.state = "failed";
  late.error = "too late";
  // The time is later than that of the committed row, so it is the state and not the age that
  // decides: a failure cannot replace a commit.
  late.updated_at = "2030-01-01T00:00:00+00:00";
  f.registry().write_upload(late);
  EXPECT_EQ(f.registry().upload_status(digest)->state, "committed");
}

TEST(ReportHosting, AFailedShareIsRecordedWithItsMessageAndRetriedFromTheStart) {
  test::ReportFixture f;
  FakeReportHost host;
  const std::string digest = sealed_report(f);
  // An empty function means that the host's answer is left as it is, so each case bends at most
  // one step: the key, the upload plan or the committed answer.
  struct Case {
    std::string key;
    std::function<void(nlohmann::json&)> plan;
    std::function<void(nlohmann::json&)> committed;
    std::string message;
  };
  // The cases follow the order of a share: first the key, then the plan, then the committed
  // answer. A blank key counts as not signed in. In the plan cases one target names a member that
  // is not in the bundle, or a digest that differs from the member's own. In the last two the
  // uploads have been made and only the final answer is refused.
  const Case cases[] = {
      {"  ", {}, {}, "Share requires a signed-in Orvex account"},
      {"wrong", {}, {}, "prepare private Report upload failed (401 Unauthorized): {\"error\":\"unauthorized\"}"},
      {FakeReportHost::kKey, [](nlohmann::json& p) { p["upload_targets"][0]["logical_path"] = "report.json"; }, {},
       "backend requested an undeclared bundle member"},
      {FakeReportHost::kKey, [](nlohmann::json& p) { p["upload_targets"][1]["digest_sha256"] = "00"; }, {},
       "backend upload target digest differs for index.html"},
      {FakeReportHost::kKey, {}, [](nlohmann::json& c) { c["status"] = "pending"; },
       "committed upload identity differs from its preparation"},
      {FakeReportHost::kKey, {}, [](nlohmann::json& c) { c["committed_url"] = "/r/abc/index.html"; },
       "private Report URL must not be a direct index.html asset"},
  };
  for (const Case& c : cases) {
    // Both hooks are set in every round, if only to empty ones, so a change from the case before
    // cannot leak into this one.
    host.tweak_plan = c.plan;
    host.tweak_committed = c.committed;
    EXPECT_EQ(test::error_message([&] { share_seal(f.registry(), digest, host.backend_url(), c.key); }), c.message);
    // All cases share one seal and so one row. The failed row is written over by the next failure,
    // and it does not stop a later share from starting again.
    const auto row = f.registry().upload_status(digest);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "failed");
    EXPECT_EQ(row->error, c.message);
    // Even when the host has answered the finalize request, a refused answer leaves no publication
    // id in the row.
    EXPECT_FALSE(row->publication_id);
  }
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM events WHERE kind = 'report.upload.committed'"), 0);

  // Only the targets the service names are sent; an empty plan still finalizes.
  host.tweak_plan = [](nlohmann::json& p) { p["upload_targets"] = nlohmann::json::array(); };
  host.tweak_committed = {};
  const std::size_t puts = host.requests("PUT").size();
  // This is the same seal that has just failed in every case above, now committed.
  EXPECT_EQ(share_seal(f.registry(), digest, host.backend_url(), FakeReportHost::kKey).upload.state, "committed");
  // The count did not move, so no object was sent: the plan decides what is uploaded, not the list
  // of objects in the prepare request.
  EXPECT_EQ(host.requests("PUT").size(), puts);
}

TEST(ReportHosting, OpeningASharedReportChecksTheUrlTheAssetRootAndTheMembers) {
  test::ReportFixture f;
  FakeReportHost host;
  const std::string digest = sealed_report(f);
  const std::string committed =
      *share_seal(f.registry(), digest, host.backend_url(), FakeReportHost::kKey).upload.committed_url;
  const std::string key = FakeReportHost::kKey;
  const std::string base = host.backend_url();
  // Taken after the share, so that any request counted beyond this number would come from a URL
  // that should have been refused.
  const std::size_t before = host.requests().size();

  const std::string origin = "private Report URL must use the configured Orvex backend origin";
  const std::string asset = "private Report URL must be a Report publication URL, not a direct asset";
  const std::pair<std::string, std::string> refused[] = {
      {committed + "?x=1", origin},
      {"http://127.0.0.2:" + std::to_string(host.server().port()) + FakeReportHost::publication_path(), origin},
      {committed + "/index.html/", asset},
      {base + "/other/v1/publications/pub_r1", asset},
      {"not a url", "private Report URL is invalid"},
  };
  for (const auto& [url, message] : refused) {
    EXPECT_EQ(test::error_message([&] { open_shared_url(url, base, key); }), message) << url;
  }
  // The URL is invalid too, but the answer is about the account, so the key is checked before the
  // URL is parsed. A key of only spaces, as in the next check, counts as none.
  EXPECT_EQ(test::error_message([&] { open_shared_url("not a url", base, std::nullopt); }),
            "opening a private shared Report requires a signed-in Orvex account");
  EXPECT_EQ(test::error_message([&] { open_shared_url(committed, base, std::string(" ")); }),
            "opening a private shared Report requires a signed-in Orvex account");
  EXPECT_EQ(host.requests().size(), before);

  // The members are fetched with the key, so only from the backend's own origin.
  host.asset_root = "http://127.0.0.2:1/assets/";
  EXPECT_EQ(test::error_message([&] { open_shared_url(committed, base, key); }),
            "Report publication asset_root must use the configured Orvex backend origin");
  // An asset root given as a path alone is accepted and taken as lying on the backend's own
  // origin.
  host.asset_root = FakeReportHost::publication_path() + "/assets";
  // The schema name is the right one, so this gets past the schema check and fails on its bytes,
  // which differ from those the receipt lists.
  host.tamper("data.json", R"({"schema_version":"orvex.report-bundle.v1"})");
  EXPECT_EQ(test::error_message([&] { open_shared_url(committed, base, key); }),
            "hosted report data.json does not match its receipt");
  // These bytes do not match the receipt either, yet the message is about the schema, so the
  // schema is checked before the digest.
  host.tamper("data.json", R"({"schema_version":"other"})");
  EXPECT_EQ(test::error_message([&] { open_shared_url(committed, base, key); }),
            "hosted Report data is not orvex.report-bundle.v1");
}

TEST(ReportHosting, PromotionAndUnpublishCheckTheAnswerAndFollowNoRedirect) {
  FakeReportHost host;
  const std::string base = host.backend_url() + "/";
  const std::string key = FakeReportHost::kKey;
  // The base ends in a slash and the slug has spaces around it; the request below has a single
  // slash in its path and the trimmed slug "my-report".
  const reports::ReportPromotion promoted =
      promote_publication("pub_r1", "  my-report ", base, key, std::string("rvr_1"), std::nullopt);
  EXPECT_EQ(promoted.status, "published");
  const auto post = host.requests("POST").back();
  EXPECT_EQ(post.path, "/artifacts/v1/forgeway/reports/pub_r1/promote");
  // The body is compared as text, with its keys in alphabetical order. A reason that was not given
  // is sent as null and not left out.
  EXPECT_EQ(post.body, R"({"approval_request_id":"rvr_1","reason":null,"schema_version":"orvex.forgeway-report-promotion.v1","slug":"my-report"})");

  EXPECT_EQ(unpublish_publication("pub_r1", base, key, std::string("no longer & needed")).status, "unpublished");
  // The reason travels in the query string, form encoded: a space becomes + and & becomes %26, so
  // it cannot start a second parameter. Without a reason there is no query at all.
  EXPECT_EQ(host.requests("DELETE").back().target,
            "/artifacts/v1/forgeway/reports/pub_r1/promote?reason=no+longer+%26+needed");
  unpublish_publication("pub_r1", base, key, std::nullopt);
  EXPECT_EQ(host.requests("DELETE").back().target, "/artifacts/v1/forgeway/reports/pub_r1/promote");

  // An empty unpublish_message means that the case does not apply to unpublishing and is skipped
  // there.
  struct Case {
    std::function<void()> bend;
    std::string promote_message;
    std::string unpublish_message;
  };
  // A changed slug is checked for promotion only, while a changed publication id is refused by
  // both calls. An error status is reported with the body of the answer. A redirect is treated as
  // such an error, and an empty JSON object fails as an answer that cannot be decoded.
  const Case cases[] = {
      {[&] { host.tweak_promotion = [](nlohmann::json& a) { a["slug"] = "other"; }; },
       "Report promotion response changed public identity", ""},
      {[&] { host.tweak_promotion = [](nlohmann::json& a) { a["publication_id"] = "pub_x"; }; },
       "Report promotion response changed public identity", "Report unpublish response changed public identity"},
      {[&] { host.promotion_reply = test::Reply::text(409, "taken"); },
       "promote Report publication failed (409 Conflict): taken",
       "unpublish Report publication failed (409 Conflict): taken"},
      {[&] { host.promotion_reply = test::Reply::redirect(302, host.backend_url() + "/elsewhere"); },
       "promote Report publication failed (302 Found): redirecting", "unpublish Report publication failed (302 Found): redirecting"},
      {[&] { host.promotion_reply = test::Reply::json(200, "{}"); }, "decode Report promotion",
       "decode Report unpublish"},
  };
  for (const Case& c : cases) {
    // Both hooks are cleared first because each case sets only one of them, and the other would
    // still hold what an earlier case left.
    host.tweak_promotion = {};
    host.promotion_reply.reset();
    c.bend();
    EXPECT_EQ(test::error_message([&] { promote_publication("pub_r1", "my-report", base, key, {}, {}); }),
              c.promote_message);
    if (!c.unpublish_message.empty()) {
      EXPECT_EQ(test::error_message([&] { unpublish_publication("pub_r1", base, key, {}); }), c.unpublish_message);
    }
  }
  EXPECT_EQ(host.requests("GET").size(), 0u);  // the redirect was not followed
  // The fixed "{}" reply of the last case is still in place. Had a request been sent, the error
  // would be about decoding, so the blank slug is refused before the host is asked.
  EXPECT_EQ(test::error_message([&] { promote_publication("pub_r1", "  ", base, key, {}, {}); }),
            "Publish report requires a public slug");
}

}  // namespace
}  // namespace orvex::report_registry

// The account client against a fake account service: the 60-second reuse per connection, the
// rejected key that empties the cache, the stale fallback, the credits-unknown report with its
// reason, and the key kept off plain http and redirects.
#include "cloud/account_client.h"

#include <gtest/gtest.h>

#include "support/fake_account_service.h"
#include "core/http_client.h"

namespace orvex::cloud {
namespace {

using nlohmann::json;
using orvex::test::Reply;
using orvex::test::FakeAccountService;

// Optional because read() also accepts the absence of a key; connection_identity() takes the bare
// text, hence *kKey below.
const std::optional<std::string> kKey = "key-1";

// The tests hand the time to read(), so the age of a copy is exact and no test has to wait.
time::Instant at(std::int64_t seconds, std::uint32_t nanos = 0) { return time::Instant{seconds, nanos}; }

TEST(AccountClient, AFetchSendsTheKeyAndStoresTheSnapshotWithTheReadsTime) {
  FakeAccountService service;
  service.serve_snapshot(orvex::test::snapshot_document());
  AccountCloudClient client;
  SnapshotRead read = client.read(service.base_url(), kKey, at(1000), false);

  ASSERT_TRUE(read.snapshot);
  EXPECT_EQ(read.snapshot->account.id, "acct_1");
  EXPECT_EQ(read.fetched_at, at(1000));
  EXPECT_FALSE(read.stale);
  EXPECT_FALSE(read.sign_in_required);
  EXPECT_EQ(read.message, std::nullopt);

  auto requests = service.requests_to(orvex::test::kSnapshotPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer key-1");
  EXPECT_EQ(requests[0].body, "");
  // A copy is filed under its URL and key together, so the lookup needs the same pair that was
  // used for the read.
  std::optional<CachedSnapshot> cached = client.cached_for(connection_identity(service.base_url(), *kKey));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->fetched_at, at(1000));
}

// Age is counted in whole seconds: 1059.9 minus 1000 is cut to 59 and reuses the copy, 1060 gives
// 60 and fetches. A clock set back to 900 gives a negative age, which also counts as fresh.
TEST(AccountClient, ACopyIsReusedForFiftyNineWholeSecondsOfItsOwnConnection) {
  struct Case {
    const char* name;
    time::Instant now;
    bool force;
    std::string base_suffix;  // appended to the base URL of the first read
    std::string key;
    bool fetches;
  };
  const std::vector<Case> cases = {
      {"59.9 s later", at(1059, 900'000'000), false, "", "key-1", false},
      {"60 s later", at(1060), false, "", "key-1", true},
      {"the clock went back", at(900), false, "", "key-1", false},
      {"forced", at(1001), true, "", "key-1", true},
      {"a trailing slash is another connection", at(1001), false, "/", "key-1", true},
      {"another key", at(1001), false, "", "key-2", true},
  };
  for (const Case& c : cases) {
    FakeAccountService service;
    service.serve_snapshot(orvex::test::snapshot_document());
    AccountCloudClient client;
    // Fills the cache at second 1000. The second read then differs from this one in time, force
    // flag, URL or key, as the case says.
    client.read(service.base_url(), kKey, at(1000), false);
    SnapshotRead read = client.read(service.base_url() + c.base_suffix, c.key, c.now, c.force);

    auto requests = service.requests_to(orvex::test::kSnapshotPath);
    // The first read accounts for one request, so 2 means that the second read fetched and 1 that
    // it was served from the cache.
    EXPECT_EQ(requests.size(), c.fetches ? 2u : 1u) << c.name;
    ASSERT_TRUE(read.snapshot) << c.name;
    // Reusing a copy does not renew its time; otherwise frequent reads could keep it alive beyond
    // the 60 seconds.
    EXPECT_EQ(read.fetched_at, c.fetches ? c.now : at(1000)) << c.name;
    EXPECT_FALSE(read.stale) << c.name;
  }
}

TEST(AccountClient, WithoutAKeyTheCacheIsEmptiedAndNothingIsSent) {
  FakeAccountService service;
  service.serve_snapshot(orvex::test::snapshot_document());
  AccountCloudClient client;
  client.read(service.base_url(), kKey, at(1000), false);

  SnapshotRead read = client.read(service.base_url(), std::nullopt, at(1001), false);
  EXPECT_TRUE(read.sign_in_required);
  EXPECT_FALSE(read.snapshot);
  EXPECT_EQ(read.message, std::nullopt);
  EXPECT_EQ(read.fetched_at, std::nullopt);
  // The copy was one second old and still fresh, so it was dropped for the missing key and not for
  // its age.
  EXPECT_FALSE(client.cached_for(connection_identity(service.base_url(), *kKey)));
  // Counts requests to every path, so a report would show up here as well as a fetch.
  EXPECT_EQ(service.server.requests().size(), 1u);
}

TEST(AccountClient, ARejectedKeyEmptiesTheCacheAndReturnsNoCopy) {
  for (int status : {401, 403}) {
    FakeAccountService service;
    service.serve_snapshot(orvex::test::snapshot_document());
    AccountCloudClient client;
    client.read(service.base_url(), kKey, at(1000), false);
    // Takes the place of the good answer, so the next fetch meets the rejection.
    service.serve_snapshot(Reply::json(status, R"({"error": "bad key"})"));

    // Forced, because the copy is one second old and would otherwise be returned without asking
    // the service.
    SnapshotRead read = client.read(service.base_url(), kKey, at(1001), true);
    EXPECT_TRUE(read.sign_in_required) << status;
    EXPECT_FALSE(read.snapshot) << status;
    EXPECT_FALSE(read.stale) << status;
    EXPECT_EQ(read.message, "Orvex Cloud rejected this device's key. Sign in again to continue.") << status;
    EXPECT_FALSE(client.cached_for(connection_identity(service.base_url(), *kKey))) << status;
    // No snapshot is left after a rejection, yet this does not count as credits unknown and no
    // report goes out.
    EXPECT_TRUE(service.requests_to(orvex::test::kReportPath).empty()) << status;
  }
}

TEST(AccountClient, AFailedFetchFallsBackToTheCachedCopyOfAnyAgeMarkedStale) {
  FakeAccountService service;
  service.serve_snapshot(orvex::test::snapshot_document());
  AccountCloudClient client;
  client.read(service.base_url(), kKey, at(1000), false);
  service.serve_snapshot(Reply::text(503, "down"));

  // Two ways to make a fetch happen despite a cached copy: forcing it after 5 seconds, or letting
  // 4000 seconds pass. The second round also shows that the first failure left the copy in place.
  for (auto [now, force] : {std::pair{at(1005), true}, std::pair{at(5000), false}}) {
    SnapshotRead read = client.read(service.base_url(), kKey, now, force);
    ASSERT_TRUE(read.snapshot);
    EXPECT_TRUE(read.stale);
    // Still the time of the successful read, so a failed attempt does not make the copy look
    // newer.
    EXPECT_EQ(read.fetched_at, at(1000));
    EXPECT_EQ(read.message, "Orvex Cloud is unavailable right now.");
    EXPECT_FALSE(read.sign_in_required);
  }
  // A report is sent only when there is no copy to fall back on.
  EXPECT_TRUE(service.requests_to(orvex::test::kReportPath).empty());
}

TEST(AccountClient, AFailureWithNothingCachedReportsTheCreditsUnknownOncePerRead) {
  // Both documents are valid except for one change, so the unknown schema and the missing account
  // are each tested alone.
  json other_schema = orvex::test::snapshot_document();
  other_schema["schema_version"] = "orvex.desktop-account.v2";
  json no_account = orvex::test::snapshot_document();
  no_account.erase("account");
  struct Case {
    Reply reply;
    std::string message;
    std::string reason;
  };
  // Any status other than 200 here is a failed request, with 418 standing for codes that have no
  // text of their own. A 200 whose body cannot be used is a malformed snapshot, and an unknown
  // schema gets a separate message asking for an update.
  const std::vector<Case> cases = {
      {Reply::text(500, "boom"), "Orvex Cloud is unavailable right now.", "request_failed"},
      {Reply::text(404, ""), "This Orvex backend does not serve the desktop account snapshot yet.", "request_failed"},
      {Reply::text(429, ""), "Orvex Cloud is refreshing accounts too often right now. Try again shortly.",
       "request_failed"},
      {Reply::text(418, ""), "Orvex Cloud returned an unexpected response (418).", "request_failed"},
      {Reply::json(200, ""), "Orvex Cloud sent an account snapshot Orvex Desktop could not read.", "malformed_snapshot"},
      {Reply::json(200, no_account.dump()), "Orvex Cloud sent an account snapshot Orvex Desktop could not read.",
       "malformed_snapshot"},
      {Reply::json(200, other_schema.dump()),
       "Orvex Cloud sent an account format this version of Orvex Desktop cannot read. Update Orvex Desktop.",
       "malformed_snapshot"},
  };
  for (const Case& c : cases) {
    FakeAccountService service;
    service.serve_snapshot(c.reply);
    AccountCloudClient client;
    // Both rounds use the same time and are not forced. A failure is not cached, so the second
    // read fetches again and sends a second report: 1 after round one, 2 after round two.
    for (size_t round = 1; round <= 2; ++round) {
      // The added slash must not break the paths: snapshot and report are still found at their
      // usual addresses.
      SnapshotRead read = client.read(service.base_url() + "/", kKey, at(1000), false);
      EXPECT_FALSE(read.snapshot) << c.message;
      EXPECT_EQ(read.fetched_at, std::nullopt);
      EXPECT_FALSE(read.stale);
      EXPECT_FALSE(read.sign_in_required);
      EXPECT_EQ(read.message, c.message);

      auto reports = service.requests_to(orvex::test::kReportPath);
      ASSERT_EQ(reports.size(), round) << c.message;
      // Compared as text, which fixes the order of the fields and the absence of spaces.
      EXPECT_EQ(reports.back().body, R"({"reason":")" + c.reason + R"(","surface":"desktop_account"})");
      EXPECT_EQ(reports.back().header("authorization"), "Bearer key-1");
      EXPECT_EQ(reports.back().header("content-type"), "application/json");
    }
  }
}

TEST(AccountClient, ATimeoutBeforeTheAnswerIsARequestFailure) {
  FakeAccountService service;
  // A complete, valid answer, so the delay is the only reason left for the read to fail.
  Reply slow = Reply::json(200, orvex::test::snapshot_document().dump());
  slow.delay = std::chrono::seconds(5);
  service.serve_snapshot(slow);
  // The limit of 300 ms is far below the 5 second delay, so the outcome does not hang on the speed
  // of the machine.
  AccountCloudClient client(std::chrono::milliseconds(300));
  SnapshotRead read = client.read(service.base_url(), kKey, at(1000), false);
  EXPECT_EQ(read.message, "Orvex Cloud is unavailable right now.");
  auto reports = service.requests_to(orvex::test::kReportPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"reason":"request_failed","surface":"desktop_account"})");
}

TEST(AccountClient, AFailedReportIsOneLineOnStandardErrorAndChangesNothing) {
  FakeAccountService service;
  service.serve_snapshot(Reply::text(500, ""));
  // The snapshot and its report now both fail, with different codes, so the log line can be traced
  // to the report's 503.
  service.server.on("POST", orvex::test::kReportPath, Reply::text(503, "no"));
  AccountCloudClient client;
  ::testing::internal::CaptureStderr();
  SnapshotRead read = client.read(service.base_url(), kKey, at(1000), false);
  std::string log = ::testing::internal::GetCapturedStderr();
  // Exact equality rules out further lines, such as one for the snapshot's own failure.
  EXPECT_EQ(log, "credits_unknown observability report failed with status 503 Service Unavailable\n");
  // The caller is told about the failed snapshot only; the failed report does not replace that
  // message.
  EXPECT_EQ(read.message, "Orvex Cloud is unavailable right now.");
  EXPECT_FALSE(read.snapshot);
}

TEST(AccountClient, TheKeyIsNeverSentOverPlainHttpBeyondLoopbackNorToARedirect) {
  FakeAccountService service;
  service.serve_snapshot(orvex::test::snapshot_document());
  // 0.0.0.0 reaches this machine's loopback listener, but is not a loopback name.
  const std::string unsafe_base = "http://0.0.0.0:" + std::to_string(service.server.port());
  // Sent without a key, to prove that this address reaches the service. Without it, an unreachable
  // address would also produce no requests and the test would pass for the wrong reason.
  http::Client().send(http::Request::get(unsafe_base + "/probe"));
  ASSERT_EQ(service.server.requests().size(), 1u) << "the route to the fake service does not work";

  AccountCloudClient client;
  ::testing::internal::CaptureStderr();
  SnapshotRead read = client.read(unsafe_base, kKey, at(1000), false);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read.message, "Orvex Cloud is unavailable right now.");
  // The probe is still the only request, so neither the snapshot fetch nor the report, which would
  // both carry the key, was sent.
  EXPECT_EQ(service.server.requests().size(), 1u) << "a request with the key went out";
  // The report is refused by the same rule as the fetch, and its log line is the visible trace of
  // that.
  EXPECT_NE(log.find("credits_unknown observability report failed: refusing to send the API key over plain http"),
            std::string::npos)
      << log;

  service.serve_snapshot(Reply::redirect(302, service.server.url("/elsewhere")));
  // Back on the loopback address, where the key may be sent. The same client can be used, as the
  // refused read left nothing in its cache.
  read = client.read(service.base_url(), kKey, at(1000), false);
  EXPECT_EQ(read.message, "Orvex Cloud returned an unexpected response (302).");
  EXPECT_TRUE(service.requests_to("/elsewhere").empty());
}

// Equal input must give an equal identity, and the URL is taken as written: a trailing slash makes
// another connection, which is why such a read fetches again above.
TEST(ConnectionIdentity, SeparatesTheUrlFromTheKey) {
  EXPECT_EQ(connection_identity("https://api.orvex.dev", "k"), connection_identity("https://api.orvex.dev", "k"));
  EXPECT_NE(connection_identity("https://api.orvex.dev", "k"), connection_identity("https://api.orvex.dev/", "k"));
  EXPECT_NE(connection_identity("https://a.dev", "bk"), connection_identity("https://a.devb", "k"));
  EXPECT_NE(connection_identity("u", "k1"), connection_identity("u", "k2"));
}

}  // namespace
}  // namespace orvex::cloud

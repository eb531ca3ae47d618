// The account summary: the signed-out states, a cloud snapshot rendered in dollars, the
// development plan of a local profile without a snapshot (seeded once, spending summed for the
// month), the failure branches, and the summary and sign-out page commands.
#include "cloud/account_summary.h"

#include <gtest/gtest.h>

#include "support/fake_account_service.h"
#include "cloud/account_settings.h"
#include "cloud/commands.h"
#include "cloud/vantel/service.h"
#include "config/api_key.h"
#include "config/commands.h"
#include "storage/storage.h"
#include "support/command_harness.h"
#include "support/roots.h"
#include "support/temp_dir.h"
#include "usage_rows.h"

namespace orvex::cloud {
namespace {

using nlohmann::json;
using orvex::test::Reply;

// Profile names are compared after trimming and without regard to case, so "  Local-Slot1\t"
// matches. Blanks inside the name are kept, which is why "lo cal" does not match, and the match is
// on whole names: local-slot2 is refused although it starts like a local one.
TEST(AccountSummaryInputs, ProfilesAndOriginsAreClassified) {
  for (const char* profile : {"local", "local-slot1", "  Local-Slot1\t", "LOCAL"}) {
    EXPECT_TRUE(is_local_only_profile(profile)) << profile;
  }
  for (const char* profile : {"", "local-slot2", "prod", "lo cal"}) {
    EXPECT_FALSE(is_local_only_profile(profile)) << profile;
  }
  // The local host is recognised ahead of the product domain: localhost.orvex.dev falls under both
  // and must come out as local. Subdomains such as staging count as prod, and a foreign host is
  // dev.
  const std::vector<std::pair<std::string, std::string>> origins = {
      {"http://localhost:3000", "local"},        {"http://127.0.0.1:8123", "local"},
      {"https://orvex.dev", "prod"},             {"https://staging.orvex.dev", "prod"},
      {"https://sign-in.example.com", "dev"},    {"http://localhost.orvex.dev", "local"},
  };
  for (const auto& [origin, environment] : origins) EXPECT_EQ(environment_of(origin), environment) << origin;
}

// One client serves a whole test, so a snapshot read by one summary call stays cached for the
// next; the tests about stale figures and about changing states depend on that.
class Summaries : public ::testing::Test {
 protected:
  // Either amount may be missing, to tell a row with a billed cost from one with just an estimate.
  // The running counter gives every row its own id.
  void add_usage(std::optional<double> billed, std::optional<double> estimated, const std::string& created_at) {
    test::add_usage(database, "u" + std::to_string(++records), billed, estimated, created_at);
  }
  // The request goes to the fake service whatever origin is passed; the origin decides the
  // environment shown. That is why a "local" profile can appear with environment "prod" in the
  // expectations below.
  nlohmann::ordered_json summary(const std::string& profile, bool force = false, std::string origin = "https://orvex.dev") {
    config::BackendSettings settings;
    settings.profile = profile;
    settings.api_key_configured = key.has_value();
    config::ResolvedBackend backend;
    backend.backend_url = service.base_url();
    backend.api_key = key;
    return account_summary_now(database, client, settings, backend, origin, now, force);
  }
  // Returns the raw JSON text, or nothing when no development plan has been stored, so tests can
  // tell "not seeded" from "seeded".
  std::optional<std::string> stored_plan() { return read_setting(database, kDevPlanSetting); }

  // Declared ahead of the database, which opens inside it; members are destroyed in reverse order,
  // so the database is gone before its directory.
  orvex::test::TempDir dir;
  storage::Database database = storage::Storage::open(dir / "data").database;
  orvex::test::FakeAccountService service;
  AccountCloudClient client;
  std::optional<std::string> key = "key-1";
  // The time is handed to each summary call, so a test moves the clock by assigning here, and
  // month limits and timestamps come out the same on every run.
  time::Instant now = time::parse_rfc3339("2026-03-15T12:00:00Z");
  int records = 0;
};

TEST_F(Summaries, WithoutAnAcceptedKeyTheDeviceIsLocalOnlyUntilItWasPaired) {
  const std::string local_only =
      R"({"signedIn":false,"state":"local_only","environment":"prod","source":"none","billing":{},"catalog":[],"stale":false})";
  // With no key at all the answer comes from local state, and the check on the request list proves
  // that the service was not asked.
  key.reset();
  EXPECT_EQ(summary("prod").dump(), local_only);
  EXPECT_TRUE(service.server.requests().empty());

  // A rejected key reads as signed out too, without the rejection as an error.
  key = "key-1";
  service.serve_snapshot(Reply::text(401, ""));
  // The local profile is used on purpose: a rejected key must not fall through to the development
  // plan that this profile shows when the service merely lacks the snapshot.
  EXPECT_EQ(summary("local").dump(), local_only);
  // The same rejection now reads as signed_out, because the recorded pairing shows that this
  // device had been signed in before.
  mark_paired(database, now);
  nlohmann::ordered_json paired = summary("prod");
  EXPECT_EQ(paired["state"], "signed_out");
  EXPECT_FALSE(paired.contains("error"));
  // The local profile was asked for above, yet no plan may have been seeded on the signed-out
  // path.
  EXPECT_FALSE(stored_plan());
}

TEST_F(Summaries, ASnapshotIsRenderedInDollars) {
  // Starts from a readable document and replaces the members under test. The values are chosen to
  // be told apart: today has billed_cents 1234 and nominal_cents 9999, so a costUsd of 12.34 shows
  // that the billed amount is used.
  json document = orvex::test::snapshot_document();
  document["account"] = {{"id", "acct_1"}, {"display_name", "Ada"}, {"email", "ada@example.com"}, {"avatar_url", "x"}};
  document["organization"] = {{"id", "org_1"}, {"role", "owner"}};
  document["plan"] = {{"tier", "pro"}, {"display_name", "Pro"}, {"state", "trialing"}, {"price_cents", 2000},
                      {"renews_at", "2026-04-01T00:00:00Z"}, {"is_paid", true}};
  document["allowance"] = {{"limit_cents", 5000}, {"used_cents", 1234}, {"remaining_cents", 3766},
                           {"resets_at", "2026-04-01T00:00:00Z"}, {"source", "plan"}};
  document["usage"] = {{"today", {{"events", 3}, {"billed_cents", 1234}, {"nominal_cents", 9999}}},
                       {"seven_days", {{"events", 10}, {"billed_cents", 2001}, {"nominal_cents", 0}}},
                       {"thirty_days", {{"events", 42}, {"billed_cents", 0}, {"nominal_cents", 0}}}};
  document["billing_actions"] = {{"portal_url", "https://billing.stripe.com/p/1"}, {"upgrade_tier", "team"}};
  document["catalog"] = {{{"tier", "team"}, {"display_name", "Team"}, {"price_cents", 4999},
                          {"monthly_allowance_cents", 10000}, {"interval", "month"}}};
  service.serve_snapshot(document);

  nlohmann::ordered_json shown = summary("prod");
  // Comparing the whole text of an ordered_json also pins the order of the members and the absence
  // of others: avatar_url, is_paid and the catalog interval are sent but not shown. The outer
  // state comes from status, the inner one from the plan, hence "active" beside "trialing". Cents
  // are divided by 100, so 3766 becomes 37.66.
  EXPECT_EQ(shown.dump(),
            R"({"signedIn":true,"state":"active","environment":"prod","source":"cloud","accountId":"acct_1",)"
            R"("displayName":"Ada","email":"ada@example.com","organization":{"id":"org_1","role":"owner"},)"
            R"("plan":{"name":"Pro","tier":"pro","state":"trialing","metered":true,"monthlyAllowanceUsd":50.0,)"
            R"("usedUsd":12.34,"remainingUsd":37.66,"resetsAt":"2026-04-01T00:00:00Z",)"
            R"("renewsAt":"2026-04-01T00:00:00Z","source":"cloud"},)"
            R"("cloudUsage":{"today":{"events":3,"costUsd":12.34},"sevenDays":{"events":10,"costUsd":20.01},)"
            R"("thirtyDays":{"events":42,"costUsd":0.0}},)"
            R"("billing":{"portalUrl":"https://billing.stripe.com/p/1","upgradeTier":"team"},)"
            R"("catalog":[{"tier":"team","displayName":"Team","priceUsd":49.99,"monthlyAllowanceUsd":100.0}],)"
            R"("lastUpdated":"2026-03-15T12:00:00+00:00","stale":false})");

  // The backend cannot be reached: the cached figures, marked stale, with the reason.
  service.serve_snapshot(Reply::text(503, ""));
  // Thirty seconds after the successful read, so that lastUpdated can be seen to keep the time of
  // that read and not the time of the failed one.
  now = time::parse_rfc3339("2026-03-15T12:00:30Z");
  // Forced, so that the service is asked again although a snapshot is cached.
  nlohmann::ordered_json stale = summary("prod", /*force=*/true);
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["error"], "Orvex Cloud is unavailable right now.");
  EXPECT_EQ(stale["lastUpdated"], "2026-03-15T12:00:00+00:00");
  EXPECT_EQ(stale["plan"]["usedUsd"], 12.34);
}

TEST_F(Summaries, TheAccountStateAndAllowanceFollowTheSnapshot) {
  // Status words are matched exactly. A different case, the spelling "cancelled" and an empty text
  // are all reported as "unknown" and do not fail the read.
  const std::vector<std::pair<std::string, std::string>> states = {
      {"active", "active"}, {"limited", "limited"}, {"past_due", "past_due"}, {"canceled", "canceled"},
      {"Active", "unknown"}, {"cancelled", "unknown"}, {"", "unknown"}};
  for (const auto& [status, state] : states) {
    json document = orvex::test::snapshot_document();
    document["status"] = status;
    // Without a limit the plan is not metered. The allowance in dollars is then left out, the
    // unknown spending is null and not 0, and the 5 remaining cents are still shown as 0.05.
    document["allowance"] = {{"remaining_cents", 5}};
    service.serve_snapshot(document);
    // Forced because the client is shared by the loop: a cached snapshot from the previous status
    // could otherwise answer for this one.
    nlohmann::ordered_json shown = summary("prod", /*force=*/true);
    EXPECT_EQ(shown["state"], state) << status;
    EXPECT_EQ(shown["plan"]["metered"], false);
    EXPECT_FALSE(shown["plan"].contains("monthlyAllowanceUsd"));
    EXPECT_TRUE(shown["plan"]["usedUsd"].is_null());
    EXPECT_EQ(shown["plan"]["remainingUsd"], 0.05);
  }
}

TEST_F(Summaries, ALocalProfileWithoutASnapshotShowsTheDevelopmentPlan) {
  // The first instant of March counts and the last second of February does not, which fixes the
  // lower edge of the month. The billed amount is used where there is one, else the estimate: 10.0
  // + 2.346 = 12.346, shown as 12.35, and 200 - 12.346 = 187.654, shown as 187.65.
  add_usage(10.0, std::nullopt, "2026-03-01T00:00:00+00:00");
  add_usage(std::nullopt, 2.346, "2026-03-14T08:00:00+00:00");
  add_usage(99.0, std::nullopt, "2026-02-28T23:59:59+00:00");  // last month
  nlohmann::ordered_json shown = summary("  Local-Slot1 ");  // nothing answers the snapshot: 404
  // The missing snapshot is still reported in error while the state is active, so the page can
  // show the plan and the reason together. No lastUpdated or cloudUsage appears, since nothing was
  // read from the service.
  EXPECT_EQ(shown.dump(),
            R"({"signedIn":true,"state":"active","environment":"prod","source":"dev_seed","accountId":"dev-local",)"
            R"("displayName":"Orvex Dev","plan":{"name":"Orvex Dev","tier":"dev","state":"active","metered":true,)"
            R"("monthlyAllowanceUsd":200.0,"usedUsd":12.35,"remainingUsd":187.65,)"
            R"("resetsAt":"2026-04-01T00:00:00+00:00","source":"dev_seed"},"billing":{},"catalog":[],"stale":false,)"
            R"("error":"This Orvex backend does not serve the desktop account snapshot yet."})");
  // The plan is stored in cents, 20000 for the 200.0 dollars shown, with the time of the first
  // summary as seeded_at.
  json seeded = json::parse(*stored_plan());
  EXPECT_EQ(seeded, (json{{"name", "Orvex Dev"}, {"monthly_allowance_cents", 20000},
                          {"seeded_at", "2026-03-15T12:00:00+00:00"}}));

  // The stored plan is read back, not reseeded; overspending leaves nothing, never less.
  database.with_conn([](storage::Connection& conn) {
    // Written directly over the seeded row. The new seeded_at is "x", which is no time at all, and
    // the plan is still accepted: the member has to be there, but its content does not matter for
    // reading.
    conn.execute("UPDATE runtime_settings SET value_json = ?1 WHERE key = ?2",
                 std::string(R"({"name":"Team Dev","monthly_allowance_cents":25000,"seeded_at":"x"})"),
                 std::string(kDevPlanSetting));
  });
  // Brings the month to 10.0 + 2.346 + 237.654 = 250.0, which is the whole allowance of 25000
  // cents, so the remainder is 0.0.
  add_usage(237.654, std::nullopt, "2026-03-15T00:00:00+00:00");
  nlohmann::ordered_json spent = summary("local");
  EXPECT_EQ(spent["plan"]["name"], "Team Dev");
  EXPECT_EQ(spent["plan"]["usedUsd"], 250.0);
  EXPECT_EQ(spent["plan"]["remainingUsd"], 0.0);

  // December rolls over into January.
  now = time::parse_rfc3339("2026-12-31T23:59:59Z");
  // The reset is the first instant of the next month, so from month 12 both the month and the year
  // have to change.
  EXPECT_EQ(summary("local")["plan"]["resetsAt"], "2027-01-01T00:00:00+00:00");
}

TEST_F(Summaries, WithoutASnapshotOrAReadablePlanTheStateIsError) {
  // Lacks seeded_at, which is enough to make the plan unreadable although the name and the
  // allowance are present.
  const std::string broken = R"({"name":"Orvex Dev","monthly_allowance_cents":20000})";
  // Stored before the first summary, so that the seeding step finds a value already in place.
  write_setting_once(database, kDevPlanSetting, broken, "2026-03-01T00:00:00+00:00");
  service.serve_snapshot(Reply::text(500, ""));
  // The local profile keeps its dev-local identity even without a plan, while source falls back to
  // "none". The error is the one from the failed snapshot and says nothing of the stored plan.
  EXPECT_EQ(summary("local").dump(),
            R"({"signedIn":true,"state":"error","environment":"prod","source":"none","accountId":"dev-local",)"
            R"("displayName":"Orvex Dev","billing":{},"catalog":[],"stale":false,)"
            R"("error":"Orvex Cloud is unavailable right now."})");
  // An unreadable plan is left as it was; reseeding would overwrite what somebody had stored.
  EXPECT_EQ(stored_plan(), broken);
  // A profile that is not local gets no development identity, so accountId and displayName are
  // missing here. The environment follows the localhost origin, not the profile name.
  EXPECT_EQ(summary("staging", false, "http://localhost:3000").dump(),
            R"({"signedIn":true,"state":"error","environment":"local","source":"none","billing":{},"catalog":[],)"
            R"("stale":false,"error":"Orvex Cloud is unavailable right now."})");

  // A database that cannot be read fails the development plan, and with it the summary.
  database.with_conn([](storage::Connection& conn) { conn.execute("DROP TABLE runtime_settings"); });
  // A missing table is raised as an error, unlike an unreadable value, which just gives the error
  // state. The prod profile gets through because it has no development plan to look up.
  EXPECT_THROW(summary("local"), Error);
  EXPECT_NO_THROW(summary("prod"));
}

// The page commands over a temporary configuration: the prod profile, whose key lives in the
// env file.
class AccountCommands : public ::testing::Test {
 protected:
  // The body runs once all members are built, so rows can be used here although it is declared
  // last. The client and the service are put in as shared objects that the command handlers look
  // up. The Storage is a copy, but it reaches the same database: a pairing marked through the
  // member is seen by the commands.
  AccountCommands() {
    rows.shared().put(std::make_shared<storage::Storage>(storage));
    rows.shared().put(std::make_shared<AccountCloudClient>());
    rows.shared().put(vantel);
  }

  // Comes first because the storage below opens inside this root and the commands read their
  // configuration from it.
  orvex::test::TempRoots roots;
  storage::Storage storage = storage::Storage::open(roots.root() / "data");
  std::shared_ptr<vantel::VantelRuntime> runtime = std::make_shared<vantel::VantelRuntime>();
  // Built from storage and runtime, so it has to stay below both. The test keeps its own pointer
  // to reload the configuration and to watch the runtime's client.
  std::shared_ptr<vantel::VantelService> vantel = std::make_shared<vantel::VantelService>(
      storage.database, storage::EventBroadcast::create(16).first, nullptr, runtime,
      std::make_shared<vantel::VantelProviderManager>(runtime, storage.database));
  // Both command sets are registered, the configuration's and the cloud's own.
  orvex::test::CommandHarness rows{[](contract::CommandRegistry& registry) {
    config::register_commands(registry);
    register_commands(registry);
  }};
};

// The fixture starts with no key and no recorded pairing, so both the plain and the refreshing
// command must answer local_only.
TEST_F(AccountCommands, SummariesAndSignOut) {
  for (const char* command : {"account_get_summary", "account_refresh"}) {
    nlohmann::ordered_json shown = rows.result(command);
    EXPECT_EQ(shown["state"], "local_only") << command;
    EXPECT_EQ(shown["environment"], "prod") << command;
    EXPECT_EQ(rows.mismatches(command, shown), std::vector<std::string>{}) << command;
  }

  config::store_api_key("key-1");
  // Storing the key does not by itself give the runtime a client in this test; the reload does.
  // The assertion below makes sure there is a client for the sign-out to remove.
  vantel->reload_config();
  ASSERT_TRUE(runtime->has_client());
  // Without this mark the summary after the sign-out would read local_only, as in the loop above,
  // and not signed_out.
  mark_paired(storage.database, time::now());
  // Signing out answers with the backend settings as they stand afterwards, so the page needs no
  // second call to see that the key is gone.
  nlohmann::ordered_json settings = rows.result("account_sign_out");
  EXPECT_EQ(settings["apiKeyConfigured"], false);
  EXPECT_EQ(settings["apiKeyFingerprint"], nullptr);
  EXPECT_EQ(rows.mismatches("account_sign_out", settings), std::vector<std::string>{});
  // The running service must let go of the old key as well; clearing the env file alone would
  // leave the client signed in until the next reload.
  EXPECT_FALSE(runtime->has_client());
  EXPECT_EQ(rows.result("account_get_summary")["state"], "signed_out");

  // A key from the launching environment cannot be signed out of here.
  roots.env().set("ORVEX_API_KEY", "from-env");
  // Sent with call and not result, because the refusal itself is examined. The message names the
  // variable, since the user has to remove it outside the application.
  orvex::test::PageAnswer refused = rows.call("account_sign_out");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(),
            "the API key comes from the process environment; remove ORVEX_API_KEY from the launching environment to "
            "sign out");
}

}  // namespace
}  // namespace orvex::cloud

// Reading the cloud account snapshot: every field of a full document, the defaults of a minimal
// one, the documents that cannot be read, and the schema versions this version accepts.
#include "cloud/account_snapshot.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace orvex::cloud {
namespace {

// Optional members are either left out or null here: organization and limit_cents are null, while
// schema_version, usage, billing_actions, catalog, generated_at and degraded are missing. The
// defaults test relies on both forms being read as "not given".
constexpr const char* kMinimal = R"({
  "status": "active",
  "account": {"id": "acct_1"},
  "organization": null,
  "plan": {"tier": "free", "display_name": "Free", "state": "active"},
  "allowance": {"limit_cents": null}
})";

// The document also carries later_key, which no field takes up; the read must ignore it, so a
// server can add members without breaking readers of this version. Inside the record, thirty_days
// is empty and portal_url is null, to show defaults one level down.
TEST(CloudSnapshot, ReadsEveryFieldOfAFullDocument) {
  CloudSnapshot s = read_cloud_snapshot(R"({
    "schema_version": "orvex.desktop-account.v1",
    "status": "past_due",
    "account": {"id": "acct_1", "display_name": "Ada", "email": "ada@example.com", "avatar_url": "https://a/x.png"},
    "organization": {"id": "org_1", "display_name": "Lab", "role": "owner"},
    "plan": {"tier": "pro", "display_name": "Pro", "state": "active", "price_cents": 2000,
             "renews_at": "2026-04-01T00:00:00Z", "is_paid": true},
    "allowance": {"limit_cents": 5000, "used_cents": 1200, "remaining_cents": 3800,
                  "resets_at": "2026-04-01T00:00:00Z", "source": "plan"},
    "usage": {"today": {"events": 3, "billed_cents": 40, "nominal_cents": 55},
              "seven_days": {"events": 9}, "thirty_days": {}},
    "billing_actions": {"checkout_url": "https://checkout.stripe.com/x", "portal_url": null, "upgrade_tier": "team"},
    "catalog": [{"tier": "team", "display_name": "Team", "price_cents": 9000,
                 "monthly_allowance_cents": 20000, "interval": "month"}],
    "generated_at": "2026-03-01T10:00:00Z",
    "degraded": ["usage"],
    "later_key": {"ignored": true}
  })");
  EXPECT_EQ(s.schema_version, "orvex.desktop-account.v1");
  EXPECT_EQ(s.status, "past_due");
  EXPECT_EQ(s.account.display_name, "Ada");
  EXPECT_EQ(s.account.email, "ada@example.com");
  EXPECT_EQ(s.account.avatar_url, "https://a/x.png");
  // An assertion that stops the test, because the next line dereferences the optional.
  ASSERT_TRUE(s.organization);
  EXPECT_EQ(s.organization->role, "owner");
  EXPECT_EQ(s.plan.price_cents, 2000);
  EXPECT_EQ(s.plan.renews_at, "2026-04-01T00:00:00Z");
  EXPECT_TRUE(s.plan.is_paid);
  EXPECT_EQ(s.allowance.limit_cents, 5000);
  EXPECT_EQ(s.allowance.used_cents, 1200);
  EXPECT_EQ(s.allowance.remaining_cents, 3800);
  EXPECT_EQ(s.allowance.source, "plan");
  EXPECT_EQ(s.usage.today.nominal_cents, 55);
  EXPECT_EQ(s.usage.seven_days.events, 9);
  // seven_days sends events alone, so the counters it leaves out read as 0 and not as an error;
  // the empty thirty_days object gives 0 events in the same way.
  EXPECT_EQ(s.usage.seven_days.billed_cents, 0);
  EXPECT_EQ(s.usage.thirty_days.events, 0);
  EXPECT_EQ(s.billing_actions.checkout_url, "https://checkout.stripe.com/x");
  EXPECT_EQ(s.billing_actions.portal_url, std::nullopt);
  EXPECT_EQ(s.billing_actions.upgrade_tier, "team");
  // Stops the test before the two lines below index an empty vector.
  ASSERT_EQ(s.catalog.size(), 1u);
  EXPECT_EQ(s.catalog[0].monthly_allowance_cents, 20000);
  EXPECT_EQ(s.catalog[0].interval, "month");
  EXPECT_EQ(s.generated_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(s.degraded, std::vector<std::string>{"usage"});
}

TEST(CloudSnapshot, AMinimalDocumentReadsWithItsDefaults) {
  CloudSnapshot s = read_cloud_snapshot(kMinimal);
  EXPECT_EQ(s.schema_version, "");
  EXPECT_FALSE(s.organization);
  EXPECT_EQ(s.plan.price_cents, 0);
  EXPECT_FALSE(s.plan.is_paid);
  EXPECT_EQ(s.allowance.limit_cents, std::nullopt);
  EXPECT_EQ(s.allowance.remaining_cents, std::nullopt);
  EXPECT_EQ(s.allowance.source, "");
  // One counter from each of the three windows, with a different member each time; the sum is 0
  // when the missing usage object leaves all three at zero.
  EXPECT_EQ(s.usage.today.events + s.usage.seven_days.billed_cents + s.usage.thirty_days.nominal_cents, 0);
  EXPECT_FALSE(s.billing_actions.checkout_url || s.billing_actions.portal_url || s.billing_actions.upgrade_tier);
  EXPECT_TRUE(s.catalog.empty());
  EXPECT_EQ(s.generated_at, "");
  EXPECT_TRUE(s.degraded.empty());
}

TEST(CloudSnapshot, ADocumentThatBreaksTheRecordCannotBeRead) {
  // Valid fragments shared by the cases, so that a case fails for the fault in its name and not
  // for some other gap in the text.
  const std::string plan = R"("plan": {"tier": "free", "display_name": "Free", "state": "active"})";
  // The text must end in the two characters of the empty allowance object: the fractional case
  // cuts them off with substr and appends an allowance of its own, giving "allowance":
  // {"remaining_cents": 1.5}.
  const std::string rest = R"("account": {"id": "a"}, )" + plan + R"(, "allowance": {})";
  // A repeated status is refused even though both values agree. A usage count may be missing, as
  // the full document shows, but may not be null, unlike limit_cents, where null is a legal value.
  // Amounts are whole cents, so 1.5 is refused and not rounded. The case without an account id
  // spells out its own text because the shared fragment contains one.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty text", ""},
      {"no status", "{" + rest + "}"},
      {"status null", R"({"status": null, )" + rest + "}"},
      {"status twice", R"({"status": "active", "status": "active", )" + rest + "}"},
      {"account without id", R"({"status": "active", "account": {}, )" + plan + R"(, "allowance": {}})"},
      {"a fractional amount", R"({"status": "active", )" + rest.substr(0, rest.size() - 2) +
                                  R"({"remaining_cents": 1.5}})"},
      {"a null usage count", R"({"status": "active", )" + rest + R"(, "usage": {"today": {"events": null}}})"},
      {"a plan option without a price",
       R"({"status": "active", )" + rest +
           R"(, "catalog": [{"tier": "t", "display_name": "T", "monthly_allowance_cents": 1}]})"},
  };
  for (const auto& [name, text] : cases) {
    // The error type is what counts here, not its wording; the name and the text are printed so
    // that a failing row can be found in the table.
    EXPECT_THROW(read_cloud_snapshot(text), Error) << name << ": " << text;
  }
}

// The comparison is exact and respects case, so a capital O is enough to be refused. The empty
// version has to be accepted because a document without schema_version reads as "", as the minimal
// document does.
TEST(CloudSnapshot, OnlyTheEmptyAndTheFirstSchemaVersionAreSupported) {
  EXPECT_TRUE(is_supported_snapshot_schema(""));
  EXPECT_TRUE(is_supported_snapshot_schema("orvex.desktop-account.v1"));
  EXPECT_FALSE(is_supported_snapshot_schema("orvex.desktop-account.v2"));
  EXPECT_FALSE(is_supported_snapshot_schema("Orvex.desktop-account.v1"));
}

}  // namespace
}  // namespace orvex::cloud

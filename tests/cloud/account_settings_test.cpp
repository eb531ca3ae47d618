// The account's runtime settings, written once and never overwritten, and the dollars spent
// since a point in time according to the usage records.
#include "cloud/account_settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "usage_rows.h"

namespace orvex::cloud {
namespace {

class AccountSettings : public ::testing::Test {
 protected:
  // A usage record with the given costs (dollars, null when absent) created at `created_at`.
  void add_usage(std::optional<double> billed, std::optional<double> estimated, const std::string& created_at) {
    test::add_usage(database, "u" + std::to_string(++records), billed, estimated, created_at);
  }

  orvex::test::TempDir dir;
  storage::Database database = storage::Database::open(dir / "orvex.sqlite3");
  int records = 0;
};

TEST_F(AccountSettings, ASettingIsWrittenOnceAndReadBackAsItsText) {
  EXPECT_EQ(read_setting(database, kDevPlanSetting), std::nullopt);
  write_setting_once(database, kDevPlanSetting, R"({"name":"Orvex Dev"})", "2026-03-01T00:00:00+00:00");
  write_setting_once(database, kDevPlanSetting, R"({"name":"Other"})", "2026-03-02T00:00:00+00:00");
  EXPECT_EQ(read_setting(database, kDevPlanSetting), R"({"name":"Orvex Dev"})");

  // Not JSON is still returned: decoding is the reader's business.
  write_setting_once(database, "account.test.v1", "not json", "2026-03-01T00:00:00+00:00");
  EXPECT_EQ(read_setting(database, "account.test.v1"), "not json");
}

TEST_F(AccountSettings, OnlyTheFirstPairingIsRecorded) {
  mark_paired(database, time::parse_rfc3339("2026-03-01T10:00:00Z"));
  mark_paired(database, time::parse_rfc3339("2026-03-01T11:00:00Z"));
  EXPECT_EQ(read_setting(database, kPairedOnceSetting), R"("2026-03-01T10:00:00+00:00")");
  std::optional<std::string> updated_at = database.with_conn([](storage::Connection& conn) {
    return conn.query_optional<std::string>("SELECT updated_at FROM runtime_settings WHERE key = ?1",
                                            std::string(kPairedOnceSetting));
  });
  EXPECT_EQ(updated_at, "2026-03-01T10:00:00+00:00");
}

TEST_F(AccountSettings, UsageCountsTheKnownCostsFromTheGivenTimeOn) {
  const std::string since = "2026-03-01T00:00:00+00:00";
  EXPECT_EQ(used_cents_since(database, since), 0.0);
  add_usage(std::nullopt, std::nullopt, "2026-03-02T00:00:00+00:00");
  EXPECT_EQ(used_cents_since(database, since), 0.0);

  add_usage(0.5, 0.9, "2026-03-02T00:00:00+00:00");         // billed wins
  add_usage(std::nullopt, 0.25, since);                      // exactly at the start
  add_usage(4.0, std::nullopt, "2026-02-28T23:59:59+00:00");  // a second earlier
  EXPECT_DOUBLE_EQ(used_cents_since(database, since), 0.75);
}

}  // namespace
}  // namespace orvex::cloud

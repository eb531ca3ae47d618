// The account panel's one record: whether this desktop is signed in to Orvex Cloud, which web
// environment it talks to, the account, the plan with its dollar allowance, the usage windows,
// billing links and the plans on offer, and how fresh those facts are. summarize composes it
// from the inputs it is handed and never calls the network; account_summary_now gathers those
// inputs (settings, resolved backend, sign-in origin, one snapshot read) first.
//
// A local development backend has no hosted account: when its snapshot cannot be read, the panel
// shows a development plan whose allowance is seeded once in the runtime settings and whose
// spending is the local usage records' sum for the current month.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/account_client.h"
#include "config/backend.h"
#include "config/backend_settings.h"
#include "core/time.h"
#include "storage/database.h"

namespace orvex::cloud {

struct AccountOrganization {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> role;
};

struct AccountPlan {
  std::string name;
  std::optional<std::string> tier;
  std::optional<std::string> state;
  bool metered = false;  ///< false: no dollar limit, so the page shows no allowance figures
  std::optional<double> monthly_allowance_usd;
  std::optional<double> used_usd;  ///< written as null when absent
  std::optional<double> remaining_usd;
  std::optional<std::string> resets_at;
  std::optional<std::string> renews_at;
  std::string source;  ///< "cloud" or "dev_seed"
};

struct AccountUsageWindow {
  std::int64_t events = 0;
  double cost_usd = 0;
};

struct AccountCloudUsage {
  AccountUsageWindow today;
  AccountUsageWindow seven_days;
  AccountUsageWindow thirty_days;
};

struct AccountBilling {
  std::optional<std::string> checkout_url;
  std::optional<std::string> portal_url;
  std::optional<std::string> upgrade_tier;
};

struct AccountPlanOption {
  std::string tier;
  std::string display_name;
  double price_usd = 0;
  double monthly_allowance_usd = 0;
};

struct AccountSummary {
  bool signed_in = false;
  /// "local_only", "signed_out", "active", "limited", "past_due", "canceled", "unknown", "error".
  std::string state;
  std::string environment;  ///< "local", "prod" or "dev"
  std::string source;       ///< "cloud", "dev_seed" or "none"
  std::optional<std::string> account_id;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<AccountOrganization> organization;
  std::optional<AccountPlan> plan;
  std::optional<AccountCloudUsage> cloud_usage;
  AccountBilling billing;
  std::vector<AccountPlanOption> catalog;
  std::optional<std::string> last_updated;
  bool stale = false;
  std::optional<std::string> error;
};

/// camelCase keys in declaration order; absent optional values are left out, except the
/// plan's usedUsd (null). A non-finite amount is written as null.
void to_json(nlohmann::ordered_json& j, const AccountSummary& summary);

/// The development plan as stored in the runtime setting "account.dev_plan.v1".
struct StoredPlan {
  std::string name;
  std::int64_t monthly_allowance_cents = 0;
  std::string seeded_at;
};

/// Constants of the development plan.
inline constexpr std::string_view kDevPlanName = "Orvex Dev";
inline constexpr std::int64_t kDevPlanAllowanceCents = 20'000;

/// "local" or "local-slot1" after trimming and ASCII lower-casing.
bool is_local_only_profile(std::string_view profile);

/// "local" when the origin contains "127.0.0.1" or "localhost", "prod" when it contains our web
/// domain, else "dev".
std::string environment_of(std::string_view web_origin);

/// Composes the summary. Throws only from the development-plan branch: the database's error
/// when the stored plan cannot be read or seeded, or the month's usage cannot be summed.
AccountSummary summarize(const storage::Database& database, std::string_view web_origin, std::string_view profile,
                         bool signed_in, time::Instant now, const SnapshotRead& read);

/// One summary for the page from the given settings and backend: the snapshot read through
/// `cloud` (bypassing its cache with `force`), signed in when the settings report a key and the
/// read did not ask for a sign-in, composed at `now`.
AccountSummary account_summary_now(const storage::Database& database, AccountCloudClient& cloud,
                                   const config::BackendSettings& settings, const config::ResolvedBackend& backend,
                                   std::string_view web_origin, time::Instant now, bool force);

}  // namespace orvex::cloud

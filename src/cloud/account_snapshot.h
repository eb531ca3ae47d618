// The cloud account snapshot: the one document in which the hosted account service describes a
// signed-in account (state, plan, allowance, usage, billing links, purchasable plans). Keys are
// snake_case, money is integer cents, unknown keys are ignored; a missing required key, a value
// of the wrong type, null where a field is not optional, or a key given twice makes the whole
// document unreadable. The account client (account_client.h) fetches and caches it; the
// account summary renders it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::cloud {

/// The one schema this version reads; an empty schema_version is read as this one too.
inline constexpr std::string_view kAccountSnapshotSchema = "orvex.desktop-account.v1";

struct CloudAccount {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<std::string> avatar_url;
};

struct CloudOrganization {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> role;
};

struct CloudPlan {
  std::string tier;
  std::string display_name;
  std::string state;
  std::int64_t price_cents = 0;
  std::optional<std::string> renews_at;
  bool is_paid = false;
};

struct CloudAllowance {
  std::optional<std::int64_t> limit_cents;  ///< absent: the account has no dollar limit
  std::optional<std::int64_t> used_cents;
  std::optional<std::int64_t> remaining_cents;
  std::optional<std::string> resets_at;
  std::string source;
};

struct CloudUsageWindow {
  std::int64_t events = 0;
  std::int64_t billed_cents = 0;
  std::int64_t nominal_cents = 0;
};

struct CloudUsageWindows {
  CloudUsageWindow today;
  CloudUsageWindow seven_days;
  CloudUsageWindow thirty_days;
};

struct CloudBillingActions {
  std::optional<std::string> checkout_url;
  std::optional<std::string> portal_url;
  std::optional<std::string> upgrade_tier;  ///< the default checkout tier
};

struct CloudPlanOption {
  std::string tier;
  std::string display_name;
  std::int64_t price_cents = 0;
  std::int64_t monthly_allowance_cents = 0;
  std::string interval;
};

struct CloudSnapshot {
  std::string schema_version;
  std::string status;  ///< the account state; a metered turn needs "active"
  CloudAccount account;
  std::optional<CloudOrganization> organization;
  CloudPlan plan;
  CloudAllowance allowance;
  CloudUsageWindows usage;
  CloudBillingActions billing_actions;
  std::vector<CloudPlanOption> catalog;
  std::string generated_at;
  std::vector<std::string> degraded;
};

/// Decodes a snapshot document. Throws orvex::Error with the decoder's message (a json::JsonError)
/// when the text is not a readable snapshot. The schema is not checked here.
CloudSnapshot read_cloud_snapshot(std::string_view text);

/// True for the schema versions this version reads: "" and kAccountSnapshotSchema.
bool is_supported_snapshot_schema(std::string_view schema_version);

}  // namespace orvex::cloud

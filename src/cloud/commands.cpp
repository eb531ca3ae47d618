#include "cloud/commands.h"

#include "cloud/account_client.h"
#include "cloud/account_settings.h"
#include "cloud/account_summary.h"
#include "cloud/billing.h"
#include "cloud/device_auth.h"
#include "cloud/hosted_locations.h"
#include "cloud/update_check.h"
#include "cloud/vantel/commands.h"
#include "cloud/vantel/service.h"
#include "config/api_key.h"
#include "config/backend.h"
#include "config/backend_settings.h"
#include "contract/app_handle.h"
#include "contract/registry.h"
#include "storage/storage.h"

namespace orvex::cloud {

using namespace contract;

namespace {

constexpr std::string_view kModule = "orvex::cloud";

void describe_types(CommandRegistry& registry) {
  registry.enumeration("BillingAction", kModule).word("upgrade").word("manage");
  registry.structure("SignInBegin", kModule).field("verification_uri", "text").field("expires_at_epoch_s", "u64");
  registry.enumeration("SignInPoll", kModule)
      .tag("status")
      .word("pending")
      .word("active")
      .variant("expired")
      .field("reason", "text");
  registry.structure("AccountOrganization", kModule)
      .field("id", "text")
      .optional_field("display_name", "text")
      .optional_field("role", "text");
  registry.structure("AccountPlan", kModule)
      .field("name", "text")
      .optional_field("tier", "text")
      .optional_field("state", "text")
      .field("metered", "bool")
      .field_docs(" False when the backend reports no dollar limit for this account: omit the allowance figures\n"
                  " instead of showing zeros.")
      .optional_field("monthly_allowance_usd", "f64")
      .field("used_usd", "f64?")
      .optional_field("remaining_usd", "f64")
      .optional_field("resets_at", "text")
      .optional_field("renews_at", "text")
      .field("source", "text")
      .field_docs(" \"cloud\" or \"dev_seed\"; label the development plan explicitly.");
  registry.structure("AccountUsageWindow", kModule).field("events", "i64").field("cost_usd", "f64");
  registry.structure("AccountCloudUsage", kModule)
      .field("today", "AccountUsageWindow")
      .field("seven_days", "AccountUsageWindow")
      .field("thirty_days", "AccountUsageWindow");
  registry.structure("AccountBilling", kModule)
      .optional_field("checkout_url", "text")
      .optional_field("portal_url", "text")
      .optional_field("upgrade_tier", "text");
  registry.structure("AccountPlanOption", kModule)
      .field("tier", "text")
      .field("display_name", "text")
      .field("price_usd", "f64")
      .field("monthly_allowance_usd", "f64");
  registry.structure("AccountSummary", kModule)
      .field("signed_in", "bool")
      .field("state", "text")
      .field("environment", "text")
      .field("source", "text")
      .field_docs(" Where the rendered plan came from (\"cloud\", \"dev_seed\" or \"none\"), so a development\n"
                  " placeholder can be labelled.")
      .optional_field("account_id", "text")
      .optional_field("display_name", "text")
      .optional_field("email", "text")
      .optional_field("organization", "AccountOrganization")
      .optional_field("plan", "AccountPlan")
      .optional_field("cloud_usage", "AccountCloudUsage")
      .field("billing", "AccountBilling")
      .field("catalog", "[AccountPlanOption]")
      .optional_field("last_updated", "text")
      .field_docs(" When the rendered cloud facts were fetched (RFC 3339), for a \"Last updated\" line.")
      .field("stale", "bool")
      .optional_field("error", "text");
  registry.structure("UpdateStatus", kModule)
      .field("current_version", "text")
      .field("channel", "text")
      .field("latest_version", "text?")
      .field("update_available", "bool");
}

// The summary of the settings and backend in effect now.
AccountSummary summary_now(const storage::Storage& storage, AccountCloudClient& cloud, bool force) {
  config::BackendSettings settings = config::get();
  config::ResolvedBackend backend = config::resolve();
  return account_summary_now(storage.database, cloud, settings, backend, forgeway_origin(), time::now(), force);
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_types(registry);

  registry.add({.name = "update_status", .mode = Mode::async, .result = "UpdateStatus", .error = ErrorKind::none},
               params(), [] { return update_status(); });
  registry.add({.name = "update_open_download", .mode = Mode::async, .result = "nothing"}, params(app()),
               [](AppHandle& app) { app.open_url(checked_download_url(kDownloadPage)); });

  registry.add({.name = "account_begin_sign_in", .mode = Mode::async, .result = "SignInBegin"},
               params(shared<DeviceAuthManager>("auth"), app()), [](DeviceAuthManager& auth, AppHandle& app) {
                 SignInBegin begun = auth.begin();
                 // A failed opener leaves the pairing pending: a later poll can still complete it.
                 app.open_url(begun.verification_uri);
                 return begun;
               });
  registry.add({.name = "account_get_summary", .mode = Mode::async, .result = "AccountSummary"},
               params(shared<storage::Storage>("storage"), shared<AccountCloudClient>("cloud")),
               [](storage::Storage& storage, AccountCloudClient& cloud) { return summary_now(storage, cloud, false); });
  registry.add({.name = "account_refresh", .mode = Mode::async, .result = "AccountSummary"},
               params(shared<storage::Storage>("storage"), shared<AccountCloudClient>("cloud")),
               [](storage::Storage& storage, AccountCloudClient& cloud) { return summary_now(storage, cloud, true); });

  registry.add({.name = "account_open_billing", .mode = Mode::async, .result = "text"},
               params(shared<AccountCloudClient>("cloud"), app(),
                      arg<BillingAction>("action", billing_action_spec()), arg<std::optional<std::string>>("tier")),
               [](AccountCloudClient& client, AppHandle& app, BillingAction action, std::optional<std::string> tier) {
                 config::ResolvedBackend backend = config::resolve();
                 return open_billing(client, app, action, tier, backend.backend_url, backend.api_key);
               });

  registry.add({.name = "account_poll_sign_in", .mode = Mode::async, .result = "SignInPoll"},
               params(shared<DeviceAuthManager>("auth"), shared<vantel::VantelService>("vantel"),
                      shared<AccountCloudClient>("cloud"), shared<storage::Storage>("storage")),
               [](DeviceAuthManager& auth, vantel::VantelService& vantel, AccountCloudClient& cloud,
                  storage::Storage& storage) {
                 SignInPoll result = auth.poll([](std::string_view key) { config::store_api_key(key); });
                 if (result.status == SignInPoll::Status::Active) {
                   vantel.reload_config();
                   cloud.clear_cache();
                   try {
                     mark_paired(storage.database, time::now());
                   } catch (...) {
                     // Only the signed-out wording depends on it; the key is stored.
                   }
                 }
                 return result;
               });
  registry.add({.name = "account_cancel_sign_in", .mode = Mode::sync, .result = "nothing"},
               params(shared<DeviceAuthManager>("auth")), [](DeviceAuthManager& auth) { auth.cancel(); });
  registry.add({.name = "account_sign_out", .mode = Mode::async, .result = "BackendSettings"},
               params(shared<AccountCloudClient>("cloud"), shared<vantel::VantelService>("vantel")),
               [](AccountCloudClient& cloud, vantel::VantelService& vantel) {
                 config::remove_api_key();
                 cloud.clear_cache();
                 vantel.reload_config();
                 return config::get();
               });

  vantel::register_commands(registry);
}

}  // namespace orvex::cloud

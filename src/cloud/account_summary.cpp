/*
 * Turns one snapshot read, plus a few facts from the database, into the account summary and its
 * JSON form. account_summary_now performs the read and settles whether the device counts as signed
 * in; summarize then picks one of three sources: the local pairing record when signed out, the
 * cloud snapshot when there is one, or, for local-only profiles, a development plan kept in the
 * settings table. Cents become dollars on the way into the summary, and to_json later writes the
 * summary with camelCase keys.
 */
#include "cloud/account_summary.h"

#include <chrono>
#include <cmath>

#include "cloud/account_settings.h"
#include "cloud/hosted_locations.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace orvex::cloud {

namespace {

constexpr std::string_view kDevAccountId = "dev-local";
constexpr std::string_view kDevDisplayName = "Orvex Dev";

// 1999 cents become 19.99.
double usd(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

// Keeps an unknown amount unknown instead of turning it into 0 dollars.
std::optional<double> usd(const std::optional<std::int64_t>& cents) {
  if (!cents) return std::nullopt;
  return usd(*cents);
}

// Amounts as numbers, a non-finite one as null.
nlohmann::ordered_json amount(double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// An absent value leaves its key out altogether; no null is written.
template <class T>
void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

void put_amount(nlohmann::ordered_json& j, const char* key, const std::optional<double>& value) {
  if (value) j[key] = amount(*value);
}

nlohmann::ordered_json window_json(const AccountUsageWindow& window) {
  return nlohmann::ordered_json{{"events", window.events}, {"costUsd", amount(window.cost_usd)}};
}

nlohmann::ordered_json plan_json(const AccountPlan& plan) {
  nlohmann::ordered_json j;
  j["name"] = plan.name;
  put_optional(j, "tier", plan.tier);
  put_optional(j, "state", plan.state);
  j["metered"] = plan.metered;
  put_amount(j, "monthlyAllowanceUsd", plan.monthly_allowance_usd);
  // Unlike the amounts around it, usedUsd is written even when unknown, as null, so the key can be
  // relied on.
  j["usedUsd"] = plan.used_usd ? amount(*plan.used_usd) : nlohmann::ordered_json(nullptr);
  put_amount(j, "remainingUsd", plan.remaining_usd);
  put_optional(j, "resetsAt", plan.resets_at);
  put_optional(j, "renewsAt", plan.renews_at);
  j["source"] = plan.source;
  return j;
}

// These keys must match the ones development_plan writes, or a freshly seeded plan would be
// unreadable at the next summary.
const json::RecordSpec<StoredPlan>& stored_plan_spec() {
  using R = StoredPlan;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("StoredPlan")
                                              .field("name", &R::name)
                                              .field("monthly_allowance_cents", &R::monthly_allowance_cents)
                                              .field("seeded_at", &R::seeded_at);
  return spec;
}

// Passes on the four states listed and folds the rest into "unknown", so a new backend status such
// as "paused" cannot reach the page as a state it has not met. The match is case-sensitive.
std::string cloud_state(const std::string& status) {
  for (std::string_view known : {"active", "limited", "past_due", "canceled"}) {
    if (status == known) return status;
  }
  return "unknown";
}

// 00:00:00 UTC on the first day of the month `months_ahead` after the month of `now`.
time::Instant month_start(time::Instant now, int months_ahead) {
  using namespace std::chrono;
  // floor rounds towards the earlier day, which also holds for times before 1970, where a plain
  // cast would round towards zero.
  const year_month_day day{floor<days>(sys_seconds{seconds{now.seconds}})};
  // Adding months to a year_month carries into the year: December 2024 plus 1 gives January 2025.
  const year_month first = year_month{day.year(), day.month()} + months{months_ahead};
  const sys_days start{first / std::chrono::day{1}};
  return time::Instant{duration_cast<seconds>(start.time_since_epoch()).count(), 0};
}

// The stored development plan, seeded on first use; nothing when the stored value is unreadable.
std::optional<StoredPlan> development_plan(const storage::Database& database, time::Instant now) {
  // This read stands outside the try, so a database error reaches the caller; an unreadable stored
  // value is what ends as no plan.
  if (std::optional<std::string> stored = read_setting(database, kDevPlanSetting)) {
    try {
      return stored_plan_spec().read_text(*stored);
    } catch (const Error&) {
      return std::nullopt;  // left as it is: a plan the user can see is broken, not a silent reseed
    }
  }
  StoredPlan plan{std::string(kDevPlanName), kDevPlanAllowanceCents, time::format_rfc3339(now)};
  const nlohmann::ordered_json value{{"name", plan.name},
                                     {"monthly_allowance_cents", plan.monthly_allowance_cents},
                                     {"seeded_at", plan.seeded_at}};
  // A racing summary may have seeded first; its row stays and this one renders what it built.
  write_setting_once(database, kDevPlanSetting, json::dump_compact(value), plan.seeded_at);
  return plan;
}

AccountPlan render_development_plan(const storage::Database& database, const StoredPlan& stored, time::Instant now) {
  // Counts from the start of the current UTC month. The result is in dollars, hence the factor of
  // 100 on the next line.
  const double used_dollars = used_cents_since(database, time::format_rfc3339(month_start(now, 0)));
  // Rounded, not truncated: 0.29 * 100 is slightly below 29 in binary floating point, and a plain
  // cast would give 28.
  const auto used_cents = static_cast<std::int64_t>(std::llround(used_dollars * 100.0));
  // Overspending shows as 0 remaining while used keeps the true figure: 2500 used of 2000 leaves
  // 0, not -500.
  const std::int64_t remaining_cents = std::max<std::int64_t>(stored.monthly_allowance_cents - used_cents, 0);
  AccountPlan plan;
  plan.name = stored.name;
  plan.tier = "dev";
  plan.state = "active";
  plan.metered = true;
  plan.monthly_allowance_usd = usd(stored.monthly_allowance_cents);
  plan.used_usd = usd(used_cents);
  plan.remaining_usd = usd(remaining_cents);
  // The allowance resets when the next month's count begins, at 00:00 UTC on the 1st.
  plan.resets_at = time::format_rfc3339(month_start(now, 1));
  plan.source = "dev_seed";
  return plan;
}

// Fills what the snapshot itself knows. The sign-in flag, environment, update time, staleness and
// error are left to summarize, because they describe the read.
void fill_from_snapshot(AccountSummary& summary, const CloudSnapshot& snapshot) {
  summary.state = cloud_state(snapshot.status);
  summary.source = "cloud";
  summary.account_id = snapshot.account.id;
  summary.display_name = snapshot.account.display_name;
  summary.email = snapshot.account.email;
  if (snapshot.organization) {
    summary.organization =
        AccountOrganization{snapshot.organization->id, snapshot.organization->display_name, snapshot.organization->role};
  }
  AccountPlan plan;
  plan.name = snapshot.plan.display_name;
  plan.tier = snapshot.plan.tier;
  plan.state = snapshot.plan.state;
  // Metering is derived from the presence of a limit: a limit of 0 cents is still metered, an
  // absent one is not.
  plan.metered = snapshot.allowance.limit_cents.has_value();
  plan.monthly_allowance_usd = usd(snapshot.allowance.limit_cents);
  plan.used_usd = usd(snapshot.allowance.used_cents);
  plan.remaining_usd = usd(snapshot.allowance.remaining_cents);
  plan.resets_at = snapshot.allowance.resets_at;
  plan.renews_at = snapshot.plan.renews_at;
  plan.source = "cloud";
  summary.plan = std::move(plan);
  // The cost shown is the billed one; nominal_cents is not carried into the summary.
  auto window = [](const CloudUsageWindow& w) { return AccountUsageWindow{w.events, usd(w.billed_cents)}; };
  summary.cloud_usage =
      AccountCloudUsage{window(snapshot.usage.today), window(snapshot.usage.seven_days), window(snapshot.usage.thirty_days)};
  summary.billing = AccountBilling{snapshot.billing_actions.checkout_url, snapshot.billing_actions.portal_url,
                                   snapshot.billing_actions.upgrade_tier};
  // Keeps the backend's order and appends, so the summary's catalog must be empty beforehand.
  for (const CloudPlanOption& option : snapshot.catalog) {
    summary.catalog.push_back(
        AccountPlanOption{option.tier, option.display_name, usd(option.price_cents), usd(option.monthly_allowance_cents)});
  }
}

}  // namespace

// The JSON library finds this overload by its signature when a summary is converted. Keys come out
// in the order they are assigned here, because ordered_json keeps insertion order.
void to_json(nlohmann::ordered_json& j, const AccountSummary& summary) {
  j = nlohmann::ordered_json::object();
  j["signedIn"] = summary.signed_in;
  j["state"] = summary.state;
  j["environment"] = summary.environment;
  j["source"] = summary.source;
  put_optional(j, "accountId", summary.account_id);
  put_optional(j, "displayName", summary.display_name);
  put_optional(j, "email", summary.email);
  if (summary.organization) {
    nlohmann::ordered_json organization{{"id", summary.organization->id}};
    put_optional(organization, "displayName", summary.organization->display_name);
    put_optional(organization, "role", summary.organization->role);
    j["organization"] = std::move(organization);
  }
  if (summary.plan) j["plan"] = plan_json(*summary.plan);
  if (summary.cloud_usage) {
    j["cloudUsage"] = nlohmann::ordered_json{{"today", window_json(summary.cloud_usage->today)},
                                             {"sevenDays", window_json(summary.cloud_usage->seven_days)},
                                             {"thirtyDays", window_json(summary.cloud_usage->thirty_days)}};
  }
  // billing is written as an object and catalog as an array even when they are empty, so a reader
  // can index them without first checking that they exist.
  nlohmann::ordered_json billing = nlohmann::ordered_json::object();
  put_optional(billing, "checkoutUrl", summary.billing.checkout_url);
  put_optional(billing, "portalUrl", summary.billing.portal_url);
  put_optional(billing, "upgradeTier", summary.billing.upgrade_tier);
  j["billing"] = std::move(billing);
  nlohmann::ordered_json catalog = nlohmann::ordered_json::array();
  for (const AccountPlanOption& option : summary.catalog) {
    catalog.push_back(nlohmann::ordered_json{{"tier", option.tier},
                                             {"displayName", option.display_name},
                                             {"priceUsd", amount(option.price_usd)},
                                             {"monthlyAllowanceUsd", amount(option.monthly_allowance_usd)}});
  }
  j["catalog"] = std::move(catalog);
  put_optional(j, "lastUpdated", summary.last_updated);
  j["stale"] = summary.stale;
  put_optional(j, "error", summary.error);
}

bool is_local_only_profile(std::string_view profile) {
  // Surrounding blanks and letter case do not matter: " Local " matches.
  const std::string name = ascii_lower(trim(profile));
  return name == "local" || name == "local-slot1";
}

std::string environment_of(std::string_view web_origin) {
  // Loopback is tested first, so an origin that contains both a loopback name and the web domain
  // counts as local.
  if (web_origin.find("127.0.0.1") != std::string_view::npos || web_origin.find("localhost") != std::string_view::npos) {
    return "local";
  }
  if (web_origin.find(kWebDomain) != std::string_view::npos) return "prod";
  return "dev";
}

// The order of the branches matters: being signed out wins over any snapshot, and a snapshot, even
// a stale one, wins over the development plan.
AccountSummary summarize(const storage::Database& database, std::string_view web_origin, std::string_view profile,
                         bool signed_in, time::Instant now, const SnapshotRead& read) {
  AccountSummary summary;
  summary.signed_in = signed_in;
  summary.environment = environment_of(web_origin);
  summary.source = "none";

  if (!signed_in) {
    bool paired = false;
    try {
      // The row's presence is the whole answer; the stored time is not looked at.
      paired = read_setting(database, kPairedOnceSetting).has_value();
    } catch (const Error&) {
      // An unreadable record counts as never paired.
    }
    summary.state = paired ? "signed_out" : "local_only";
    return summary;
  }

  if (read.snapshot) {
    fill_from_snapshot(summary, *read.snapshot);
    if (read.fetched_at) summary.last_updated = time::format_rfc3339(*read.fetched_at);
    summary.stale = read.stale;
    // A stale copy carries the message of the failed fetch, so the page can show the old figures
    // and the reason together.
    summary.error = read.message;
    return summary;
  }

  summary.error = read.message;
  // This state stands for profiles that are not local-only, and for local ones whose stored plan
  // cannot be read. Otherwise it becomes "active" below, while the error text set above stays.
  summary.state = "error";
  if (!is_local_only_profile(profile)) return summary;
  summary.account_id = std::string(kDevAccountId);
  summary.display_name = std::string(kDevDisplayName);
  if (std::optional<StoredPlan> stored = development_plan(database, now)) {
    summary.plan = render_development_plan(database, *stored, now);
    summary.state = "active";
    summary.source = "dev_seed";
  }
  return summary;
}

AccountSummary account_summary_now(const storage::Database& database, AccountCloudClient& cloud,
                                   const config::BackendSettings& settings, const config::ResolvedBackend& backend,
                                   std::string_view web_origin, time::Instant now, bool force) {
  // Must come before the sign-in decision, which depends on its outcome.
  SnapshotRead read = cloud.read(backend.backend_url, backend.api_key, now, force);
  // A configured key is not enough: one the backend has just rejected counts as signed out, so a
  // previously paired device then shows "signed_out".
  const bool signed_in = settings.api_key_configured && !read.sign_in_required;
  return summarize(database, web_origin, settings.profile, signed_in, now, read);
}

}  // namespace orvex::cloud

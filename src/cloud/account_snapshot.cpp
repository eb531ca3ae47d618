/*
 * Decodes the account snapshot's JSON text into the Cloud structs. Each struct has a function that
 * returns its table of JSON keys and members, and the tables nest: the snapshot's table takes
 * those of its parts, and the usage table takes the window table three times. Decoding enters
 * through read_cloud_snapshot, which runs the outermost table over the whole text. Whether the
 * schema version is one this code understands is a separate question, which the caller has to ask
 * through is_supported_snapshot_schema.
 */
#include "cloud/account_snapshot.h"

#include "core/json_reader.h"

namespace orvex::cloud {

namespace {

using json::RecordSpec;

// Like the other tables here, this is a function-local static: it is built on the first call, that
// first construction is thread-safe in C++, and the returned reference stays good until the
// program exits.
const RecordSpec<CloudAccount>& account_spec() {
  using R = CloudAccount;
  static const RecordSpec<R> spec = RecordSpec<R>("CloudAccount")
                                        .field("id", &R::id)
                                        .field("display_name", &R::display_name)
                                        .field("email", &R::email)
                                        .field("avatar_url", &R::avatar_url);
  return spec;
}

const RecordSpec<CloudOrganization>& organization_spec() {
  using R = CloudOrganization;
  static const RecordSpec<R> spec = RecordSpec<R>("CloudOrganization")
                                        .field("id", &R::id)
                                        .field("display_name", &R::display_name)
                                        .field("role", &R::role);
  return spec;
}

// Keys registered with defaulted may be left out, in which case the member keeps its initial
// value: a plan without price_cents and is_paid reads as price 0 and unpaid. The tier, display
// name and state have no such fallback.
const RecordSpec<CloudPlan>& plan_spec() {
  using R = CloudPlan;
  static const RecordSpec<R> spec = RecordSpec<R>("CloudPlan")
                                        .field("tier", &R::tier)
                                        .field("display_name", &R::display_name)
                                        .field("state", &R::state)
                                        .defaulted("price_cents", &R::price_cents)
                                        .field("renews_at", &R::renews_at)
                                        .defaulted("is_paid", &R::is_paid);
  return spec;
}

// The three amounts are optional members, so an unknown amount stays distinct from a real 0. The
// account summary depends on that: it takes an absent limit_cents to mean an unmetered plan.
const RecordSpec<CloudAllowance>& allowance_spec() {
  using R = CloudAllowance;
  static const RecordSpec<R> spec = RecordSpec<R>("CloudAllowance")
                                        .field("limit_cents", &R::limit_cents)
                                        .field("used_cents", &R::used_cents)
                                        .field("remaining_cents", &R::remaining_cents)
                                        .field("resets_at", &R::resets_at)
                                        .defaulted("source", &R::source);
  return spec;
}

// A window with no keys at all reads as zero events and zero cents.
const RecordSpec<CloudUsageWindow>& usage_window_spec() {
  using R = CloudUsageWindow;
  static const RecordSpec<R> spec = RecordSpec<R>("CloudUsageWindow")
                                        .defaulted("events", &R::events)
                                        .defaulted("billed_cents", &R::billed_cents)
                                        .defaulted("nominal_cents", &R::nominal_cents);
  return spec;
}

// All three windows share one table, so a key added to usage_window_spec applies to each of them.
const RecordSpec<CloudUsageWindows>& usage_windows_spec() {
  using R = CloudUsageWindows;
  static const RecordSpec<R> spec = RecordSpec<R>("CloudUsageWindows")
                                        .defaulted("today", &R::today, usage_window_spec())
                                        .defaulted("seven_days", &R::seven_days, usage_window_spec())
                                        .defaulted("thirty_days", &R::thirty_days, usage_window_spec());
  return spec;
}

// These members are optional, so a backend can offer one billing link without the other.
const RecordSpec<CloudBillingActions>& billing_actions_spec() {
  using R = CloudBillingActions;
  static const RecordSpec<R> spec = RecordSpec<R>("CloudBillingActions")
                                        .field("checkout_url", &R::checkout_url)
                                        .field("portal_url", &R::portal_url)
                                        .field("upgrade_tier", &R::upgrade_tier);
  return spec;
}

// Describes one element of the catalog; snapshot_spec applies it to a vector member. Both prices
// are required, so an option cannot slip through as free because its price was left out.
const RecordSpec<CloudPlanOption>& plan_option_spec() {
  using R = CloudPlanOption;
  static const RecordSpec<R> spec = RecordSpec<R>("CloudPlanOption")
                                        .field("tier", &R::tier)
                                        .field("display_name", &R::display_name)
                                        .field("price_cents", &R::price_cents)
                                        .field("monthly_allowance_cents", &R::monthly_allowance_cents)
                                        .defaulted("interval", &R::interval);
  return spec;
}

// The outermost table. A new part of the document needs its struct member, its own table above and
// an entry here; unknown keys are ignored, so a forgotten entry shows up as a member that keeps
// its default, not as an error.
const RecordSpec<CloudSnapshot>& snapshot_spec() {
  using R = CloudSnapshot;
  // Usage, billing actions and catalog are defaulted, so a document without them still decodes,
  // with zero usage, no links and no options. Account, plan and allowance are not.
  static const RecordSpec<R> spec = RecordSpec<R>("CloudSnapshot")
                                        .defaulted("schema_version", &R::schema_version)
                                        .field("status", &R::status)
                                        .field("account", &R::account, account_spec())
                                        .field("organization", &R::organization, organization_spec())
                                        .field("plan", &R::plan, plan_spec())
                                        .field("allowance", &R::allowance, allowance_spec())
                                        .defaulted("usage", &R::usage, usage_windows_spec())
                                        .defaulted("billing_actions", &R::billing_actions, billing_actions_spec())
                                        .defaulted("catalog", &R::catalog, plan_option_spec())
                                        .defaulted("generated_at", &R::generated_at)
                                        .defaulted("degraded", &R::degraded);
  return spec;
}

}  // namespace

CloudSnapshot read_cloud_snapshot(std::string_view text) { return snapshot_spec().read_text(text); }

bool is_supported_snapshot_schema(std::string_view schema_version) {
  // The empty case covers a document that leaves schema_version out, since that key is defaulted.
  // The comparison is exact, so a later version of the schema is refused even if its fields would
  // decode.
  return schema_version.empty() || schema_version == kAccountSnapshotSchema;
}

}  // namespace orvex::cloud

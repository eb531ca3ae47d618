/*
 * Turns an upgrade or manage request into a browser link that has passed the billing checks.
 * open_billing asks AccountCloudClient::billing_url for the link and hands it to the application's
 * URL opener only once that call has returned. billing_url posts to the checkout or portal
 * endpoint with the API key, decodes the answer, applies extra checks to a checkout and finally
 * runs validate_billing_url. Every refusal is a throw, so nothing is opened after a failure.
 */
#include "cloud/billing.h"

#include <nlohmann/json.hpp>

#include "cloud/account_client.h"
#include "cloud/account_request.h"
#include "contract/app_handle.h"
#include "core/error.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/url.h"

namespace orvex::cloud {

namespace {

constexpr std::string_view kCheckoutPath = "/api/v1/billing/checkout-session";
constexpr std::string_view kPortalPath = "/api/v1/billing/portal-session";

// Accepts a listed domain itself or a name below it, where the dot before the suffix is what
// counts. With the domain "bill.test" (9 characters), "eu.bill.test" has 12, so index 12 - 9 - 1 =
// 2 is the dot and it passes; "mybill.test" has "y" at index 1 and fails. The size test comes
// first because the unsigned subtraction would otherwise wrap.
bool is_trusted_billing_host(std::string_view host) {
  for (std::string_view domain : kTrustedBillingDomains) {
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// A checkout must be the payment provider's own, with a URL and a session id.
void check_checkout(const HostedBillingSession& session) {
  // An absent mode compares unequal to the text, so it is refused like a wrong one.
  if (session.mode != "provider") {
    throw Error(
        "Orvex Cloud could not open provider checkout for this upgrade. Try again in a moment, or manage billing on "
        "the web.");
  }
  if (trim(session.url).empty()) throw Error("Orvex Cloud returned an empty checkout URL for this upgrade.");
  if (!session.session_id || trim(*session.session_id).empty()) {
    throw Error("Orvex Cloud returned a checkout URL without a session id.");
  }
}

}  // namespace

const json::EnumSpec<BillingAction>& billing_action_spec() {
  static const json::EnumSpec<BillingAction> spec(
      "BillingAction", {{"upgrade", BillingAction::Upgrade}, {"manage", BillingAction::Manage}});
  return spec;
}

HostedBillingSession read_billing_session(std::string_view text) {
  using R = HostedBillingSession;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("HostedBillingSession")
                                              .field("url", &R::url)
                                              .field("session_id", &R::session_id)
                                              .field("mode", &R::mode);
  return spec.read_text(text);
}

std::string validate_billing_url(std::string_view text) {
  std::optional<Url> url = Url::try_parse(text);
  if (!url) throw Error("Orvex Cloud returned an invalid billing URL.");
  // The checks read the parsed parts rather than the raw text, so a trusted name in the path or
  // query cannot satisfy the host test.
  if (url->scheme() != "https" || url->has_credentials() || !url->has_host() || !is_trusted_billing_host(url->host())) {
    throw Error("Orvex Cloud returned an untrusted billing URL.");
  }
  return url->str();
}

std::string open_billing(const AccountCloudClient& client, contract::AppHandle& app, BillingAction action,
                         const std::optional<std::string>& tier, std::string_view base_url,
                         const std::optional<std::string>& api_key) {
  std::string url = client.billing_url(action, tier, base_url, api_key);
  app.open_url(url);
  return url;
}

std::string AccountCloudClient::billing_url(BillingAction action, const std::optional<std::string>& tier,
                                            std::string_view base_url,
                                            const std::optional<std::string>& api_key) const {
  if (!api_key) throw Error("sign in to manage Orvex Cloud billing");
  http::Request request = http::Request::post(account_endpoint(base_url, kPortalPath));
  if (action == BillingAction::Upgrade) {
    // A tier given by the caller wins; only an absent one is looked up in the snapshot cached for
    // this same base URL and key. No snapshot is fetched here, so an empty cache ends in the error
    // below.
    std::optional<std::string> plan = tier;
    if (!plan) {
      if (std::optional<CachedSnapshot> cached = cached_for(connection_identity(base_url, *api_key))) {
        plan = cached->snapshot.billing_actions.upgrade_tier;
      }
    }
    if (!plan) throw Error("no upgrade is available for this plan; use Manage billing");
    // Replaces the portal request built above, which has no JSON body, with a checkout request
    // naming the plan.
    request = http::Request::post(account_endpoint(base_url, kCheckoutPath));
    request.json(nlohmann::json{{"plan", *plan}});
  }

  std::variant<std::string, AccountError> body = body_of(account_send(http_, std::move(request), *api_key));
  if (auto* error = std::get_if<AccountError>(&body)) throw Error(error->public_message());
  HostedBillingSession session;
  // Any decoding failure becomes the general malformed-answer message, so the decoder's details do
  // not reach the user.
  try {
    session = read_billing_session(std::get<std::string>(body));
  } catch (...) {
    throw Error(AccountError::malformed({}).public_message());
  }
  // Portal answers skip this check and may lack a mode or session id, but their URL is still
  // validated below.
  if (action == BillingAction::Upgrade) check_checkout(session);
  return validate_billing_url(session.url);
}

}  // namespace orvex::cloud

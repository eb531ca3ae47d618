// Billing links: the page asks for a checkout (to upgrade the plan) or for the billing portal;
// the hosted account service creates the session and answers its URL, which is opened in the
// user's browser only after a strict check that it is https on a trusted billing domain. The
// request itself is AccountCloudClient::billing_url (account_client.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/hosted_locations.h"

namespace orvex::contract {
class AppHandle;
}

namespace orvex::json {
template <class E>
class EnumSpec;
}

namespace orvex::cloud {

class AccountCloudClient;

/// The billing page the user asks for: "upgrade" (a checkout for a higher tier) or "manage"
/// (the billing portal).
enum class BillingAction { Upgrade, Manage };

/// Reads the page's "upgrade" or "manage" (or an object whose only key is one of them).
const json::EnumSpec<BillingAction>& billing_action_spec();

/// The answer of both billing endpoints. Unknown keys are ignored.
struct HostedBillingSession {
  std::string url;
  std::optional<std::string> session_id;
  std::optional<std::string> mode;  ///< "provider" for a checkout run by the payment provider
};

/// Decodes a billing answer. Throws orvex::Error with the decoder's message.
HostedBillingSession read_billing_session(std::string_view text);

/// Checks a billing URL and returns its normalised text (scheme and host lower-cased, the default
/// port dropped, "/" for an empty path). Throws orvex::Error "Orvex Cloud returned an invalid
/// billing URL." when it is not an absolute URL, and "Orvex Cloud returned an untrusted billing
/// URL." unless it is https, without user name or password, on a trusted domain (kTrustedBillingDomains)
/// or a subdomain of one.
std::string validate_billing_url(std::string_view url);

/// The body of account_open_billing on a resolved backend: the client's checked billing URL,
/// opened in the user's browser through `app` and returned. Throws the billing error, or the
/// opener's.
std::string open_billing(const AccountCloudClient& client, contract::AppHandle& app, BillingAction action,
                         const std::optional<std::string>& tier, std::string_view base_url,
                         const std::optional<std::string>& api_key);

}  // namespace orvex::cloud

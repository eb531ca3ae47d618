// Billing links: the trust check of billing URLs, the checkout and portal requests against the
// fake account service with their failure texts and checkout checks, and the page command.
#include "cloud/billing.h"

#include <gtest/gtest.h>

#include "support/fake_account_service.h"
#include "support/test_app.h"
#include "cloud/account_client.h"
#include "cloud/commands.h"
#include "core/error.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/roots.h"

namespace orvex::cloud {
namespace {

using nlohmann::json;
using orvex::test::error_message;
using orvex::test::Reply;

using orvex::test::TestApp;

// The check returns the URL in normalised form: scheme and host in lower case, an empty path as
// "/", and the default port dropped, so ":443/x" becomes "/x" while ":8443" stays.
TEST(BillingUrl, OnlyHttpsOnATrustedDomainWithoutCredentialsIsOpened) {
  const std::string untrusted = "Orvex Cloud returned an untrusted billing URL.";
  // The domain has to match at a dot: checkout.stripe.com passes, evilstripe.com merely ends in
  // the same letters, and checkout.stripe.com.evil.example merely starts with them. A user name or
  // a password alone is enough to be refused. Text that is not an absolute URL gets the "invalid"
  // message; "javascript:alert(1)" does parse as one and is therefore "untrusted".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://checkout.stripe.com/c/pay/cs_1", "https://checkout.stripe.com/c/pay/cs_1"},
      {"https://billing.stripe.com:8443/p/session", "https://billing.stripe.com:8443/p/session"},
      {"HTTPS://Orvex.DEV", "https://orvex.dev/"},
      {"https://stripe.com:443/x", "https://stripe.com/x"},
      {"http://checkout.stripe.com/c", untrusted},
      {"javascript:alert(1)", untrusted},
      {"https://user@checkout.stripe.com/c", untrusted},
      {"https://:secret@checkout.stripe.com/c", untrusted},
      {"https://evilstripe.com/c", untrusted},
      {"https://checkout.stripe.com.evil.example/c", untrusted},
      {"https://evilorvex.dev/billing", untrusted},
      {"https://orvex.dev.evil.example/billing", untrusted},
      {"https://127.0.0.1/c", untrusted},
      {"/relative/path", "Orvex Cloud returned an invalid billing URL."},
      {"", "Orvex Cloud returned an invalid billing URL."},
  };
  for (const auto& [url, expected] : cases) {
    // Holds either the returned URL or the error text, so that one table can cover accepted and
    // refused links.
    std::string outcome;
    try {
      outcome = validate_billing_url(url);
    } catch (const Error& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, expected) << url;
  }
}

class BillingLinks : public ::testing::Test {
 protected:
  // Answers POST requests on the path with status 200 and the given session; serving the same path
  // again replaces the answer.
  void serve(const char* path, const json& session) { service.server.on("POST", path, Reply::json(200, session.dump())); }
  // Gives the URL on success and the text behind "error: " on failure, so a failure cannot be
  // mistaken for a link. The base is passed with a trailing slash, and the requests still have to
  // arrive at the served paths.
  std::string outcome(BillingAction action, std::optional<std::string> tier = std::nullopt) {
    try {
      return client.billing_url(action, tier, service.base_url() + "/", key);
    } catch (const Error& e) {
      return "error: " + e.message();
    }
  }

  orvex::test::FakeAccountService service;
  AccountCloudClient client;
  std::optional<std::string> key = "key-1";
};

TEST_F(BillingLinks, ThePortalIsOpenedWithoutSessionIdOrMode) {
  // The answer holds nothing but a URL. The session id and the mode are demanded of a checkout
  // alone, so the portal link must be accepted without them.
  serve(orvex::test::kPortalPath, {{"url", "https://billing.stripe.com/p/session/1"}});
  TestApp opener;
  opener.allow_browser();
  // Returns the link it has opened; the opener's record below shows that the browser was sent to
  // the same one, once.
  EXPECT_EQ(open_billing(client, opener, BillingAction::Manage, std::nullopt, service.base_url(), key),
            "https://billing.stripe.com/p/session/1");
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://billing.stripe.com/p/session/1"});
  auto requests = service.requests_to(orvex::test::kPortalPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer key-1");
  // The portal request carries the key in its header and no body, whereas a checkout sends the
  // plan.
  EXPECT_EQ(requests[0].body, "");

  // The link itself is still fine here, so the failure comes from the browser step and must reach
  // the caller, not be swallowed.
  opener.allow_browser(false);
  EXPECT_EQ(error_message([&] { open_billing(client, opener, BillingAction::Manage, std::nullopt, service.base_url(), key); }),
            "no browser");
}

TEST_F(BillingLinks, AnUpgradeTakesTheGivenTierElseTheCachedOneElseSendsNothing) {
  serve(orvex::test::kCheckoutPath, {{"url", "https://checkout.stripe.com/c/1"}, {"session_id", "cs_1"}, {"mode", "provider"}});
  // Neither a tier nor a cached snapshot is there to name a plan, so the call fails before
  // anything is sent.
  EXPECT_EQ(outcome(BillingAction::Upgrade), "error: no upgrade is available for this plan; use Manage billing");
  EXPECT_TRUE(service.server.requests().empty());

  // An empty tier counts as given and goes out as {"plan":""}. Falling back to the cache would
  // have failed here, since nothing is cached yet.
  EXPECT_EQ(outcome(BillingAction::Upgrade, ""), "https://checkout.stripe.com/c/1");
  // The cache belongs to the connection: the base exactly as the billing request gets it.
  service.serve_snapshot(orvex::test::snapshot_document());
  // Fills the cache; the next upgrade takes its tier from that snapshot, which shows up as "pro"
  // in the second checkout body.
  client.read(service.base_url() + "/", key, time::now(), false);
  EXPECT_EQ(outcome(BillingAction::Upgrade), "https://checkout.stripe.com/c/1");

  auto checkouts = service.requests_to(orvex::test::kCheckoutPath);
  // Stops the test before the list is indexed. Two requests for three upgrade calls confirm that
  // the first one stayed local.
  ASSERT_EQ(checkouts.size(), 2u);
  EXPECT_EQ(checkouts[0].body, R"({"plan":""})");
  EXPECT_EQ(checkouts[1].body, R"({"plan":"pro"})");
  EXPECT_EQ(checkouts[1].header("authorization"), "Bearer key-1");

  // Without a key even the portal, which needs no tier, is refused with a request to sign in.
  key.reset();
  EXPECT_EQ(outcome(BillingAction::Manage), "error: sign in to manage Orvex Cloud billing");
}

TEST_F(BillingLinks, ACheckoutMustBeTheProvidersWithAUrlAndASessionId) {
  const std::string not_provider =
      "error: Orvex Cloud could not open provider checkout for this upgrade. Try again in a moment, or manage billing "
      "on the web.";
  const json good = {{"url", "https://checkout.stripe.com/c/1"}, {"session_id", "cs_1"}, {"mode", "provider"}};
  // Builds a session that differs from the good one in a single member, so the error can be put
  // down to that member.
  auto with = [&](const char* member, json value) {
    json session = good;
    // A discarded value is the mark for "leave the member out"; a JSON null would not do, as it
    // would be sent as a value.
    if (value.is_discarded()) {
      session.erase(member);
    } else {
      session[member] = value;
    }
    return session;
  };
  const json gone = json::value_t::discarded;
  // The mode must be exactly "provider", so a capital letter, another mode and a missing one fail
  // alike. Blank texts count as empty for both the URL and the session id. A checkout URL goes
  // through the same domain check as other billing links, and a URL of the wrong type makes the
  // whole answer unreadable.
  const std::vector<std::pair<json, std::string>> cases = {
      {with("mode", "Provider"), not_provider},
      {with("mode", "hosted"), not_provider},
      {with("mode", gone), not_provider},
      {with("url", " \t"), "error: Orvex Cloud returned an empty checkout URL for this upgrade."},
      {with("session_id", gone), "error: Orvex Cloud returned a checkout URL without a session id."},
      {with("session_id", "  "), "error: Orvex Cloud returned a checkout URL without a session id."},
      {with("url", "https://checkout.stripe.com.example/c"), "error: Orvex Cloud returned an untrusted billing URL."},
      {with("url", 7), "error: Orvex Cloud sent an account snapshot Orvex Desktop could not read."},
  };
  for (const auto& [session, expected] : cases) {
    serve(orvex::test::kCheckoutPath, session);
    EXPECT_EQ(outcome(BillingAction::Upgrade, "pro"), expected) << session.dump();
  }
}

TEST_F(BillingLinks, FailedRequestsUseTheAccountWordingAndLeaveTheCache) {
  service.serve_snapshot(orvex::test::snapshot_document());
  // Caches a snapshot first, so that the check after the loop has something that a failure could
  // have removed.
  client.read(service.base_url() + "/", key, time::now(), false);
  // Redirects are not followed, not even to a trusted domain: the 307 is reported like any other
  // unexpected status. A 200 with a body that is not JSON gets the unreadable wording.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::text(401, ""), "Orvex Cloud rejected this device's key. Sign in again to continue."},
      {Reply::text(404, ""), "This Orvex backend does not serve the desktop account snapshot yet."},
      {Reply::text(429, ""), "Orvex Cloud is refreshing accounts too often right now. Try again shortly."},
      {Reply::text(503, ""), "Orvex Cloud is unavailable right now."},
      {Reply::text(418, ""), "Orvex Cloud returned an unexpected response (418)."},
      {Reply::redirect(307, "https://checkout.stripe.com/c/1"), "Orvex Cloud returned an unexpected response (307)."},
      {Reply::json(200, "not json"), "Orvex Cloud sent an account snapshot Orvex Desktop could not read."},
  };
  for (const auto& [reply, expected] : cases) {
    service.server.on("POST", orvex::test::kPortalPath, reply);
    EXPECT_EQ(outcome(BillingAction::Manage), "error: " + expected);
  }
  // Still cached after the whole run, the 401 included. The identity is built from the base with
  // its slash and the key, just as the read was.
  EXPECT_TRUE(client.cached_for(connection_identity(service.base_url() + "/", *key)));

  AccountCloudClient cut_off;
  // A loopback port where no service is expected to listen, so the connection fails; the user
  // reads the same text as for a 503.
  const std::string nowhere = "http://127.0.0.1:1";
  EXPECT_EQ(error_message([&] { cut_off.billing_url(BillingAction::Manage, std::nullopt, nowhere, key); }),
            "Orvex Cloud is unavailable right now.");
}

TEST(BillingCommand, DecodesTheActionAndNeedsASignedInBackend) {
  orvex::test::TempRoots roots;
  auto opener = TestApp::with_browser();
  orvex::test::CommandHarness rows(register_commands, opener);
  rows.shared().put(std::make_shared<AccountCloudClient>());

  // The action comes either as a plain word or as an object with a null value. No key is
  // configured, so reaching the sign-in error proves that both forms were decoded.
  for (const char* arguments : {R"({"action": "manage"})", R"({"action": {"upgrade": null}, "tier": "pro"})"}) {
    orvex::test::PageAnswer answer = rows.call("account_open_billing", arguments);
    EXPECT_FALSE(answer.ok) << arguments;
    EXPECT_EQ(answer.code(), "internal") << arguments;
    EXPECT_EQ(answer.message(), "sign in to manage Orvex Cloud billing") << arguments;
  }
  // Action names respect case, and a missing action is refused too. These calls fail while the
  // arguments are decoded, and the answer is then a bare string, without the code and message read
  // in the loop above.
  for (const char* arguments : {R"({"action": "Manage"})", R"({"action": "refund"})", R"({})"}) {
    orvex::test::PageAnswer answer = rows.call("account_open_billing", arguments);
    EXPECT_FALSE(answer.ok) << arguments;
    EXPECT_TRUE(answer.value.is_string()) << arguments << " -> " << answer.body;
  }
  // No call in this test got as far as a link, so the browser must not have been touched.
  EXPECT_TRUE(opener->opened().empty());
}

}  // namespace
}  // namespace orvex::cloud

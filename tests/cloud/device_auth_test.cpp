// Device sign-in: which origin is asked, which links the browser may be sent to, the pairing's
// life (begin, reuse, poll outcomes, deadline, cancel) against a fake sign-in service, and the
// three page commands with the key stored, the first pairing recorded and the cache dropped.
#include "cloud/device_auth.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_account_service.h"
#include "cloud/account_client.h"
#include "cloud/account_settings.h"
#include "cloud/commands.h"
#include "cloud/vantel/service.h"
#include "config/backend_settings.h"
#include "config/commands.h"
#include "support/test_app.h"
#include "support/fake_sign_in_service.h"
#include "storage/storage.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/roots.h"

namespace orvex::cloud {
namespace {

using nlohmann::json;
using orvex::test::error_message;
using orvex::test::Reply;
using orvex::test::FakeSignInService;

// Goes through the type's JSON conversion, so the tests compare the text a page would receive;
// ordered_json keeps status ahead of reason.
std::string poll_text(const SignInPoll& poll) {
  nlohmann::ordered_json j = poll;
  return j.dump();
}

TEST(ForgewayOrigin, TheOverrideWinsElseTheBackendDecides) {
  orvex::test::TempRoots roots;
  // An override without a value means that the variable is not set at all, which is a different
  // case from one that is set but blank.
  struct Case {
    std::optional<std::string> override_value;
    std::optional<std::string> profile;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  https://sign-in.example:8443/// ", std::nullopt, "https://sign-in.example:8443"},
      {"///", std::nullopt, "https://orvex.dev"},
      {" \t", "local", "http://localhost:3000"},
      {std::nullopt, "local-slot1", "http://localhost:3000"},
      {std::nullopt, "staging", "https://orvex.dev"},
      {std::nullopt, "no-such-profile", "https://orvex.dev"},
  };
  for (const Case& c : cases) {
    orvex::test::ScopedEnv env;
    if (c.override_value) {
      env.set("ORVEX_FORGEWAY_URL", *c.override_value);
    } else {
      // Removed explicitly, since a value inherited from the shell that runs the tests would win
      // over the profile.
      env.unset("ORVEX_FORGEWAY_URL");
    }
    if (c.profile) env.set("ORVEX_VANTEL_PROFILE", *c.profile);
    EXPECT_EQ(forgeway_origin(), c.expected) << c.override_value.value_or("(unset)") << " " << c.profile.value_or("");
  }
}

TEST(VerificationLink, IsJoinedToTheOriginAndOpenedOnlyThere) {
  const std::string origin = "https://orvex.dev";
  const std::string refused = "sign-in service sent a verification link outside https://orvex.dev";
  // The link must share scheme, host and port with the origin after normalisation: upper-case
  // letters and ":443" make no difference, while http, ":8443", a longer host or a user name do.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/device?code=AB", "https://orvex.dev/device?code=AB"},
      {"https://orvex.dev/device", "https://orvex.dev/device"},
      {"https://ORVEX.dev:443/device", "https://orvex.dev/device"},
      // Only lower-case "http" marks an absolute link; anything else is a path on the origin.
      {"HTTPS://evil.example/device", refused},
      {"https://evil.example/device", refused},
      {"https://orvex.dev.evil.example/device", refused},
      {"https://user@orvex.dev/device", refused},
      {"http://orvex.dev/device", refused},
      {"https://orvex.dev:8443/device", refused},
      {"javascript:alert(1)", refused},
  };
  for (const auto& [sent, expected] : cases) {
    std::string outcome;
    try {
      // Checked after joining, so that the check judges the full link the browser would get and
      // not the fragment the service sent.
      outcome = checked_verification_link(join_verification_link(origin, sent), origin);
    } catch (const Error& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, expected) << sent;
  }
  // Plain http is for a loopback origin only.
  EXPECT_EQ(checked_verification_link("http://localhost:3000/device", "http://localhost:3000"),
            "http://localhost:3000/device");
  // Link and origin agree here, and the link is refused all the same, because the host is not a
  // loopback one.
  EXPECT_EQ(error_message([] { checked_verification_link("http://sign-in.example/d", "http://sign-in.example"); }),
            "sign-in service sent a verification link outside http://sign-in.example");
}

class DeviceSignIn : public ::testing::Test {
 protected:
  FakeSignInService service;
  // Seconds, starting at a round number so that deadlines are easy to read. It is atomic because
  // one test changes it from the service's request handler while a poll is under way.
  std::atomic<std::uint64_t> clock{1'000'000};
  std::string origin = service.origin();
  // The manager receives functions, not values, so a test can change the origin or the clock
  // halfway through a pairing. Both are declared above it because the lambdas read them.
  DeviceAuthManager manager{[this] { return origin; }, [this] { return clock.load(); }};
  std::vector<std::string> stored;
  // Stands in for saving the key and records what it gets. Throwing on an empty key lets the tests
  // see what a failed save does to the pairing.
  DeviceAuthManager::KeyStore store = [this](std::string_view key) {
    if (key.empty()) throw Error("pairing returned an empty API key");
    stored.emplace_back(key);
  };
  // Errors get the prefix "error: ", to keep a poll that throws apart from one that reports an
  // expired pairing.
  std::string poll() {
    try {
      return poll_text(manager.poll(store));
    } catch (const Error& e) {
      return "error: " + e.message();
    }
  }
};

TEST_F(DeviceSignIn, ABeginIsReusedWhileMoreThanTenSecondsRemain) {
  SignInBegin first = manager.begin();
  EXPECT_EQ(first.verification_uri, service.origin() + "/device?user_code=ABCD-EFGH");
  // The clock plus the lifetime the service granted: 1'000'000 + 600.
  EXPECT_EQ(first.expires_at_epoch_s, 1'000'600u);
  auto starts = service.requests_to(orvex::test::kInitPath);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("content-type"), "application/json");
  EXPECT_EQ(starts[0].body, "");

  clock = 1'000'589;  // 11 s left: the same pairing, no request
  SignInBegin again = manager.begin();
  EXPECT_EQ(again.verification_uri, first.verification_uri);
  EXPECT_EQ(again.expires_at_epoch_s, first.expires_at_epoch_s);
  EXPECT_EQ(service.requests_to(orvex::test::kInitPath).size(), 1u);

  clock = 1'000'590;  // 10 s left: a new pairing replaces it
  // Changes what the service hands out, so a pairing that was wrongly reused would show the old
  // link.
  service.issue("code-2", service.origin() + "/other", 60);
  EXPECT_EQ(manager.begin().verification_uri, service.origin() + "/other");
  EXPECT_EQ(service.requests_to(orvex::test::kInitPath).size(), 2u);
  service.answer_poll(Reply::json(428, "{}"));
  poll();
  // The poll above was made just to see which device code it sends: the replaced pairing must not
  // be asked about any more.
  EXPECT_EQ(json::parse(service.requests_to(orvex::test::kTokenPath).at(0).body), (json{{"device_code", "code-2"}}));
}

TEST_F(DeviceSignIn, AFailedBeginSaysWhyAndKeepsThePendingPairing) {
  const std::string here = service.origin();
  // A redirect has its own text, as it points to missing routes on the server. A missing lifetime,
  // a negative one and a repeated member all count as unreadable, and a link to a foreign host
  // fails the start itself, before it can become the pending pairing.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::redirect(302, here + "/login"),
       "sign-in service redirected the pairing request; the Forgeway deploy is missing the public device routes"},
      {Reply::text(503, "down"), "sign-in service refused pairing start (503 Service Unavailable)"},
      {Reply::json(200, R"({"device_code": "c", "verification_uri": "/d"})"), "parse pairing start"},
      {Reply::json(200, R"({"device_code": "c", "device_code": "c", "verification_uri": "/d", "expires_in": 5})"),
       "parse pairing start"},
      {Reply::json(200, R"({"device_code": "c", "verification_uri": "/d", "expires_in": -5})"), "parse pairing start"},
      {Reply::json(200, R"({"device_code": "c", "verification_uri": "https://evil.example/d", "expires_in": 60})"),
       "sign-in service sent a verification link outside " + here},
  };
  manager.begin();
  // The first pairing ends at 1'000'600, so 5 seconds remain: too few for begin to reuse it, but
  // enough for the poll after the loop to find it alive.
  clock = 1'000'595;  // close enough to the end that every begin asks again
  for (const auto& [reply, expected] : cases) {
    service.start(reply);
    EXPECT_EQ(error_message([&] { manager.begin(); }), expected);
  }
  service.answer_poll(Reply::json(428, "{}"));
  EXPECT_EQ(poll(), R"({"status":"pending"})");
  // The request still names code-1, so none of the failed starts has replaced or dropped the
  // pairing.
  EXPECT_EQ(json::parse(service.requests_to(orvex::test::kTokenPath).at(0).body)["device_code"], "code-1");

  this->origin = "http://127.0.0.1:1";
  EXPECT_EQ(error_message([&] { manager.begin(); }), "reach the Forgeway sign-in service");
}

TEST_F(DeviceSignIn, EachPollOutcomeKeepsOrDropsThePairing) {
  struct Case {
    Reply reply;
    std::string result;
    // Says whether the pairing is still there after the poll, which the second poll of each round
    // finds out.
    bool kept;
  };
  const std::string expired = R"({"status":"expired","reason":"the browser link expired; start sign-in again"})";
  // Just a 200 with a usable key completes the pairing; the 201 is an error although it carries a
  // key. Server errors, unreadable answers and a key that could not be stored keep the pairing, so
  // the user can poll again. The final answers 404, 410, 409 and a stored key drop it.
  const std::vector<Case> cases = {
      {Reply::json(428, "{}"), R"({"status":"pending"})", true},
      {Reply::json(201, R"({"orvex_api_key": "k"})"), "error: sign-in service error (201)", true},
      {Reply::redirect(302, "/elsewhere"), "error: sign-in service error (302)", true},
      {Reply::text(500, ""), "error: sign-in service error (500)", true},
      {Reply::json(200, R"({"api_key": "k"})"), "error: parse pairing result", true},
      {Reply::json(200, R"({"orvex_api_key": ""})"), "error: pairing returned an empty API key", true},
      {Reply::text(404, ""), expired, false},
      {Reply::text(410, ""), expired, false},
      {Reply::text(409, ""), R"({"status":"expired","reason":"this link was already used; start sign-in again"})",
       false},
      {Reply::json(200, R"({"orvex_api_key": "key-9", "other": 1})"), R"({"status":"active"})", false},
  };
  for (const Case& c : cases) {
    manager.begin();
    service.answer_poll(c.reply);
    EXPECT_EQ(poll(), c.result) << c.result;
    // A kept pairing is asked about again; a dropped one is gone without a request.
    const std::size_t before = service.requests_to(orvex::test::kTokenPath).size();
    service.answer_poll(Reply::json(428, "{}"));
    EXPECT_EQ(poll(), c.kept ? R"({"status":"pending"})" : R"({"status":"expired","reason":"no sign-in in progress"})")
        << c.result;
    EXPECT_EQ(service.requests_to(orvex::test::kTokenPath).size(), before + (c.kept ? 1 : 0)) << c.result;
    // Without this the next begin would reuse a kept pairing, and the rounds would no longer be
    // independent.
    manager.cancel();
  }
  // One key from ten rounds: the empty one was refused by the store, and the key in the 201 answer
  // was not passed on.
  EXPECT_EQ(stored, std::vector<std::string>{"key-9"});
}

TEST_F(DeviceSignIn, PollingStopsAtTheDeadlineAndAfterCancel) {
  EXPECT_EQ(poll(), R"({"status":"expired","reason":"no sign-in in progress"})");
  // A lifetime of 30 seconds puts the deadline at 1'000'030.
  service.issue("code-1", "/device", 30);
  manager.begin();
  service.answer_poll(Reply::json(428, "{}"));
  // One second before the deadline the service is still asked.
  clock = 1'000'029;
  EXPECT_EQ(poll(), R"({"status":"pending"})");
  // The deadline itself already counts as expired. That poll gives the reason and drops the
  // pairing, so the one after it finds no sign-in at all.
  clock = 1'000'030;
  EXPECT_EQ(poll(), R"({"status":"expired","reason":"the browser link expired; start sign-in again"})");
  EXPECT_EQ(poll(), R"({"status":"expired","reason":"no sign-in in progress"})");
  // The one request is the pending poll; the expiry was decided by the clock, without asking the
  // service.
  EXPECT_EQ(service.requests_to(orvex::test::kTokenPath).size(), 1u);

  // The clock stays at the old deadline, and this start gets a fresh lifetime from there, so the
  // poll below ends because of the cancel and not because of time.
  manager.begin();
  manager.cancel();
  EXPECT_EQ(poll(), R"({"status":"expired","reason":"no sign-in in progress"})");
  EXPECT_EQ(service.requests_to(orvex::test::kTokenPath).size(), 1u);

  // A request that does not get through leaves the pairing for the next poll.
  manager.begin();
  // Takes effect for the pairing already begun, because the manager asks for the origin again when
  // it polls.
  origin = "http://127.0.0.1:1";
  EXPECT_EQ(poll(), "error: reach the Forgeway sign-in service");
  origin = service.origin();
  EXPECT_EQ(poll(), R"({"status":"pending"})");
}

TEST_F(DeviceSignIn, APollThatOutlivesANewerPairingLeavesItInPlace) {
  manager.begin();
  // The poll answers only after a newer pairing has replaced the one it asked about.
  service.server.on("POST", orvex::test::kTokenPath, [this](const orvex::test::RecordedRequest&) {
    // Five seconds before the end of the first pairing, so the begin below asks for a new one and
    // does not reuse the old. It runs while the poll is waiting for its answer; a manager that
    // held its lock during the request would block here.
    clock = 1'000'595;
    service.issue("code-2", "/newer", 600);
    manager.begin();
    // The answer concerns code-1, the pairing the poll set out with, although code-2 is the
    // current one by now.
    return Reply::text(410, "");
  });
  // The caller is told about the pairing it asked for, but dropping must be limited to that one.
  EXPECT_EQ(poll(), R"({"status":"expired","reason":"the browser link expired; start sign-in again"})");
  // Replaces the handler above, so the next poll does not start yet another pairing.
  service.answer_poll(Reply::json(428, "{}"));
  EXPECT_EQ(poll(), R"({"status":"pending"})");
  EXPECT_EQ(json::parse(service.requests_to(orvex::test::kTokenPath).back().body)["device_code"], "code-2");
}

// The page commands, with the key stored in the env file of a temporary configuration.
class SignInCommands : public ::testing::Test {
 protected:
  // The manager is built without arguments, so it finds the fake service through the environment
  // variable; the trailing slash is stripped on the way. The client and the service go in as the
  // test's own pointers, which lets the test watch the cache and the runtime that the commands
  // change.
  SignInCommands() {
    roots.env().set("ORVEX_FORGEWAY_URL", service.origin() + "/");
    rows.shared().put(std::make_shared<DeviceAuthManager>());
    rows.shared().put(account);
    rows.shared().put(std::make_shared<storage::Storage>(storage));
    rows.shared().put(vantel);
  }

  // First in the class, as the storage opens below this root and the environment set in the
  // constructor belongs to it.
  orvex::test::TempRoots roots;
  FakeSignInService service;
  storage::Storage storage = storage::Storage::open(roots.root() / "data");
  std::shared_ptr<vantel::VantelRuntime> runtime = std::make_shared<vantel::VantelRuntime>();
  std::shared_ptr<vantel::VantelService> vantel = std::make_shared<vantel::VantelService>(
      storage.database, storage::EventBroadcast::create(16).first, nullptr, runtime,
      std::make_shared<vantel::VantelProviderManager>(runtime, storage.database));
  std::shared_ptr<AccountCloudClient> account = std::make_shared<AccountCloudClient>();
  std::shared_ptr<orvex::test::TestApp> opener = orvex::test::TestApp::with_browser();
  // The opener is handed over here too, so the links a command opens can be read back from the
  // test's pointer.
  orvex::test::CommandHarness rows{[](contract::CommandRegistry& registry) {
                                     config::register_commands(registry);
                                     register_commands(registry);
                                   },
                                   opener};
};

TEST_F(SignInCommands, ASignInOpensTheLinkPollsToActiveAndStoresTheKey) {
  nlohmann::ordered_json begun = rows.result("account_begin_sign_in");
  const std::string link = service.origin() + "/device?user_code=ABCD-EFGH";
  EXPECT_EQ(begun["verificationUri"], link);
  // The manager runs on the real clock here, so the type of the deadline is checked and not its
  // value.
  EXPECT_TRUE(begun["expiresAtEpochS"].is_number_unsigned());
  EXPECT_EQ(rows.mismatches("account_begin_sign_in", begun), std::vector<std::string>{});
  EXPECT_EQ(opener->opened(), std::vector<std::string>{link});

  service.answer_poll(Reply::json(428, "{}"));
  EXPECT_EQ(rows.result("account_poll_sign_in").dump(), R"({"status":"pending"})");
  // A pending poll must not mark the device as paired; the mark belongs to a stored key.
  EXPECT_FALSE(read_setting(storage.database, kPairedOnceSetting));

  // A cached snapshot of the old connection must not survive the new key.
  orvex::test::FakeAccountService cloud;
  cloud.serve_snapshot(orvex::test::snapshot_document());
  account->read(cloud.base_url(), "old-key", time::now(), false);
  // Makes sure that the snapshot really is cached, or the check after the sign-in would prove
  // nothing.
  ASSERT_TRUE(account->cached_for(connection_identity(cloud.base_url(), "old-key")));

  // The blanks around the key must be gone once it is stored; the fingerprint below is that of the
  // trimmed text.
  service.answer_key("  key-from-pairing ");
  nlohmann::ordered_json active = rows.result("account_poll_sign_in");
  EXPECT_EQ(active.dump(), R"({"status":"active"})");
  EXPECT_EQ(rows.mismatches("account_poll_sign_in", active), std::vector<std::string>{});
  config::BackendSettings settings = config::get();
  EXPECT_TRUE(settings.api_key_configured);
  EXPECT_EQ(settings.api_key_fingerprint, config::secret_fingerprint("key-from-pairing"));
  // The test makes no reload of its own, so the poll command must have passed the new key to the
  // running service.
  EXPECT_TRUE(runtime->has_client());
  EXPECT_FALSE(account->cached_for(connection_identity(cloud.base_url(), "old-key")));
  std::optional<std::string> paired = read_setting(storage.database, kPairedOnceSetting);
  // Checked before the value is dereferenced. It is stored as a JSON string holding an RFC 3339
  // time, which is why it is parsed twice.
  ASSERT_TRUE(paired);
  EXPECT_NO_THROW(time::parse_rfc3339(json::parse(*paired).get<std::string>()));

  // A completed sign-in leaves no pairing behind, so a page that polls once more is told so and no
  // key is stored a second time.
  EXPECT_EQ(rows.result("account_poll_sign_in").dump(), R"({"status":"expired","reason":"no sign-in in progress"})");
}

TEST_F(SignInCommands, CancelEndsThePairingAndABrowserFailureKeepsIt) {
  opener->allow_browser(false);
  // The pairing is already in place when the browser fails, so the command reports the error while
  // the next poll still finds a sign-in pending.
  orvex::test::PageAnswer refused = rows.call("account_begin_sign_in");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code(), "internal");
  EXPECT_EQ(refused.message(), "no browser");

  service.answer_poll(Reply::json(428, "{}"));
  EXPECT_EQ(rows.result("account_poll_sign_in").dump(), R"({"status":"pending"})");
  orvex::test::PageAnswer cancelled = rows.call("account_cancel_sign_in");
  EXPECT_TRUE(cancelled.ok);
  // Cancelling has no result of its own; the page receives a JSON null.
  EXPECT_EQ(cancelled.body, "null");
  EXPECT_EQ(rows.result("account_poll_sign_in").dump(), R"({"status":"expired","reason":"no sign-in in progress"})");
  // The poll after the cancel was answered without a request.
  EXPECT_EQ(service.requests_to(orvex::test::kTokenPath).size(), 1u);

  // The cancel left nothing to reuse, so this begin really asks the service, and its refusal
  // reaches the page with the status in the text.
  service.start(Reply::text(500, ""));
  orvex::test::PageAnswer failed = rows.call("account_begin_sign_in");
  EXPECT_EQ(failed.code(), "internal");
  EXPECT_EQ(failed.message(), "sign-in service refused pairing start (500 Internal Server Error)");
}

}  // namespace
}  // namespace orvex::cloud

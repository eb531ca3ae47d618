// The research-agent client against the fake runtime on 127.0.0.1: how it is configured, where
// each request goes and with what, which checks refuse an answer, how each failure is classed,
// and that the key never goes to a plain http host that is not loopback nor to a redirect.
#include "cloud/vantel/client.h"

#include <gtest/gtest.h>

#include "support/errors.h"
#include "vantel_fake.h"

namespace orvex::cloud::vantel {
namespace {

using Json = nlohmann::json;
using orvex::test::error_from;
using orvex::test::error_message;
using orvex::test::kNoError;
using test::FakeVantel;
using test::RecordedRequest;
using test::Reply;

// The client error a body throws, with its display text.
template <class F>
VantelClientError failure_of(F&& body) {
  std::optional<Error> failure = error_from(std::forward<F>(body));
  if (!failure) {
    // ADD_FAILURE records the problem without leaving the function. The fatal ASSERT macros return
    // no value and cannot be used here, so a default error goes back and the caller's own
    // expectations still run.
    ADD_FAILURE() << "no error";
    return {};
  }
  const VantelClientError* kind = client_error(*failure);
  if (!kind) {
    ADD_FAILURE() << "not a client error: " << failure->chain();
    return {};
  }
  // Every use of this helper also checks that the general Error carries the same text as the typed
  // error inside it.
  EXPECT_EQ(failure->message(), kind->display());
  // Returns a copy, so the result does not depend on the local failure staying alive.
  return *kind;
}

// Uses one id for both the command and its idempotency key. Tests pick the id to match the
// command_id of the receipt they queue.
SyncCommandRequest pause(std::string command_id) {
  SyncCommandRequest request;
  request.command_id = command_id;
  request.idempotency_key = command_id;
  request.command_kind = SyncCommandKind::Pause;
  request.payload = {{"reason", "operator pause"}};
  return request;
}

TEST(VantelClient, ConnectChecksTheKeyFirstThenTheUrl) {
  // The first row is wrong in both URL and key, and expecting the key error is what pins the order
  // of the checks. The key there is two spaces, so blank counts as missing.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"not a url", "  ", "Vantel client configuration: API key is required"},
      {"ftp://host/api", "k", "Vantel client configuration: backend URL must use http or https"},
      {"https://host/api", "k", kNoError},
  };
  for (const auto& [url, key, error] : cases) {
    EXPECT_EQ(error_message([&] { VantelClient::connect(url, key); }), error) << url;
  }
  // rfind with position 0 is a starts-with test; the parser's detail after the prefix is left
  // open.
  EXPECT_EQ(error_message([] { VantelClient::connect("::", "k"); }).rfind("Vantel client configuration: invalid backend URL: ", 0),
            0u);
  // Zero, one or three trailing slashes all become exactly one, which lets relative paths be
  // appended below the prefix. The key is given with surrounding spaces and is still accepted.
  for (std::string url : {"https://host/api", "https://host/api/", "https://host/api///"}) {
    EXPECT_EQ(VantelClient::connect(url, " k ")->base_url(), "https://host/api/") << url;
  }
}

TEST(VantelClient, EveryPathLandsBelowTheBasePathWithTheKeyAndAFixedAgent) {
  FakeVantel fake;
  fake.add_sync_session("ses-1.a_B");
  // The fake serves at the root; a base with a path prefix must keep it.
  orvex::test::HttpServer prefixed;
  prefixed.on("GET", "/api/tmq/research-vantel/sync-sessions/ses-1.a_B",
              Reply::json(200, R"({"sync_session_id": "ses-1.a_B", "status": "ready", "state_generation": 1})"));
  auto client = VantelClient::connect(prefixed.base_url() + "/api///", test::kKey);
  EXPECT_EQ(client->sync_session("ses-1.a_B").sync_session_id, "ses-1.a_B");
  auto request = prefixed.requests().at(0);
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + test::kKey);
  EXPECT_EQ(request.header("user-agent"), std::string(kVantelUserAgent));

  auto direct = VantelClient::connect(fake.base_url(), test::kKey);
  fake.append_events("async-1", 3);
  // The limit is clamped to 1 through 500: 0 is sent as 1 and so returns one event, and 2000 is
  // sent as 500. after_sequence is exclusive, so of three events, reading after 1 leaves two.
  EXPECT_EQ(direct->async_events(0, 0).size(), 1u);
  EXPECT_EQ(direct->async_events(1, 2000).size(), 2u);
  auto reads = fake.requests_to("async/events");
  // Fatal, because the next two expectations index into the list.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].target, "/tmq/research-vantel/async/events?after_sequence=0&limit=1");
  EXPECT_EQ(reads[1].target, "/tmq/research-vantel/async/events?after_sequence=1&limit=500");
}

TEST(VantelClient, AnIdThatCannotBeOnePathSegmentIsRefusedBeforeSending) {
  FakeVantel fake;
  auto client = VantelClient::connect(fake.base_url(), test::kKey);
  // The ids are empty, hold a slash, a space, a non-ASCII letter or a question mark. Put into a
  // path as they are, "a/b" would add a segment and "a?b" would start a query.
  for (std::string id : {"", "a/b", "a b", "caf\xC3\xA9", "a?b"}) {
    EXPECT_EQ(failure_of([&] { client->sync_session(id); }).display(), "Vantel client configuration: invalid runtime id")
        << id;
    EXPECT_EQ(failure_of([&] { client->command_sync(id, pause("c1")); }).display(),
              "Vantel client configuration: invalid runtime id")
        << id;
  }
  // Both calls were tried with each bad id, so an empty log proves the check runs before any
  // request leaves.
  EXPECT_TRUE(fake.server.requests().empty());
}

TEST(VantelClient, FailuresAreClassedAndErrorBodiesGiveTheirDetail) {
  FakeVantel fake;
  auto client = VantelClient::connect(fake.base_url(), test::kKey);
  struct Case {
    Reply reply;
    std::string display;
    bool transient;
    bool refused;
  };
  // The detail is used only when it is a JSON string; the number 5, an HTML page and an empty body
  // all fall back to "request failed". 502 and 429 are transient, while 404, 409, 401 and 307 are
  // not. Only 401 counts as a refused key. The row with an empty display is a 200 answer lacking a
  // required field, which is checked by prefix below.
  const std::vector<Case> cases = {
      {Reply::json(404, R"({"detail": "no such runtime"})"), "Vantel HTTP 404: no such runtime", false, false},
      {Reply::text(502, "<html>bad gateway</html>"), "Vantel HTTP 502: request failed", true, false},
      {Reply::json(409, R"({"detail": 5})"), "Vantel HTTP 409: request failed", false, false},
      {Reply::text(401, ""), "Vantel HTTP 401: request failed", false, true},
      {Reply::json(429, "{}"), "Vantel HTTP 429: request failed", true, false},
      {Reply::json(200, R"({"status": "ready"})"), "", false, false},
      {Reply::redirect(307, fake.base_url() + "/elsewhere"), "Vantel HTTP 307: request failed", false, false},
  };
  for (const Case& c : cases) {
    // Queues one reply for one call, so each round consumes its own answer before the next is
    // added.
    fake.queue("async", {c.reply});
    VantelClientError error = failure_of([&] { client->async_runtime(); });
    if (c.display.empty()) {
      EXPECT_EQ(error.kind, VantelClientError::Kind::Protocol);
      EXPECT_EQ(error.display().rfind("Vantel protocol error: invalid JSON response: missing field `state_generation`", 0), 0u)
          << error.display();
    } else {
      EXPECT_EQ(error.display(), c.display);
    }
    EXPECT_EQ(error.transient(), c.transient) << c.display;
    EXPECT_EQ(error.refused_key(), c.refused) << c.display;
  }
  EXPECT_TRUE(fake.requests_to("elsewhere").empty());  // the redirect was not followed

  auto unreachable = VantelClient::connect("http://127.0.0.1:1", test::kKey);
  VantelClientError down = failure_of([&] { unreachable->async_runtime(); });
  // No HTTP answer exists here, so the failure is classed as Transport rather than by status, and
  // it counts as transient.
  EXPECT_EQ(down.kind, VantelClientError::Kind::Transport);
  EXPECT_TRUE(down.transient());
  EXPECT_EQ(down.display().rfind("Vantel backend unavailable: ", 0), 0u);
}

TEST(VantelClient, TheKeyIsNeverSentOverPlainHttpToAHostThatIsNotLoopback) {
  // Connecting succeeds; the refusal comes with the first request. The .invalid domain is reserved
  // and never resolves, so without the key check the call would fail as Transport. Expecting
  // Configuration therefore shows that it stopped before trying the network.
  auto client = VantelClient::connect("http://research.example.invalid", test::kKey);
  VantelClientError error = failure_of([&] { client->async_runtime(); });
  EXPECT_EQ(error.kind, VantelClientError::Kind::Configuration);
  EXPECT_EQ(error.display(),
            "Vantel client configuration: refusing to send the API key over plain http to "
            "http://research.example.invalid");
}

TEST(VantelClient, CommandReceiptsMustAnswerTheCommandOfThisRuntime) {
  FakeVantel fake;
  fake.add_sync_session("sync-a");
  auto client = VantelClient::connect(fake.base_url(), test::kKey);
  CommandReceipt receipt = client->command_sync("sync-a", pause("c1"));
  EXPECT_EQ(receipt.command_id, "c1");
  // The Pause enum value travels as the lowercase word "pause".
  EXPECT_EQ(fake.last_body("sync-sessions/sync-a/commands")["command_kind"], "pause");

  // Builds a receipt that is valid for command c2 apart from the kind, runtime id and status
  // passed in, so each row below fails for its own reason.
  auto receipt_body = [](std::string kind, std::string runtime_id, std::string status = "applied") {
    return Json{{"schema_version", kReceiptSchema}, {"command_id", "c2"},     {"runtime_kind", kind},
                {"runtime_id", runtime_id},        {"status", status},       {"previous_generation", 1},
                {"state_generation", 2},           {"decision_code", "ok"}, {"created_at", "t"}}
        .dump();
  };
  // The runtime id is compared exactly, so SYNC-A does not answer for sync-a. A receipt of the
  // wrong kind gets the same message even when its id matches. An unknown status is refused by
  // name instead of being passed on.
  const std::vector<std::pair<std::string, std::string>> drifted = {
      {receipt_body("sync", "SYNC-A"), "Vantel protocol error: Sync command receipt runtime identity drifted"},
      {receipt_body("async", "sync-a"), "Vantel protocol error: Sync command receipt runtime identity drifted"},
      {receipt_body("sync", "sync-a", "lost"), "Vantel protocol error: unsupported command receipt status: lost"},
  };
  for (const auto& [body, display] : drifted) {
    fake.queue("sync-sessions/sync-a/commands", {Reply::json(200, body)});
    EXPECT_EQ(failure_of([&] { client->command_sync("sync-a", pause("c2")); }).display(), display);
  }

  // An async receipt is judged by its kind only; a control kind is not a message.
  fake.queue("async/commands", {Reply::json(200, receipt_body("async", "whatever"))});
  AsyncCommandRequest resume;
  resume.command_id = resume.idempotency_key = "c2";
  resume.command_kind = AsyncCommandKind::Resume;
  EXPECT_EQ(client->send_async_command(resume).runtime_id, "whatever");
  // Taken just before the refused call, so the equal count afterwards shows that
  // send_async_message rejected the Resume kind without sending it.
  std::size_t sent = fake.server.requests().size();
  EXPECT_EQ(failure_of([&] { client->send_async_message(resume); }).display(),
            "Vantel protocol error: async send only accepts message/instruction commands");
  EXPECT_EQ(fake.server.requests().size(), sent);
  fake.queue("async/commands", {Reply::json(200, receipt_body("sync", "x"))});
  EXPECT_EQ(failure_of([&] { client->send_async_command(resume); }).display(),
            "Vantel protocol error: Async command receipt runtime kind drifted");
}

TEST(VantelClient, AsyncProjectionsWithTwoDifferentIdsAndPagesWithABadEventAreRefused) {
  FakeVantel fake;
  auto client = VantelClient::connect(fake.base_url(), test::kKey);
  // The two id fields name the same runtime. One alone is enough and two equal ones pass; only a
  // disagreement is refused.
  const std::vector<std::pair<std::string, std::string>> projections = {
      {R"({"status": "ready", "state_generation": 1, "async_runtime_id": "a"})", kNoError},
      {R"({"status": "ready", "state_generation": 1, "async_runtime_id": "a", "async_assignment_id": "a"})", kNoError},
      {R"({"status": "ready", "state_generation": 1, "async_runtime_id": "a", "async_assignment_id": "b"})",
       "Vantel protocol error: Async Vantel compatibility identity drifted"},
  };
  for (const auto& [body, error] : projections) {
    fake.queue("async", {Reply::json(200, body)});
    EXPECT_EQ(error_message([&] { client->async_runtime(); }), error) << body;
  }

  // Sequences start at 1, so 0 is the first invalid value. The bad event comes last, after two
  // good ones, and the whole page is still refused instead of returning the first two.
  Json bad = test::event_json("async-1", 3);
  bad["sequence"] = 0;
  Json page = {{"items", {test::event_json("async-1", 1), test::event_json("async-1", 2), bad}}};
  fake.queue("async/events", {Reply::json(200, page.dump())});
  EXPECT_EQ(error_message([&] { client->async_events(0, 10); }),
            "Vantel protocol error: Vantel event sequence must be >= 1");
}

TEST(VantelRuntime, AnEmptySlotRefusesAndAReconfigurationReplacesTheClient) {
  VantelRuntime runtime;
  EXPECT_FALSE(runtime.has_client());
  // Asking for a client while the slot is empty throws a configuration error; it does not return
  // null, so callers need no null check.
  EXPECT_EQ(failure_of([&] { runtime.client(); }).display(),
            "Vantel client configuration: Orvex Vantel is not configured");
  runtime.reconfigure("https://one.example", "k");
  auto first = runtime.client();
  // The new URL is rejected while connecting, and the slot must change only after that succeeds.
  // Otherwise a typing error in the settings would drop a working client.
  EXPECT_THROW(runtime.reconfigure("ftp://two.example", "k"), Error);
  EXPECT_EQ(runtime.client(), first);  // a failed reconfiguration keeps the client
  runtime.disable();
  EXPECT_FALSE(runtime.has_client());
  EXPECT_EQ(first->base_url(), "https://one.example/");  // a holder keeps the client it took
}

}  // namespace
}  // namespace orvex::cloud::vantel

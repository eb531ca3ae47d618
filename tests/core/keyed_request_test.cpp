// Requests with an account key against a real local server: where the key may go, that it goes
// as the bearer token and never to a redirect target, which bodies are read, and the neutral
// failures each caller words for itself.
#include "core/keyed_request.h"

#include <gtest/gtest.h>

#include "support/http_server.h"

namespace orvex::http {
namespace {

using test::HttpServer;
using test::Reply;
using namespace std::chrono_literals;

TEST(KeyedRequest, TheKeyGoesOnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* url;
    std::optional<KeyRefusal> refusal;
  };
  // The fifth URL starts with the loopback address but names another host, so a check that only
  // compared prefixes would let the key out over plain HTTP. The ftp URL does point at this
  // machine, yet its scheme makes it `invalid_url` rather than `plain_http`.
  const Case cases[] = {
      {"https://cloud.example/api", std::nullopt},
      {"http://127.0.0.1:9/api", std::nullopt},
      {"http://localhost:9/api", std::nullopt},
      {"http://cloud.example/api", KeyRefusal::plain_http},
      {"http://127.0.0.1.cloud.example/api", KeyRefusal::plain_http},
      {"ftp://127.0.0.1/api", KeyRefusal::invalid_url},
      {"not a url", KeyRefusal::invalid_url},
  };
  for (const Case& c : cases) EXPECT_EQ(key_refusal(c.url), c.refusal) << c.url;

  Client client;
  // The refusal comes back as a value in the variant, not as an exception, so a caller has to look
  // at which alternative it holds before reading a response.
  auto refused = send_with_key(client, Request::get("http://cloud.example/api"), "k");
  ASSERT_TRUE(std::holds_alternative<KeyedFailure>(refused));
  const KeyedFailure& failure = std::get<KeyedFailure>(refused);
  EXPECT_EQ(failure.kind, KeyedFailure::Kind::refused_url);
  EXPECT_EQ(failure.refusal, KeyRefusal::plain_http);
  // The detail stops at scheme and host: the `/api` path of the request is not in it.
  EXPECT_EQ(failure.detail, "http://cloud.example");
}

TEST(KeyedRequest, SendsTheKeyFollowsNoRedirectAndReadsErrorBodiesOnlyWhenAsked) {
  HttpServer server;
  server.on("GET", "/ok", Reply::json(200, R"({"a":1})"));
  server.on("GET", "/moved", Reply::redirect(302, server.url("/ok")));
  server.on("GET", "/gone", Reply::text(404, "no such thing"));
  ClientOptions options;
  options.max_redirects = 5;  // the keyed request refuses redirects whatever the client allows
  Client client(options);

  auto ok = send_with_key(client, Request::get(server.url("/ok")), "sekret");
  ASSERT_TRUE(std::holds_alternative<Response>(ok));
  EXPECT_EQ(std::get<Response>(ok).status, 200);
  EXPECT_EQ(std::get<Response>(ok).body, R"({"a":1})");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer sekret");

  auto moved = send_with_key(client, Request::get(server.url("/moved")), "sekret");
  ASSERT_TRUE(std::holds_alternative<Response>(moved));
  EXPECT_EQ(std::get<Response>(moved).status, 302);
  // One request for `/ok` and one for `/moved` make two; following the redirect would have asked
  // `/ok` again and made it three.
  EXPECT_EQ(server.requests().size(), 2u) << "the redirect target was asked";

  struct Case {
    ReplyBodies bodies;
    std::string body;
  };
  // The same 404 is fetched twice. It counts as a response either way, with its status intact;
  // under `success_only` its body is left empty.
  for (const Case& c : {Case{ReplyBodies::success_only, ""}, Case{ReplyBodies::all, "no such thing"}}) {
    auto gone = send_with_key(client, Request::get(server.url("/gone")), "sekret", c.bodies);
    ASSERT_TRUE(std::holds_alternative<Response>(gone));
    EXPECT_EQ(std::get<Response>(gone).status, 404);
    EXPECT_EQ(std::get<Response>(gone).body, c.body);
  }
}

TEST(KeyedRequest, FailuresBeforeAStatusAndUnreadableBodiesAreTold) {
  std::string closed_url;
  {
    // The server lives only in this block, so its URL is well formed but has no server behind it
    // when the request is sent.
    HttpServer gone;
    closed_url = gone.url("/x");
  }
  ClientOptions options;
  // This also bounds the stalled reply below, whose body would otherwise keep the request waiting.
  options.timeout = 500ms;
  Client client(options);
  auto failed = send_with_key(client, Request::get(closed_url), "k");
  ASSERT_TRUE(std::holds_alternative<KeyedFailure>(failed));
  EXPECT_EQ(std::get<KeyedFailure>(failed).kind, KeyedFailure::Kind::failed);
  EXPECT_TRUE(std::get<KeyedFailure>(failed).error.has_value());

  HttpServer server;
  Reply stalled;
  // The body breaks off after its first bytes while the connection stays open, so a status arrives
  // but the body never ends. That separates `unreadable`, which still carries the 200, from
  // `failed`, which carries an error.
  stalled.chunks = {"{\"a\":"};
  stalled.hold_open = true;
  server.on("GET", "/stalled", stalled);
  auto unreadable = send_with_key(client, Request::get(server.url("/stalled")), "k");
  ASSERT_TRUE(std::holds_alternative<KeyedFailure>(unreadable));
  EXPECT_EQ(std::get<KeyedFailure>(unreadable).kind, KeyedFailure::Kind::unreadable);
  EXPECT_EQ(std::get<KeyedFailure>(unreadable).status, 200);
}

}  // namespace
}  // namespace orvex::http

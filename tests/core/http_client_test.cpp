#include "core/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/error.h"
#include "support/errors.h"
#include "support/http_server.h"

namespace orvex::http {
namespace {

using orvex::test::HttpServer;
using orvex::test::RecordedRequest;
using orvex::test::Reply;
using namespace std::chrono_literals;

// Runs `body`, which must throw an orvex::Error with a TransportError; returns the error.
template <class F>
Error transport_failure(F&& body) {
  Error e = test::expect_error(std::forward<F>(body));
  EXPECT_NE(e.find<TransportError>(), nullptr) << e.chain();
  return e;
}

TransportError::Kind kind_of(const Error& e) {
  const auto* marker = e.find<TransportError>();
  return marker ? marker->kind : TransportError::Kind::other;
}

TEST(HttpClient, JsonAndFormBodiesRoundTrip) {
  HttpServer server;
  server.on("POST", "/echo", [](const RecordedRequest& r) {
    Reply reply = Reply::json(201, r.body);
    reply.headers.emplace_back("X-Seen-Type", r.header("Content-Type").value_or(""));
    return reply;
  });
  Client client;
  nlohmann::json sent = {{"name", "ü"}, {"n", 3}, {"f", 2.5}, {"list", {true, nullptr, "x"}}};
  Response response = client.send(Request::post(server.url("/echo")).json(sent).header("X-Trace", "t1"));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.status_text(), "201 Created");
  EXPECT_EQ(response.json(), sent);
  EXPECT_EQ(response.header("x-seen-type"), "application/json");
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(server.requests().back().header("x-trace"), "t1");

  client.send(Request::post(server.url("/echo")).form({{"code", "a b"}, {"redirect_uri", "http://x/"}}));
  RecordedRequest form = server.requests().back();
  EXPECT_EQ(form.body, "code=a+b&redirect_uri=http%3A%2F%2Fx%2F");
  EXPECT_EQ(form.header("content-type"), "application/x-www-form-urlencoded");

  Response not_json = client.send(Request::post(server.url("/echo")).body("{oops", "text/plain"));
  EXPECT_THROW(not_json.json(), Error);
}

TEST(HttpClient, JsonBodiesUseTheHouseWriterAndReplyErrorsTheParsersTexts) {
  HttpServer server;
  server.on("POST", "/echo", [](const RecordedRequest& r) { return Reply::json(200, r.body); });
  server.on("GET", "/empty", Reply::json(200, ""));
  server.on("GET", "/broken", Reply::json(200, "{\"a\": 1,\n}"));
  Client client;

  // Floats as every other JSON text of the system writes them, and bytes that are not UTF-8
  // replaced instead of failing the request.
  nlohmann::json sent = {{"big", 1e16}, {"small", 1.5e-7}, {"whole", 2.0}, {"name", "a\xff" "b"}};
  client.send(Request::post(server.url("/echo")).json(sent));
  EXPECT_EQ(server.requests().back().body, "{\"big\":1e16,\"name\":\"a\xEF\xBF\xBD" "b\",\"small\":1.5e-7,\"whole\":2.0}");

  auto decode_failure = [&](const char* path) {
    try {
      client.send(Request::get(server.url(path))).json();
    } catch (const Error& e) {
      return e.chain();
    }
    return std::string("(parsed)");
  };
  EXPECT_EQ(decode_failure("/empty"), "error decoding response body: EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(decode_failure("/broken"), "error decoding response body: trailing comma at line 2 column 1");
}

TEST(HttpClient, AnyMethodAndQueryParameters) {
  HttpServer server;
  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    server.on(method, "/thing", Reply::text(200, method));
  }
  Client client;
  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    Response response = client.send(Request(method, server.url("/thing")).query("q", "a b&c").body("x", ""));
    EXPECT_EQ(response.body, method);
    RecordedRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.target, "/thing?q=a+b%26c");
    EXPECT_EQ(seen.body, "x");
    EXPECT_EQ(seen.header("content-type"), std::nullopt);
  }
  Response head = client.send(Request::head(server.url("/thing")));
  EXPECT_EQ(head.status, 404);  // no GET handler, so HEAD has none either
  EXPECT_EQ(head.body, "");
}

TEST(HttpClient, ErrorStatusesAreAnswersWithReasonText) {
  HttpServer server;
  const std::pair<int, const char*> cases[] = {
      {400, "400 Bad Request"}, {404, "404 Not Found"}, {418, "418 I'm a teapot"},
      {503, "503 Service Unavailable"}, {599, "599 <unknown status code>"}};
  Client client;
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(text);
    server.on("GET", "/s", Reply::text(status, "detail"));
    Response response = client.send(Request::get(server.url("/s")));
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.status_text(), text);
    EXPECT_EQ(response.body, "detail");
    EXPECT_FALSE(response.ok());
  }
  server.on("GET", "/s", Reply::text(404, ""));
  try {
    client.send(Request::get(server.url("/s?token=abc"))).require_success();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "HTTP status 404 Not Found for url (" + server.url("/s") + ")");
  }
}

TEST(HttpClient, TimeLimitCoversTheWholeRequest) {
  HttpServer server;
  Reply slow_head = Reply::text(200, "late");
  slow_head.delay = 5s;
  server.on("GET", "/slow", slow_head);
  Reply slow_body;
  slow_body.chunks = {"first part"};
  slow_body.hold_open = true;
  server.on("GET", "/stall", slow_body);

  Client client(ClientOptions{.timeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  Error before = transport_failure([&] { client.send(Request::get(server.url("/slow"))); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(kind_of(before), TransportError::Kind::timeout);
  EXPECT_EQ(before.chain(), "error sending request for url (" + server.url("/slow") +
                                "): operation timed out after 200 ms");

  Error during = transport_failure([&] { Client().send(Request::get(server.url("/stall")).timeout(1s)); });
  EXPECT_EQ(kind_of(during), TransportError::Kind::timeout);
  EXPECT_TRUE(during.find<TransportError>()->during_body);
  EXPECT_NE(during.chain().find("timed out"), std::string::npos);

  EXPECT_THROW(Client(ClientOptions{.timeout = 0ms}), Error);
}

// A stream without a total limit lives as long as bytes keep coming, and ends once they stop.
TEST(HttpClient, IdleLimitEndsAStalledStreamButNotABusyOne) {
  HttpServer server;
  Reply steady;
  steady.chunks = {"a", "b", "c", "d", "e"};
  steady.chunk_delay = 400ms;
  server.on("GET", "/steady", steady);
  Reply stalled;
  stalled.chunks = {"only"};
  stalled.hold_open = true;
  server.on("GET", "/stalled", stalled);

  Client client(ClientOptions{.timeout = 1s});
  std::string body;
  auto sink = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  Request busy = Request::get(server.url("/steady")).no_total_timeout().idle_timeout(1s).connect_timeout(1s);
  EXPECT_TRUE(client.stream(busy, sink).ok());  // 1.6 s in all, over the client's 1 s limit
  EXPECT_EQ(body, "abcde");

  auto start = std::chrono::steady_clock::now();
  Error idle = transport_failure(
      [&] { client.stream(Request::get(server.url("/stalled")).no_total_timeout().idle_timeout(1s), sink); });
  EXPECT_EQ(kind_of(idle), TransportError::Kind::timeout);
  EXPECT_TRUE(idle.find<TransportError>()->during_body);
  EXPECT_NE(idle.chain().find("no data received for 1 s"), std::string::npos) << idle.chain();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  HttpServer server;
  server.on("GET", "/from", Reply::redirect(302, "/to"));
  server.on("GET", "/to", Reply::text(200, "arrived"));
  server.on("GET", "/loop", Reply::redirect(307, "/loop"));

  Response kept = Client().send(Request::get(server.url("/from")));
  EXPECT_EQ(kept.status_text(), "302 Found");
  EXPECT_EQ(kept.header("Location"), "/to");
  EXPECT_EQ(server.requests().size(), 1u);

  Response followed = Client().send(Request::get(server.url("/from")).follow_redirects());
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.url, server.url("/to"));

  Client following(ClientOptions{.max_redirects = 3});
  EXPECT_EQ(following.send(Request::get(server.url("/from"))).body, "arrived");
  EXPECT_EQ(following.send(Request::get(server.url("/from")).no_redirects()).status, 302);
  Error loop = transport_failure([&] { following.send(Request::get(server.url("/loop"))); });
  EXPECT_NE(loop.chain().find("too many redirects"), std::string::npos);
}

TEST(HttpClient, RedirectsAreResolvedByTheUrlLayer) {
  HttpServer server;
  HttpServer other;
  // Read by the browser rules: backslashes are slashes and dot segments go, so the next hop
  // asks for "/to" on the same server; a space is sent encoded.
  server.on("GET", "/from", Reply::redirect(302, "\\to\\..\\to"));
  server.on("GET", "/to", Reply::text(200, "arrived"));
  server.on("POST", "/post", Reply::redirect(303, "/a b"));
  server.on("GET", "/a b", Reply::text(200, "seen"));
  server.on("PUT", "/put", Reply::redirect(307, "/put2"));
  server.on("PUT", "/put2", Reply::text(200, "kept"));
  server.on("GET", "/away", Reply::redirect(301, other.url("/landing")));
  server.on("GET", "/ftp", Reply::redirect(302, "ftp://127.0.0.1/"));
  other.on("GET", "/landing", Reply::text(200, "elsewhere"));
  Client client(ClientOptions{.max_redirects = 5});

  Response followed = client.send(Request::get(server.url("/from")));
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.url, server.url("/to"));

  client.send(Request::post(server.url("/post")).bearer("token-1234").json({{"k", 1}}));
  client.send(Request::put(server.url("/put")).bearer("token-1234").body("payload", "text/plain"));
  std::vector<RecordedRequest> seen = server.requests();
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[3].method, "GET");  // 303 after a POST
  EXPECT_EQ(seen[3].target, "/a%20b");
  EXPECT_EQ(seen[3].body, "");
  EXPECT_EQ(seen[3].header("Authorization"), "Bearer token-1234");  // same origin
  EXPECT_EQ(seen[5].method, "PUT");  // 307 keeps the method and the body
  EXPECT_EQ(seen[5].body, "payload");
  EXPECT_EQ(seen[5].header("Content-Type"), "text/plain");

  EXPECT_EQ(client.send(Request::get(server.url("/away")).bearer("token-1234")).body, "elsewhere");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);  // another origin

  Error ftp = transport_failure([&] { client.send(Request::get(server.url("/ftp"))); });
  EXPECT_NE(ftp.chain().find("unsupported URL scheme `ftp`"), std::string::npos);
}

TEST(HttpClient, BodySizeCapFailsClearly) {
  HttpServer server;
  server.on("GET", "/sized", Reply::text(200, std::string(1000, 'a')));
  Reply chunked;
  chunked.chunks = {std::string(600, 'b'), std::string(600, 'c')};
  server.on("GET", "/chunked", chunked);

  Client client(ClientOptions{.max_body_bytes = 1000});
  EXPECT_EQ(client.send(Request::get(server.url("/sized"))).body.size(), 1000u);
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    Error e = transport_failure([&] { client.send(Request::get(server.url(path)).max_body_bytes(999)); });
    EXPECT_EQ(kind_of(e), TransportError::Kind::too_large);
    EXPECT_EQ(e.chain(), "response body from " + server.url(path) + " exceeds the limit of 999 bytes");
  }
  Error streamed = transport_failure(
      [&] { client.stream(Request::get(server.url("/chunked")), [](std::string_view) { return true; }); });
  EXPECT_EQ(kind_of(streamed), TransportError::Kind::too_large);
}

TEST(HttpClient, ServerSentEventsSplitAcrossReads) {
  HttpServer server;
  Reply stream;
  stream.content_type = "text/event-stream";
  stream.chunks = {"data: hel", "lo\n", "\nevent: done\r", "\ndata: {\"n\":2}\r\n", "\r\n"};
  stream.chunk_delay = 20ms;
  stream.hold_open = true;  // only the client's stop ends this stream
  server.on("GET", "/events", stream);
  server.on("GET", "/denied", Reply::json(401, R"({"error":"no"})"));

  Client client(ClientOptions{.timeout = 10s});
  std::vector<SseEvent> events;
  auto start = std::chrono::steady_clock::now();
  Response head = client.stream_sse(Request::get(server.url("/events")), [&](const SseEvent& e) {
    events.push_back(e);
    return e.type != "done";
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(head.status, 200);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "message");
  EXPECT_EQ(events[0].data, "hello");
  EXPECT_EQ(events[1].type, "done");
  EXPECT_EQ(events[1].data, R"({"n":2})");
  EXPECT_EQ(server.requests().back().header("accept"), "text/event-stream");

  events.clear();
  Response denied = client.stream_sse(Request::get(server.url("/denied")), [&](const SseEvent& e) {
    events.push_back(e);
    return true;
  });
  EXPECT_EQ(denied.status_text(), "401 Unauthorized");
  EXPECT_EQ(denied.body, R"({"error":"no"})");
  EXPECT_TRUE(events.empty());
}

TEST(HttpClient, StreamingStopsOnRequest) {
  HttpServer server;
  Reply endless;
  endless.chunks = {"one", "two"};
  endless.chunk_delay = 20ms;
  endless.hold_open = true;
  server.on("GET", "/endless", endless);
  Client client(ClientOptions{.timeout = 10s});

  std::string seen;
  int heads = 0;
  Response head = client.stream(
      Request::get(server.url("/endless")),
      [&](std::string_view chunk) {
        seen.append(chunk);
        return seen.size() < 6;
      },
      [&](const Response& r) {
        ++heads;
        return r.ok();
      });
  EXPECT_EQ(seen, "onetwo");
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(head.status, 200);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Error cancelled = transport_failure([&] {
    client.stream(Request::get(server.url("/endless")).stop_token(stop.get_token()),
                  [](std::string_view) { return true; });
  });
  stopper.join();
  EXPECT_EQ(kind_of(cancelled), TransportError::Kind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A sink that throws: the exception comes back unchanged.
  EXPECT_THROW(client.stream(Request::get(server.url("/endless")),
                             [](std::string_view) -> bool { throw std::logic_error("sink"); }),
               std::logic_error);
}

TEST(HttpClient, SecretsNeverReachErrorTexts) {
  const std::string token = "sk-test-SECRET123";
  HttpServer server;
  Reply slow = Reply::text(200, "late");
  slow.delay = 5s;
  server.on("GET", "/secure", slow);
  Client client(ClientOptions{.timeout = 200ms});

  Error timeout = transport_failure([&] {
    client.send(Request::get(server.url("/secure")).bearer(token).sensitive_header("X-Api-Key", "key-SECRET456"));
  });
  ASSERT_TRUE(server.wait_for_requests(1, 2s));
  RecordedRequest seen = server.requests().front();
  EXPECT_EQ(seen.header("authorization"), "Bearer " + token);
  EXPECT_EQ(seen.header("x-api-key"), "key-SECRET456");

  int closed_port = 0;
  {
    HttpServer gone;
    closed_port = gone.port();
  }
  std::string refused_url = "http://user:pw-SECRET789@127.0.0.1:" + std::to_string(closed_port) + "/x?key=SECRET0";
  Error refused = transport_failure([&] { client.send(Request::get(refused_url).bearer(token)); });
  EXPECT_EQ(kind_of(refused), TransportError::Kind::connect);
  EXPECT_EQ(refused.chain(), "error sending request for url (http://127.0.0.1:" + std::to_string(closed_port) +
                                 "/x): connection failed: Connection refused");

  for (const Error& e : {timeout, refused}) {
    for (const std::string& text : {e.chain(), e.debug()}) {
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
  }
}

TEST(HttpClient, RefusesUrlsItMustNotFetch) {
  Client client;
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    SCOPED_TRACE(url);
    Error e = transport_failure([&] { client.send(Request::get(url)); });
    EXPECT_EQ(kind_of(e), TransportError::Kind::invalid_url);
  }
}

TEST(HttpClient, OneClientServesManyThreads) {
  HttpServer server;
  server.on("GET", "/n", [](const RecordedRequest& r) { return Reply::text(200, r.target); });
  const Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string target = "/n?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        if (client.send(Request::get(server.url(target))).body == target) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace orvex::http

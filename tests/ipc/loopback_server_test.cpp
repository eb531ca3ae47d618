// The loopback server over real sockets: what the JSON layer hands its handler, the bodies it
// refuses, the reply headers it leaves out; keep-alive and pipelining, slow and malformed
// clients, the cap on open connections, accept failures, 100-continue and streamed replies.
#include "ipc/json_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/http_client.h"
#include "core/json.h"
#include "support/raw_http.h"

namespace orvex::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Answers every request with what the handler was given.
JsonHttpResponse echo(const JsonHttpRequest& request) {
  // An absent authorization becomes JSON null in the echo, so a test can tell it from an empty
  // text.
  JsonHttpResponse reply;
  reply.body = {{"method", request.method},
                {"path", request.path},
                {"authorization", orvex::json::to_document(orvex::json::or_null(request.authorization))},
                {"body", orvex::json::to_document(request.body)}};
  return reply;
}

// Counts the requests that reach the handler, so a test can prove that a refused one did not. The
// handler uses calls through this, so calls must stay declared before server: it is then
// initialized before the server starts and destroyed after the server is gone.
struct EchoServer {
  explicit EchoServer(ServerOptions options = {})
      : server(serve_json(LoopbackListener::bind(), [this](JsonHttpRequest request) {
          ++calls;
          return echo(request);
        }, std::move(options))) {}
  std::atomic<int> calls{0};
  std::unique_ptr<LoopbackServer> server;
  std::uint16_t port() const { return server->port(); }
};

json body_of(const test::RawReply& reply) { return json::parse(reply.body); }

TEST(JsonLayer, HandsTheHandlerTheRequestAsSent) {
  EchoServer server;
  struct Case {
    const char* request;
    json expected;  // the members of the echo that matter
  };
  // The body is parsed as JSON whatever its content type, and an empty one becomes null. In the
  // chunked case the pieces of 5 and 6 bytes join to {"a":[1,2]}, with the chunk extension and the
  // trailer dropped. An authorization value is trimmed, is null when it has non-ASCII bytes, and
  // the first of two counts. An absolute target is cut to its path and query, and "*" becomes "/".
  const Case cases[] = {
      {"GET /v1/visuals?limit=5 HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"method", "GET"}, {"path", "/v1/visuals?limit=5"}, {"body", nullptr}, {"authorization", nullptr}}},
      {"POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {{"body", nullptr}}},
      {"POST /a HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n42", {{"body", 42}}},
      {"POST /a HTTP/1.1\r\nContent-Length: 6\r\n\r\n\"text\"", {{"body", "text"}}},
      {"POST /a HTTP/1.1\r\nContent-Length: 12\r\n\r\n  {\"a\": 1}  ", {{"body", {{"a", 1}}}}},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n6;x=y\r\n[1,2]}\r\n0\r\nTrailer: t\r\n\r\n",
       {{"body", {{"a", {1, 2}}}}}},
      {"GET / HTTP/1.1\r\nAuthorization:   Bearer abc \t \r\n\r\n", {{"authorization", "Bearer abc"}}},
      {"GET / HTTP/1.1\r\nAuthorization: Bearer caf\xc3\xa9\r\n\r\n", {{"authorization", nullptr}}},
      {"GET / HTTP/1.1\r\nauthorization: Bearer one\r\nAuthorization: Bearer two\r\n\r\n",
       {{"authorization", "Bearer one"}}},
      {"PURGE /cache HTTP/1.1\r\n\r\n", {{"method", "PURGE"}, {"path", "/cache"}}},
      {"GET http://127.0.0.1:9/v1/x?y=1 HTTP/1.1\r\n\r\n", {{"path", "/v1/x?y=1"}}},
      {"OPTIONS * HTTP/1.1\r\n\r\n", {{"path", "/"}}},
      {"GET /old HTTP/1.0\r\n\r\n", {{"path", "/old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    test::RawReply reply = test::raw_exchange(server.port(), c.request);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    json echoed = body_of(reply);
    // Only the listed members are compared, so a case can leave out what it does not concern.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(echoed[key], value) << key;
  }
}

// A body of spaces is refused although a body of length zero is accepted as null. Text after a
// complete document is refused too.
TEST(JsonLayer, RefusesABodyThatIsNotOneJsonDocumentBeforeTheHandler) {
  EchoServer server;
  for (const char* body : {"   ", "{\"a\":1} x", "{", "nul"}) {
    SCOPED_TRACE(body);
    std::string request = "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(std::strlen(body)) + "\r\n\r\n" + body;
    test::RawReply reply = test::raw_exchange(server.port(), request);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"request body must be JSON"})");
  }
  EXPECT_EQ(server.calls, 0);
}

TEST(JsonLayer, TakesABodyOfExactlyTheLimitAndRefusesOneByteMore) {
  EchoServer server;
  http::Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
  // A JSON string of exactly 1 MiB, quotes included.
  std::string exact = "\"" + std::string(kDefaultBodyLimit - 2, 'a') + "\"";
  http::Response taken = client.send(http::Request::post(url).body(exact, "application/json"));
  ASSERT_EQ(taken.status, 200);
  // The two quotes count towards the limit but are not part of the parsed string, hence the 2
  // taken off.
  EXPECT_EQ(taken.json()["body"].get<std::string>().size(), kDefaultBodyLimit - 2);

  // One letter more than before: limit - 1 letters and two quotes make limit + 1 bytes.
  std::string over = "\"" + std::string(kDefaultBodyLimit - 1, 'a') + "\"";
  http::Response refused = client.send(http::Request::post(url).body(over, "application/json"));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error":"request body exceeds limit"})");

  // Sent in chunks, without a declared length, the count still stops it.
  test::RawConnection chunked(server.port());
  chunked.send("POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Spaces are valid JSON whitespace, so it is the size and not the syntax that gets this body
  // refused.
  std::string piece(65536, ' ');
  char size[16];
  // Chunk sizes are hexadecimal: 65536 is written as "10000".
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  // Sixteen pieces of 64 KiB are exactly 1 MiB, and the seventeenth goes over. No final zero chunk
  // is sent, so the reply has to come before the body has ended. The results of send are ignored,
  // since the server may close while pieces are still being written.
  for (int i = 0; i < 17; ++i) chunked.send(std::string(size) + piece + "\r\n");
  test::RawReply chunked_reply = chunked.read_reply();
  EXPECT_EQ(chunked_reply.status, 413);
  EXPECT_EQ(chunked_reply.header("connection"), "close");
  // Only the body of exactly the limit reached the handler.
  EXPECT_EQ(server.calls, 1);
}

TEST(JsonLayer, LeavesOutReplyHeadersWithControlCharactersAndLetALaterOneReplace) {
  auto server = serve_json(LoopbackListener::bind(), [](JsonHttpRequest) {
    JsonHttpResponse reply;
    reply.body = {{"ok", true}};
    // A line feed inside a value would end the header line and let the rest pass as a header of
    // its own. DEL is refused as well, while a tab is allowed. The content-type given here
    // replaces the default application/json.
    reply.headers = {{"x-first", "1"}, {"x-broken", "a\nb"}, {"x-delete", "a\x7f"},
                     {"x-tab", "a\tb"}, {"content-type", "application/problem+json"}};
    return reply;
  });
  test::RawReply reply = test::raw_exchange(server->port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("x-first"), "1");
  EXPECT_EQ(reply.header("x-tab"), "a\tb");
  EXPECT_FALSE(reply.header("x-broken"));
  EXPECT_FALSE(reply.header("x-delete"));
  EXPECT_EQ(reply.header("content-type"), "application/problem+json");
  EXPECT_EQ(reply.body, R"({"ok":true})");
}

TEST(LoopbackServer, AnswersTheRequestsOfOneConnectionInTurn) {
  EchoServer server;
  test::RawConnection connection(server.port());
  // Two requests in one write, then a third once they are answered.
  ASSERT_TRUE(connection.send("GET /one HTTP/1.1\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: 1\r\n\r\n2"));
  // Replies come in the order of the requests. The bytes of the second request may arrive together
  // with the first head, so the server has to keep what it read past that head.
  EXPECT_EQ(body_of(connection.read_reply())["path"], "/one");
  test::RawReply second = connection.read_reply();
  EXPECT_EQ(body_of(second)["path"], "/two");
  EXPECT_EQ(body_of(second)["body"], 2);
  ASSERT_TRUE(connection.send("GET /three HTTP/1.1\r\nConnection: close\r\n\r\n"));
  test::RawReply third = connection.read_reply();
  EXPECT_EQ(body_of(third)["path"], "/three");
  // The client asked for the close, so the reply announces it and the connection ends after this
  // reply.
  EXPECT_EQ(third.header("connection"), "close");
  EXPECT_TRUE(connection.wait_closed(2s));
  EXPECT_EQ(server.calls, 3);
}

TEST(LoopbackServer, EndsTheConnectionsOfSlowAndIdleClients) {
  ServerOptions options;
  // All three limits are equal, so the clients below are told apart by their replies and by the
  // log text, not by when they are closed.
  options.head_timeout = 300ms;
  options.idle_timeout = 300ms;
  options.io_timeout = 300ms;
  EchoServer server(options);

  ::testing::internal::CaptureStderr();
  // Each client stops at another stage: before any byte, within the head, within the body, and
  // after a complete exchange.
  test::RawConnection silent(server.port());
  test::RawConnection partial_head(server.port());
  partial_head.send("GET /slow HTTP/1.1\r\nHost:");
  test::RawConnection partial_body(server.port());
  partial_body.send("POST /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\"");
  test::RawConnection idle(server.port());
  idle.send("GET /fast HTTP/1.1\r\n\r\n");
  EXPECT_EQ(idle.read_reply().status, 200);

  EXPECT_TRUE(silent.wait_closed(3s));
  EXPECT_TRUE(partial_head.wait_closed(3s));
  // A body that stops arriving cannot be read: the handler is not called.
  test::RawReply stalled = partial_body.read_reply();
  EXPECT_EQ(stalled.status, 502);
  EXPECT_EQ(stalled.body, R"({"error":"could not read request body"})");
  EXPECT_TRUE(partial_body.wait_closed(3s));
  EXPECT_TRUE(idle.wait_closed(3s));
  // The log is collected only after the closes have been seen, so that the server has had time to
  // end those connections.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("orvex-desktop: loopback connection ended: no request within 300 ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find("orvex-desktop: loopback connection ended: the request head was not complete within 300 ms\n"),
            std::string::npos)
      << log;
  // The one call is the request of the idle client, which was complete.
  EXPECT_EQ(server.calls, 1);
}

TEST(LoopbackServer, AnswersAMalformedRequestAndClosesTheConnection) {
  EchoServer server;
  struct Case {
    std::string request;
    int status;
  };
  // Two different lengths, or a length together with chunked coding, leave the end of the body
  // ambiguous and are refused. An unknown transfer coding gets 501 rather than 400. In the last
  // case the header value alone is as long as the head buffer, so the whole head cannot fit.
  const Case cases[] = {
      {"NONSENSE\r\n\r\n", 400},
      {"GET /a  HTTP/1.1\r\n\r\n", 400},
      {"GET /a HTTP/2.0\r\n\r\n", 505},
      {"GET /a HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nX-A: 1\r\n  folded\r\n\r\n", 400},
      {"POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /a HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET /a HTTP/1.1\r\nX-Big: " + std::string(kHeadBufferBytes, 'x') + "\r\n\r\n", 431},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    // The trace is cut short because one request is larger than the head buffer.
    SCOPED_TRACE(c.request.substr(0, 60));
    test::RawConnection connection(server.port());
    connection.send(c.request);
    test::RawReply reply = connection.read_reply();
    EXPECT_EQ(reply.status, c.status);
    // After a malformed request it is not certain where the next one would begin, so the
    // connection cannot be reused.
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(connection.wait_closed(3s));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("loopback connection ended: request head is larger than 32768 bytes"), std::string::npos) << log;
  EXPECT_EQ(server.calls, 0);

  // A broken chunk is the client's fault, and ends the connection.
  for (std::string chunks : {"zz\r\n", "2\r\nabX\r\n"}) {
    // "zz" is not a hexadecimal size. In the second text the size 2 covers "ab", and the X stands
    // where the line end must follow. Unlike a body that stops arriving, which gives 502, this
    // gives 400.
    SCOPED_TRACE(chunks);
    test::RawConnection broken(server.port());
    broken.send("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
    test::RawReply reply = broken.read_reply();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"malformed request body"})");
    EXPECT_TRUE(broken.wait_closed(3s));
  }
}

TEST(LoopbackServer, AFullServerClosesAnIdleConnectionFirstAndOtherwiseQueues) {
  // One promise holds back every /hold handler; the shared future lets several of them wait for
  // it. These locals are declared before the server because the handler refers to them and must
  // not outlive them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  ServerOptions options;
  options.max_connections = 2;
  options.max_unchecked = 2;
  auto server = serve_connections(LoopbackListener::bind(), [&](HttpRequest& request) {
    HttpReply reply;
    reply.body = request.target;
    if (request.target == "/hold") {
      ++holding;
      // Wakes wait_holding, which sleeps on this counter.
      holding.notify_all();
      released.wait();
    }
    return reply;
  }, options);
  // Blocks until at least count handlers are inside /hold. The wait gets the value just loaded, so
  // it returns at once if the counter has changed in between, and the loop then checks the new
  // value.
  auto wait_holding = [&](int count) {
    for (int now = holding.load(); now < count; now = holding.load()) holding.wait(now);
  };

  test::RawConnection busy(server->port());
  busy.send("GET /hold HTTP/1.1\r\n\r\n");
  // The first connection must be inside its handler before the others connect, or it could itself
  // count as idle.
  wait_holding(1);
  test::RawConnection idle(server->port());
  idle.send("GET /idle HTTP/1.1\r\n\r\n");
  // Reading the reply shows that this request is finished, which leaves the connection open with
  // nothing to do.
  ASSERT_EQ(idle.read_reply().body, "/idle");

  // Full: the kept-alive connection that waits idle makes room, the busy one is left alone.
  test::RawConnection next(server->port());
  next.send("GET /hold HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(idle.wait_closed(10s));
  // Reaching 2 proves that the new connection was served in the place of the closed one.
  wait_holding(2);

  // Full of busy connections: a further client waits until one ends.
  test::RawConnection queued(server->port());
  queued.send("GET /queued HTTP/1.1\r\n\r\n");
  // A client can connect without being served yet, so the sign of queueing is that no status line
  // arrives within 300 ms.
  EXPECT_FALSE(queued.wait_for("HTTP/1.1", 300ms));
  // Releases both handlers at once. Neither client closes its connection, so the queued one gets
  // its place when the server ends one of them.
  release.set_value();
  EXPECT_EQ(busy.read_reply().body, "/hold");
  EXPECT_EQ(next.read_reply().body, "/hold");
  EXPECT_EQ(queued.read_reply().body, "/queued");
}

TEST(LoopbackServer, ChecksTheHeadBeforeReadingAnyBody) {
  std::atomic<int> served{0};
  ServerOptions options;
  options.unchecked_timeout = 200ms;
  // Returning nothing lets the request through, and returning a reply refuses it with that reply.
  // The lookup of "x-key" also finds "X-Key", since header names ignore case.
  options.check_head = [](const HttpRequest& head) -> std::optional<HttpReply> {
    if (find_header(head.headers, "x-key")) return std::nullopt;
    HttpReply refused;
    refused.status = 401;
    refused.body = "no key";
    return refused;
  };
  auto server = serve_connections(LoopbackListener::bind(), [&](HttpRequest& request) {
    ++served;
    HttpReply reply;
    // The loop needs no statements: read puts up to 4096 bytes at a time into the reply body and
    // returns false when there are no more.
    while (request.body->read(reply.body, 4096)) {
    }
    return reply;
  }, options);

  // Refused on its head while most of its body is still to come, and closed.
  test::RawConnection refused(server->port());
  // Only 2 of the 1000 announced bytes are sent. A server that read the body first would keep
  // waiting here instead of answering 401.
  refused.send("POST /a HTTP/1.1\r\nContent-Length: 1000\r\n\r\nab");
  test::RawReply reply = refused.read_reply();
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "no key");
  EXPECT_TRUE(refused.wait_closed(10s));

  // A connection that never sends a whole head is ended by the short limit for unchecked ones.
  test::RawConnection silent(server->port());
  // The blank line that ends a head is missing, so check_head cannot have run and the 200 ms limit
  // applies.
  silent.send("GET /a HTTP/1.1\r\n");
  EXPECT_TRUE(silent.wait_closed(30s));

  test::RawConnection checked(server->port());
  checked.send("POST /a HTTP/1.1\r\nX-Key: 1\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(checked.read_reply().body, "body");
  // Neither the refused nor the silent connection reached the handler.
  EXPECT_EQ(served.load(), 1);
}

TEST(LoopbackServer, AFailedAcceptStopsTheServerWithTheWholeChain) {
  LoopbackListener listener = LoopbackListener::bind();
  // The descriptor is taken before the listener is moved into the server, because the moved-from
  // object can no longer be relied on for it.
  int fd = listener.fd();
  std::promise<std::string> stopped;
  ServerOptions options;
  // A promise accepts one value, and a second set_value would throw, so this callback relies on
  // being called once.
  options.on_accept_failure = [&](const Error& error) { stopped.set_value(error.chain()); };
  auto server = serve_connections(std::move(listener), [](HttpRequest&) { return HttpReply{}; }, options);
  EXPECT_TRUE(server->accepting());
  ::shutdown(fd, SHUT_RDWR);  // accepting on it now fails
  // The future may be fetched after the callback has run, because the promise keeps the value.
  std::future<std::string> chain = stopped.get_future();
  // get() would block without end if the failure were never reported, so the wait with a limit
  // comes first and ends the test.
  ASSERT_EQ(chain.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(chain.get(), "accept a connection on a Orvex Desktop loopback server: Invalid argument");
  // This is read as soon as the callback has delivered its text, so it holds reliably only if the
  // server stops accepting before it calls on_accept_failure.
  EXPECT_FALSE(server->accepting());
}

TEST(LoopbackServer, AsksForTheBodyWithContinueOnlyWhenItWillReadIt) {
  EchoServer server;
  test::RawConnection connection(server.port());
  connection.send("POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n");
  // The interim 100 is read as a reply of its own. The client sends its 7 bytes only afterwards,
  // so the real answer is the second reply.
  EXPECT_EQ(connection.read_reply().status, 100);
  connection.send("{\"a\":1}");
  EXPECT_EQ(body_of(connection.read_reply())["body"], json({{"a", 1}}));

  // Over the limit: refused at once, without asking for the body.
  test::RawConnection refused(server.port());
  // The declared 2000000 bytes exceed the limit of 1048576, so the length alone decides. The first
  // reply is then 413 and no 100 precedes it.
  refused.send("POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n");
  test::RawReply reply = refused.read_reply();
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(refused.wait_closed(3s));
}

TEST(LoopbackServer, StreamsAReplyPieceByPiece) {
  std::promise<void> first_seen;
  std::shared_future<void> seen = first_seen.get_future().share();
  auto server = serve_connections(LoopbackListener::bind(), [seen](HttpRequest&) {
    HttpReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    // The future is captured by value because the server can run this function only after the
    // handler has returned.
    reply.stream = [seen](BodyWriter& out) {
      out.write("data: one\n\n");
      // The next piece waits until the client has the first: nothing is held back.
      if (seen.wait_for(5s) != std::future_status::ready) return;
      out.write("data: two\n\n");
    };
    return reply;
  });
  test::RawConnection connection(server->port());
  connection.send("GET /events HTTP/1.1\r\n\r\n");
  // This looks for the text without consuming it, as read_reply below still returns both pieces.
  // If the first piece were held back, the wait would run out and the test would end here.
  ASSERT_TRUE(connection.wait_for("data: one", 5s));
  first_seen.set_value();
  test::RawReply reply = connection.read_reply();
  // The length is unknown when the head goes out, so HTTP/1.1 marks the end with chunks. HTTP/1.0
  // has no chunked coding, and there the close marks it.
  EXPECT_TRUE(reply.chunked);
  EXPECT_EQ(reply.body, "data: one\n\ndata: two\n\n");

  // An HTTP/1.0 client gets the stream up to the close.
  test::RawConnection old(server->port());
  // The future stays ready once set, so the second stream runs through without waiting.
  old.send("GET /events HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.wait_for("data: two\n\n", 5s));
  EXPECT_TRUE(old.wait_closed(3s));
}

}  // namespace
}  // namespace orvex::ipc

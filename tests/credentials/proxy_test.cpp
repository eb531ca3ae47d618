// The credential proxy as the agent meets it: real HTTP on loopback, with a fake provider on
// 127.0.0.1 behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "credentials/broker.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/lockout.h"
#include "support/raw_http.h"

namespace orvex::credentials {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInvalidLeaseBody = R"({"error":{"message":"This Orvex Desktop provider lease is not valid."}})";

// The second and third pieces are one event cut in the middle of a JSON string, so chunk borders
// do not coincide with event borders. The piece at index 3 is a complete event and the only one
// with usage; a later test sends it alone by that index, so keep the order.
const std::vector<std::string> kEvents = {
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n",
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"Hel",
    "lo\"}\n\n",
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"model\":\"m\","
    "\"usage\":{\"input_tokens\":10,\"output_tokens\":5,\"input_tokens_details\":{\"cached_tokens\":2},"
    "\"output_tokens_details\":{\"reasoning_tokens\":1}}}}\n\n",
    "data: [DONE]\n\n",
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece;
  return out;
}

// The pause between chunks makes them tend to reach the proxy separately. With hold_open the
// provider does not end the body after the last chunk.
test::Reply event_stream(std::vector<std::string> chunks, bool hold_open = false) {
  test::Reply reply;
  reply.content_type = "text/event-stream; charset=utf-8";
  reply.chunks = std::move(chunks);
  reply.chunk_delay = 10ms;
  reply.hold_open = hold_open;
  return reply;
}

struct Proxy : ::testing::Test {
  // The order of these members matters: the broker needs the receipts, and the grant needs both
  // the broker and the provider's address. Destruction runs in reverse, so the broker goes away
  // while the provider still exists.
  test::HttpServer provider;
  std::shared_ptr<ReceiptStore> receipts = std::make_shared<ReceiptStore>();
  std::shared_ptr<CredentialBroker> broker = CredentialBroker::start(receipts);
  // The added slash must not show up upstream; the relay test expects the target to arrive with a
  // single leading slash.
  LeaseGrant grant = broker->lease("s1", provider.base_url() + "/", "sk-upstream-secret", "Test provider");

  // One request as the agent sends it; `authorization` is the whole header line, or empty.
  test::RawReply send(std::string_view method, std::string_view target, std::string_view authorization,
                      std::string_view extra_headers = "", std::string_view body = "") {
    // The request is put together by hand so that tests can send headers an HTTP client would
    // refuse or normalise. The Connection header asks the broker to close after its reply.
    std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + broker->address() +
                        "\r\nConnection: close\r\n";
    if (!authorization.empty()) bytes += std::string(authorization) + "\r\n";
    // Added as it is, so callers must end every extra header line with CRLF themselves.
    bytes += std::string(extra_headers);
    // A POST states its length even when the body is empty, while a GET without a body sends no
    // length at all.
    if (!body.empty() || method == "POST") bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n" + std::string(body);
    return test::raw_exchange(broker->port(), bytes);
  }

  // Reads the grant at each call, so a test that leases again and assigns the result sends the new
  // token from then on.
  std::string bearer() const { return "Authorization: Bearer " + grant.token; }
};

TEST_F(Proxy, RelaysAnEventStreamUnchangedAndSettlesOneReceiptForTheTurn) {
  provider.on("POST", "/api/v1/responses", event_stream(kEvents));
  // Bound before the request, so the receipt can be drained by this turn below.
  broker->begin_turn("s1", "turn-1");
  const std::string body = R"({"model":"m","stream":true,"input":"hi"})";

  test::RawReply reply = send("POST", "/api/v1/responses?stream=true", bearer(),
                              "Content-Type: application/json\r\nAccept: text/event-stream\r\nUser-Agent: agent/1\r\n"
                              "X-Custom: kept\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\nUpgrade: h2c\r\n",
                              body);

  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, joined(kEvents));
  EXPECT_EQ(reply.header("content-type"), "text/event-stream; charset=utf-8");

  ASSERT_EQ(provider.requests().size(), 1u);
  test::RecordedRequest upstream = provider.requests()[0];
  EXPECT_EQ(upstream.method, "POST");
  EXPECT_EQ(upstream.target, "/api/v1/responses?stream=true");
  EXPECT_EQ(upstream.body, body);
  // The provider's key takes the place of the lease token: the agent never holds the key, and the
  // loop below checks that no header carries the token upstream.
  EXPECT_EQ(upstream.header("authorization"), "Bearer sk-upstream-secret");
  EXPECT_EQ(upstream.header("content-type"), "application/json");
  EXPECT_EQ(upstream.header("accept"), "text/event-stream");
  EXPECT_EQ(upstream.header("user-agent"), "agent/1");
  EXPECT_EQ(upstream.header("x-custom"), "kept");
  // These headers describe only the connection between agent and proxy, so they end there, while
  // ordinary ones such as X-Custom pass through.
  for (const char* hop : {"keep-alive", "te", "upgrade"}) EXPECT_FALSE(upstream.header(hop)) << hop;
  EXPECT_NE(upstream.header("connection"), "close") << "the agent's connection header is its own";
  for (const auto& [name, value] : upstream.headers) {
    EXPECT_EQ(value.find(grant.token), std::string::npos) << "the lease token went upstream in " << name;
  }

  std::vector<SettledReceipt> settled = receipts->drain_for_turn("s1", "turn-1");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].receipt_id, "resp_1");
  EXPECT_EQ(settled[0].model, "m");
  EXPECT_EQ(settled[0].input_tokens, 10);
  EXPECT_EQ(settled[0].output_tokens, 5);
  EXPECT_EQ(settled[0].cached_input_tokens, 2);
  EXPECT_EQ(settled[0].reasoning_tokens, 1);
  EXPECT_FALSE(settled[0].cost_usd);
  // The drain above took the only receipt; a second one, with or without a turn, would still be
  // listed here.
  EXPECT_TRUE(receipts->receipts_of("s1").empty());
}

TEST_F(Proxy, AnswersFourOhOneWithTheJsonBodyForEveryUnusableLease) {
  provider.on("GET", "/api/v1/models", test::Reply::json(200, R"({"data":[]})"));
  // Leasing the same session again makes this first token invalid. It is kept for the list below,
  // and grant is replaced so that the near misses are built from a valid token.
  LeaseGrant replaced = grant;
  grant = broker->lease("s1", provider.base_url(), "sk-upstream-secret", "Test provider");
  LeaseGrant revoked = broker->lease("s2", provider.base_url(), "k2", "Test provider");
  broker->revoke("s2");

  // In order: no header, a lowercase scheme, another scheme, no token, no space after the scheme,
  // one character too many, a replaced lease, a revoked lease, and a valid token followed by more
  // text. All get the same answer, so the agent cannot tell which case applied.
  const std::string refused[] = {
      "",
      "Authorization: bearer " + grant.token,
      "Authorization: Basic dXNlcjpwYXNz",
      "Authorization: Bearer ",
      "Authorization: Bearer" + grant.token,
      "Authorization: Bearer " + grant.token + "x",
      "Authorization: Bearer " + replaced.token,
      "Authorization: Bearer " + revoked.token,
      "Authorization: Bearer " + grant.token + " \xc3\xa9",
  };
  for (const std::string& authorization : refused) {
    test::RawReply reply = send("GET", "/api/v1/models", authorization);
    EXPECT_EQ(reply.status, 401) << authorization;
    EXPECT_EQ(reply.body, kInvalidLeaseBody) << authorization;
    EXPECT_EQ(reply.header("content-type"), "application/json") << authorization;
  }
  // The provider would have answered this path, so an empty list shows that the lease is checked
  // before anything is sent on.
  EXPECT_TRUE(provider.requests().empty());

  EXPECT_EQ(send("GET", "/api/v1/models", "Authorization: Bearer  \t" + grant.token + "   ").status, 200)
      << "white space around the token is not part of it";
}

TEST_F(Proxy, RelaysForTheLeaseWhileClientsWithoutOneHoldConnections) {
  provider.on("GET", "/api/v1/models", test::Reply::json(200, R"({"data":[]})"));
  std::string host = "Host: " + broker->address() + "\r\n";
  // Well over the connection cap of each kind.
  auto attackers = test::hold_connections(broker->port(), broker->address(), "/api/v1/responses", "/api/v1/models");
  // Connects once the other connections are in place. They stay open until the end of the test,
  // since their holder lives in this scope.
  test::RawConnection agent(broker->port());
  agent.send("GET /api/v1/models HTTP/1.1\r\n" + host + bearer() + "\r\n\r\n");
  test::RawReply reply = agent.read_reply(test::kAnswerUnderSiege);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"data":[]})");
  // One recorded request means that none of the held connections caused any traffic to the
  // provider.
  ASSERT_EQ(provider.requests().size(), 1u);
}

TEST_F(Proxy, RelaysProviderErrorsAsTheyAreWithoutReceipt) {
  // Both error bodies contain a usage object on purpose. No receipt may come of them, because only
  // successful statuses are metered.
  test::Reply limited = test::Reply::json(429, R"({"error":{"message":"slow down","usage":{"input_tokens":1}}})");
  limited.headers.emplace_back("Retry-After", "3");
  provider.on("POST", "/v1/chat/completions", limited);
  provider.on("POST", "/v1/responses", test::Reply::json(500, R"({"id":"x","usage":{"input_tokens":1}})"));

  test::RawReply slow = send("POST", "/v1/chat/completions", bearer(), "", "{}");
  EXPECT_EQ(slow.status, 429);
  EXPECT_EQ(slow.header("retry-after"), "3");
  EXPECT_EQ(slow.body, R"({"error":{"message":"slow down","usage":{"input_tokens":1}}})");
  EXPECT_EQ(send("POST", "/v1/responses", bearer(), "", "{}").status, 500);
  EXPECT_TRUE(receipts->receipts_of("s1").empty());
  ASSERT_EQ(provider.requests().size(), 2u);
  // An equal source port on two successive requests means that both came over the same TCP
  // connection.
  EXPECT_EQ(provider.requests()[0].remote_port, provider.requests()[1].remote_port)
      << "the proxy keeps its connection to the provider";
}

TEST_F(Proxy, MetersAJsonCompletionToTheTurnBoundWhenItsHeadersArrive) {
  test::Reply completion = test::Reply::json(200, R"({"id":"c1","usage":{"prompt_tokens":7,"completion_tokens":3,"cost":0.0012}})");
  // The pause leaves time to change the turn after the request has reached the provider and before
  // the answer's headers come back.
  completion.delay = 300ms;
  provider.on("POST", "/api/v1/chat/completions", completion);
  broker->begin_turn("s1", "turn-1");

  // send blocks until the reply is complete, so it runs on its own thread while the test changes
  // the turn.
  std::thread agent([&] { EXPECT_EQ(send("POST", "/api/v1/chat/completions", bearer(), "", "{}").status, 200); });
  ASSERT_TRUE(provider.wait_for_requests(1, 5s));
  broker->begin_turn("s1", "turn-2");  // the request is already upstream; its answer is not
  agent.join();

  // The receipt belongs to turn-2, although turn-1 was current when the request was sent: the turn
  // is read when the response headers arrive.
  std::vector<SettledReceipt> settled = receipts->drain_for_turn("s1", "turn-2");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].receipt_id, "c1");
  EXPECT_EQ(settled[0].input_tokens, 7);
  EXPECT_EQ(settled[0].output_tokens, 3);
  EXPECT_EQ(settled[0].cost_usd, 0.0012);
}

TEST_F(Proxy, SettlesWhatItSawWhenTheAgentLeavesMidStream) {
  provider.on("POST", "/v1/responses", event_stream({kEvents[3]}, /*hold_open=*/true));
  broker->begin_turn("s1", "t");
  {
    // The inner scope is what hangs up, as the connection closes with its destruction.
    test::RawConnection agent(broker->port());
    agent.send("POST /v1/responses HTTP/1.1\r\nHost: " + broker->address() + "\r\n" + bearer() +
               "\r\nContent-Length: 2\r\n\r\n{}");
    // Seeing the event at the agent proves that it has passed through the proxy, so its usage is
    // known before the hang-up.
    ASSERT_TRUE(agent.wait_for("response.completed", 5s));
  }  // the agent hangs up while the provider keeps the stream open
  // The proxy notices the closed connection on its own threads some time later, so the receipt is
  // polled for.
  EXPECT_TRUE(test::eventually([&] { return receipts->receipts_of("s1").size() == 1; }));
}

TEST_F(Proxy, RefusesWhatItDoesNotRelay) {
  // The provider would answer these paths with 200, so a request relayed by mistake shows up both
  // in the status and in the provider's record.
  provider.on("POST", "/admin/keys", test::Reply::json(200, "{}"));
  provider.on("GET", "/v1/admin/keys", test::Reply::json(200, "{}"));
  struct Case {
    std::string method;
    std::string target;
    std::string extra;
    int status;
    std::string message;
  };
  // A disallowed path gets 404 even with a valid lease. Matching ".." in plain form is not enough:
  // %2e becomes a dot after one decoding and %252e only after two. The control character's literal
  // is split in two because "\x01b" would read as the single byte 0x1b. The 413 case declares a
  // length but sends no body, so the refusal rests on the header alone.
  const Case cases[] = {
      {"POST", "/admin/keys", "", 404, "Orvex Desktop does not relay this path."},
      {"POST", "/v1/../admin/keys/responses", "", 404, "Orvex Desktop does not relay this path."},
      {"POST", "/v1/%2E%2e/responses", "", 404, "Orvex Desktop does not relay this path."},
      {"GET", "/v1/responses.bak", "", 404, "Orvex Desktop does not relay this path."},
      // Forms of a disallowed path that end like an allowed one but reach elsewhere once
      // parsed, rewritten or decoded.
      {"GET", "/v1/admin/keys#/models", "", 404, "Orvex Desktop does not relay this path."},
      {"GET", "/v1/admin/keys\\..\\/models", "", 404, "Orvex Desktop does not relay this path."},
      {"GET", "/v1/admin/keys%2F..%2Fmodels", "", 404, "Orvex Desktop does not relay this path."},
      {"GET", "/v1/admin/keys/x/%2e%2e/%2E%2E/models", "", 404, "Orvex Desktop does not relay this path."},
      {"GET", "/v1/admin/keys/x/%252e%252e/%252e%252e/models", "", 404, "Orvex Desktop does not relay this path."},
      {"GET", "/v1/admin/keys/./models", "", 404, "Orvex Desktop does not relay this path."},
      {"GET", "/v1/admin/keys;/models", "", 404, "Orvex Desktop does not relay this path."},
      {"POST", "/v1/responses", "X-Bad: a\x01" "b\r\n", 400, ""},  // refused by the server itself
      {"PUT", "/v1/responses", "Content-Length: 999999999999\r\n", 413,
       "This request body is larger than Orvex Desktop relays."},
  };
  for (const Case& c : cases) {
    std::string bytes =
        c.method + " " + c.target + " HTTP/1.1\r\nHost: " + broker->address() + "\r\n" + bearer() + "\r\n" + c.extra + "\r\n";
    test::RawReply reply = test::raw_exchange(broker->port(), bytes);
    EXPECT_EQ(reply.status, c.status) << c.target;
    // An empty message means that just the status is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(reply.body, R"({"error":{"message":")" + c.message + R"("}})") << c.target;
    }
  }
  // A body framed wrongly is the agent's fault, not the provider's.
  test::RawReply broken = test::raw_exchange(broker->port(), "POST /v1/responses HTTP/1.1\r\nHost: " + broker->address() +
                                                                 "\r\n" + bearer() +
                                                                 "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  // "zz" is not a hexadecimal chunk size. The fault is found while the body is read and must give
  // 400, not the 502 of a failing provider.
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, R"({"error":{"message":"The request body is not framed correctly."}})");
  // Must come before the allowed route is used below, while none of the requests so far may have
  // reached the provider.
  EXPECT_TRUE(provider.requests().empty());
  // A web page in a browser cannot reach it: another Host, or any Origin, is refused.
  provider.on("GET", "/v1/models", test::Reply::json(200, "{}"));
  // Every case carries the valid lease, so a refusal here is due to the Host or Origin header and
  // not to the token.
  for (const test::HeadCase& c : test::own_host_cases(broker->port(), bearer() + "\r\n")) {
    test::RawReply reply = test::raw_exchange(broker->port(), "GET /v1/models HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(reply.status, c.status) << c.headers;
  }
  // Counts the whole test: exactly one of these header cases was relayed.
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(Proxy, DropsTheProvidersHopByHopHeadersFromItsAnswer) {
  test::Reply models = test::Reply::json(200, R"({"data":[]})");
  // Connection names X-Hop-Private, which makes that header hop-by-hop for this message alone. The
  // proxy therefore has to read the Connection value as well as drop a fixed list of names.
  models.headers = {{"Connection", "X-Hop-Private"}, {"X-Hop-Private", "secret"}, {"Keep-Alive", "timeout=9"},
                    {"Proxy-Connection", "keep-alive"}, {"Upgrade", "h2c"}, {"X-Kept", "yes"}};
  provider.on("GET", "/v1/models", models);

  test::RawReply reply = send("GET", "/v1/models", bearer());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"data":[]})");
  EXPECT_EQ(reply.header("x-kept"), "yes");
  for (const char* hop : {"x-hop-private", "keep-alive", "proxy-connection", "upgrade"}) {
    EXPECT_FALSE(reply.header(hop)) << hop;
  }
}

TEST_F(Proxy, AnUnreachableProviderIsABadGateway) {
  std::string closed_origin;
  {
    // The server takes a real port and gives it up at the end of the scope, so connecting to that
    // address should be refused at once instead of timing out.
    test::HttpServer gone;
    closed_origin = gone.base_url();
  }
  // The agent is told which provider failed, whichever it is.
  grant = broker->lease("s1", closed_origin, "k", "OpenRouter");
  test::RawReply reply = send("POST", "/v1/responses", bearer(), "", "{}");
  EXPECT_EQ(reply.status, 502);
  // The name comes from the last argument of lease, so each lease reports its own provider.
  EXPECT_EQ(reply.body, R"({"error":{"message":"OpenRouter is unavailable right now."}})");
}

}  // namespace
}  // namespace orvex::credentials

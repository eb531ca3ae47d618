// The clients of the hosted optimizer services against loopback fakes: URLs, headers, limits,
// the accepted answer forms, the failure texts and where a bearer credential may go.
#include <gtest/gtest.h>

#include <thread>

#include "optimizers/cloud/cloud_client.h"
#include "optimizers/cloud/hosted_client.h"
#include "optimizers/cloud/service_request.h"
#include "optimizers/cloud/service_retry.h"
#include "optimizers/cloud/sft_client.h"
#include "support/errors.h"
#include "support/http_server.h"
#include "support/roots.h"

namespace orvex::optimizers::cloud {
namespace {

using nlohmann::json;
using test::error_chain;
using test::error_message;
using test::HttpServer;
using test::Reply;

TEST(ServiceClientsTest, UrlEncodingKeepsOnlyTheSafeCharacters) {
  // The space and the ampersand would break a query apart, so both are written as percent groups.
  EXPECT_EQ(urlencoding_lite("a b&c"), "a%20b%26c");
  // The comma stays as it is, which lets a list of slices travel in one query value. The slash
  // below does not, so an id cannot add a path segment.
  EXPECT_EQ(urlencoding_lite("Az09,-._~"), "Az09,-._~");
  EXPECT_EQ(urlencoding_lite("é/"), "%C3%A9%2F");  // one group per UTF-8 byte
}

TEST(ServiceClientsTest, CloudRequestsTrimTheBaseAndClampLimits) {
  HttpServer server;
  // The fake is given the decoded path, with a real space, while the recorded target further down
  // shows the encoded form that was sent.
  server.on("GET", "/api/v1/optimizers/runs/r 1/events", Reply::json(200, "[]"));
  server.on("GET", "/api/v1/optimizers/runs", Reply::json(200, "{\"runs\": []}"));
  // All the trailing slashes are cut from the base, so joining it with a path gives one slash and
  // not four.
  CloudOptimizerClient client(server.base_url() + "///", "k1");
  EXPECT_EQ(client.base_url(), server.base_url());

  struct Case {
    std::optional<std::uint64_t> limit;
    std::string sent;
  };
  // A limit is held between 1 and 5000: 0 goes out as 1 and 10000 as 5000. A missing one becomes
  // 500, and 2000 passes unchanged.
  for (const Case& c : {Case{0, "1"}, Case{10000, "5000"}, Case{std::nullopt, "500"}, Case{2000, "2000"}}) {
    EXPECT_TRUE(client.events_after("r 1", 7, c.limit).empty());
    test::RecordedRequest last = server.requests().back();
    EXPECT_EQ(last.target, "/api/v1/optimizers/runs/r%201/events?after_seq=7&limit=" + c.sent + "&stream=false");
    EXPECT_EQ(last.header("authorization"), "Bearer k1");
    EXPECT_EQ(last.header("accept"), "application/x-ndjson, application/json");
  }

  client.list_runs("ro ro", "a&b", 3);
  EXPECT_EQ(server.requests().back().target, "/api/v1/optimizers/runs?algorithm=ro%20ro&status=a%26b&limit=3");
  // Filters that are not given are left out altogether, and without any of them there is no
  // question mark either.
  client.list_runs(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(server.requests().back().target, "/api/v1/optimizers/runs");
  EXPECT_EQ(server.requests().back().header("accept"), "application/json");

  // Encoding would not help here, since dots pass through it unchanged and ".." would still mean
  // the parent path. The id is refused before a request is made.
  EXPECT_EQ(error_message([&] { client.get_run(".."); }), "optimizer run id cannot be used in a URL path: `..`");
}

TEST(ServiceClientsTest, CloudEventPagesTakeEveryAcceptedForm) {
  HttpServer server;
  CloudOptimizerClient client(server.base_url(), "k");
  struct Case {
    std::string body;
    std::vector<json> events;
  };
  // An object counts as a page only if its "events" is an array. With {"events": 4} the object
  // itself is the one event, just as the bare 7 is. Text that is not one JSON value is read line
  // by line, passing over blank lines and carriage returns, and a blank body is an empty page.
  const std::vector<Case> cases = {
      {"[{\"seq\": 1}, {\"seq\": 2}]", {json{{"seq", 1}}, json{{"seq", 2}}}},
      {"{\"events\": [{\"seq\": 3}]}", {json{{"seq", 3}}}},
      {"{\"events\": 4}", {json{{"events", 4}}}},
      {"7", {json(7)}},
      {"{\"seq\": 1}\r\n\n  {\"seq\": 2}\n", {json{{"seq", 1}}, json{{"seq", 2}}}},
      {" \n\t", {}},
  };
  for (const Case& c : cases) {
    // Setting the route again replaces its earlier answer, so one client can go through all the
    // forms.
    server.on("GET", "/api/v1/optimizers/runs/r/events", Reply::json(200, c.body));
    EXPECT_EQ(client.events_after("r", 0, std::nullopt), c.events) << c.body;
  }
  // The first line is sound and the second is not. The whole page fails, so a caller does not take
  // the first event and miss that more were lost.
  server.on("GET", "/api/v1/optimizers/runs/r/events", Reply::json(200, "{\"seq\": 1}\n{oops"));
  // rfind() with position 0 asks whether the text begins with the prefix. The parser's own words
  // after it are left open.
  EXPECT_EQ(error_chain([&] { client.events_after("r", 0, std::nullopt); }).rfind("parse cloud event ndjson: ", 0), 0u);
  server.on("GET", "/api/v1/optimizers/runs/r/events", Reply::text(500, "down"));
  EXPECT_EQ(error_message([&] { client.events_after("r", 0, std::nullopt); }),
            "cloud optimizer events failed (500 Internal Server Error): down");
}

TEST(ServiceClientsTest, StatusesAndBodiesBecomeTheServicesTexts) {
  HttpServer server;
  // At 5013 characters the page is long enough to show a cut: the failure texts below must carry
  // the body whole.
  const std::string page = "<html>" + std::string(5000, 'x') + "</html>";
  server.on("GET", "/get-503", Reply::text(503, page));
  server.on("GET", "/get-empty", Reply::text(200, ""));
  server.on("POST", "/post-204", Reply::text(204, ""));
  server.on("POST", "/post-400", Reply::text(400, "bad"));
  server.on("GET", "/v1/runs/s/optimizer-events", Reply::text(200, " "));
  CloudOptimizerClient cloud(server.base_url(), "k");
  HostedOptimizerClient hosted(server.base_url(), "t");
  SftOptimizerClient sft(server.base_url(), "t");

  // The cloud client is given full URLs, while the other two take paths and put their own base in
  // front.
  EXPECT_EQ(error_message([&] { cloud.get_json(server.url("/get-503")); }),
            "cloud optimizer GET failed (503 Service Unavailable): " + page);
  // For the cloud and hosted clients an empty body is an error on a GET, even with status 200, but
  // a POST answered with 204 gives an empty object.
  EXPECT_EQ(error_message([&] { cloud.get_json(server.url("/get-empty")); }), "decode cloud optimizer JSON");
  EXPECT_EQ(error_message([&] { hosted.get_json("/get-empty"); }), "decode hosted optimizer JSON");
  EXPECT_EQ(cloud.post_json(server.url("/post-204"), json::object()), json::object());
  EXPECT_EQ(hosted.post_json("/post-204", json::object()), json::object());
  EXPECT_EQ(error_message([&] { hosted.post_json("/post-400", json::object()); }),
            "hosted optimizer POST failed (400 Bad Request): bad");
  EXPECT_EQ(error_message([&] { sft.post_json("/post-400", json::object()); }),
            "POST public SFT service failed (400 Bad Request): bad");
  // This client names the method first and the service after it, unlike the other two, so the
  // texts cannot be matched with one pattern.
  EXPECT_EQ(error_message([&] { sft.get_json("/get-503"); }), "GET public SFT service failed (503 Service Unavailable): " + page);
  // Every blank answer of the fine-tuning service is an empty object, GETs included.
  EXPECT_EQ(sft.optimizer_events_after("s", 4, 0), json::object());
  // The limit of 0 asked for above goes out as 1.
  EXPECT_EQ(server.requests().back().target, "/v1/runs/s/optimizer-events?after_sequence=4&limit=1");

  // With nothing listening on the port, the failure comes from the connection and not from a
  // status. The chain must then begin with the method and the URL that was tried.
  const std::string refused = "http://127.0.0.1:1/nothing";
  EXPECT_EQ(error_chain([&] { cloud.get_json(refused); }).rfind("GET " + refused + ": ", 0), 0u);
}

TEST(ServiceClientsTest, HostedRequestsAndEventLines) {
  HttpServer server;
  server.on("GET", "/v1/runs/v 1/state/batch", Reply::json(200, "{\"slices\": {}}"));
  server.on("GET", "/v1/runs/v1/goex-events", Reply::text(200, "{\"sequence_number\": 1}\n\n{\"sequence_number\": 2}\r\n"));
  server.on("GET", "/v1/runs/bad/goex-events", Reply::text(200, "{\"a\": 1}\n\n{nope\n"));
  // The slash after the base and the spaces around the token are both removed, as the target and
  // the authorization header show below.
  HostedOptimizerClient client(server.base_url() + "/", " tok ");

  // The slices are joined with plain commas into one query value, while the space in the run id is
  // encoded.
  EXPECT_EQ(client.state_batch("v 1", {"board", "themes", "data-engine"}), (json{{"slices", json::object()}}));
  test::RecordedRequest batch = server.requests().back();
  EXPECT_EQ(batch.target, "/v1/runs/v%201/state/batch?slices=board,themes,data-engine");
  EXPECT_EQ(batch.header("authorization"), "Bearer tok");
  EXPECT_EQ(batch.header("accept"), "application/json");

  json page = client.goex_optimizer_events_after("v1", 9, 10000);
  // The service sends bare lines. The client wraps them into an object with the run id it was
  // asked for, and drops the blank line and the carriage return.
  EXPECT_EQ(page, (json{{"run_id", "v1"}, {"events", {{{"sequence_number", 1}}, {{"sequence_number", 2}}}}}));
  EXPECT_EQ(server.requests().back().target, "/v1/runs/v1/goex-events?after_seq=9&limit=5000");
  EXPECT_EQ(server.requests().back().header("accept"), "application/x-ndjson");
  client.goex_optimizer_events_after("v1", 0, 0);
  EXPECT_EQ(server.requests().back().target, "/v1/runs/v1/goex-events?after_seq=0&limit=1");

  EXPECT_EQ(error_chain([&] { client.goex_optimizer_events_after("bad", 0, 10); }).rfind("parse hosted VASK event line 3: ", 0), 0u);
}

// The variables build on each other: what one step sets stays in force for the next, so the order
// of the steps is part of the test.
TEST(ServiceClientsTest, EnvironmentConfiguresTheHostedAndFineTuningClients) {
  test::TempRoots roots;
  test::ScopedEnv& env = roots.env();
  EXPECT_EQ(error_message([] { HostedOptimizerClient::from_env(); }),
            "hosted optimizer requires OPTIMIZERS_BETA_SERVICE_TOKEN");
  env.set("OPTIMIZERS_BETA_SERVICE_TOKEN", "t");
  // With only the token set, the URL falls back to a default on the local machine.
  EXPECT_EQ(HostedOptimizerClient::from_env().base_url(), "http://127.0.0.1:8879");
  env.set("OPTIMIZERS_BETA_URL", " http://127.0.0.1:9001// ");
  EXPECT_EQ(HostedOptimizerClient::from_env().base_url(), "http://127.0.0.1:9001");
  // The earlier variable is still set, so this shows which of the two wins.
  env.set("ORVEX_OPTIMIZERS_BETA_URL", "https://beta.example");
  EXPECT_EQ(HostedOptimizerClient::from_env().base_url(), "https://beta.example");
  // A token of spaces is not the same as a missing one: the variable is found, is empty once
  // trimmed, and gets a different message.
  env.set("OPTIMIZERS_BETA_SERVICE_TOKEN", "   ");
  EXPECT_EQ(error_message([] { HostedOptimizerClient::from_env(); }), "hosted optimizer beta URL/token must be non-empty");

  EXPECT_EQ(error_message([] { SftOptimizerClient::from_env(); }), "SFT service requires ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN");
  env.set("ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN", "s");
  EXPECT_EQ(SftOptimizerClient::from_env().base_url(), "http://127.0.0.1:8878");
  // A URL that is set but empty is refused and does not fall back to the default just seen.
  env.set("ORVEX_OPTIMIZERS_SFT_SERVICE_URL", "");
  EXPECT_EQ(error_message([] { SftOptimizerClient::from_env(); }), "public SFT service URL/token must be non-empty");

  EXPECT_EQ(error_message([] { CloudOptimizerClient::from_config(); }), "Orvex API key is not configured");
}

TEST(ServiceClientsTest, CredentialsGoOnlyOverHttpsOrToLoopback) {
  // Refused before anything is sent, so no request leaves the machine.
  CloudOptimizerClient cloud("http://optimizers.example", "k");
  // The client could be built with this base. The refusal comes when a request is about to carry
  // the credential.
  EXPECT_EQ(error_message([&] { cloud.get_run("r"); }),
            "refusing to send the Orvex API key over plain http to http://optimizers.example");
  // An address in a private network is no exception: only loopback may be reached over plain http.
  HostedOptimizerClient hosted("http://10.1.2.3:8879", "t");
  EXPECT_EQ(error_message([&] { hosted.goex_optimizer_events_after("r", 0, 1); }),
            "refusing to send the hosted optimizer service token over plain http to http://10.1.2.3:8879");
  // An empty result means that the credential may be sent. For plain http the name "localhost"
  // counts as loopback, as the numeric address does.
  EXPECT_FALSE(credential_refusal("https://optimizers.example/x", "key"));
  EXPECT_FALSE(credential_refusal("http://localhost:9/x", "key"));

  // A redirect is an answer like any other: the credential is not carried to its target.
  HttpServer server;
  // Nothing listens at the target, so a client that followed the redirect would report a failed
  // connection instead of the 302 expected here.
  server.on("GET", "/v1/runs/r", Reply::redirect(302, "http://127.0.0.1:1/elsewhere"));
  HostedOptimizerClient local(server.base_url(), "t");
  EXPECT_EQ(error_message([&] { local.get_run("r"); }).rfind("hosted optimizer GET failed (302 Found): ", 0), 0u);
}

// What a follower of a run tries again: the failures a service has now and then, as the clients
// meet them over real connections, and not the answers that say something lasting or a request
// the caller itself ended.
TEST(ServiceClientsTest, PassingFaultsAreToldFromLastingOnes) {
  HttpServer server;
  server.on("GET", "/v1/runs/r", Reply::json(200, R"({"status": "running"})"));
  server.on("GET", "/v1/runs/bad", Reply::json(200, "{not json"));
  // The short limit of 300 milliseconds is what ends the held answer below, and it keeps that case
  // quick.
  const HostedOptimizerClient hosted = HostedOptimizerClient(server.base_url(), "t")
                                           .with_settings({{}, std::chrono::milliseconds(300)});
  const auto failure = [&](const std::string& run) {
    try {
      hosted.get_run(run);
    } catch (...) {
      return to_error(std::current_exception());
    }
    return Error("no failure");
  };
  // The status class alone does not decide: 408 and 429 are worth another try although they are
  // 4xx, and 501 is not although it is 5xx. A row without a fault gets the ordinary answer of its
  // route.
  const struct {
    std::string name;
    std::optional<test::Fault> fault;
    std::string run;
    bool passing;
  } cases[] = {
      {"a dropped connection", test::Fault::drop(), "r", true},
      {"an answer held past the limit", test::Fault::hold(), "r", true},
      {"408", test::Fault::answer(408), "r", true},
      {"429", test::Fault::answer(429), "r", true},
      {"500", test::Fault::answer(500), "r", true},
      {"502", test::Fault::answer(502), "r", true},
      {"503", test::Fault::answer(503), "r", true},
      {"504", test::Fault::answer(504), "r", true},
      {"400", test::Fault::answer(400), "r", false},
      {"401", test::Fault::answer(401), "r", false},
      {"404", test::Fault::answer(404), "r", false},
      {"409", test::Fault::answer(409), "r", false},
      {"501", test::Fault::answer(501), "r", false},
      {"a malformed answer", std::nullopt, "bad", false},
  };
  for (const auto& c : cases) {
    // The fault is meant for the next request on this route alone, so it is set anew for each
    // case, just before the request it should meet.
    if (c.fault) server.fault_next("GET", "/v1/runs/" + c.run, *c.fault);
    const Error error = failure(c.run);
    EXPECT_EQ(is_passing_fault(error), c.passing) << c.name << ": " << error.chain();
  }
  // The client gave up on the held answer at its time limit, but the server goes on holding it
  // until it is told to let go.
  server.release_held();
  // Nobody listening.
  EXPECT_TRUE(is_passing_fault(
      [] {
        try {
          HostedOptimizerClient("http://127.0.0.1:1", "t").get_run("r");
        } catch (...) {
          return to_error(std::current_exception());
        }
        return Error("no failure");
      }()));
  // A request the caller stopped is no fault of the service.
  std::stop_source stop;
  // The stop is requested before the request begins, so the outcome does not depend on timing.
  stop.request_stop();
  try {
    HostedOptimizerClient(server.base_url(), "t").with_settings({stop.get_token(), std::nullopt}).get_run("r");
    // Without this line a request that went through despite the stop would skip the check in the
    // handler and pass unnoticed.
    ADD_FAILURE() << "a stopped request answered";
  } catch (const Error& e) {
    EXPECT_FALSE(is_passing_fault(e)) << e.chain();
  }
}

// A spell of failures: waits that double up to the longest, a longer Retry-After honoured, and
// nothing (give up) once the spell has lasted the bound; an answer ends the spell.
TEST(ServiceClientsTest, ASpellOfFailuresWaitsLongerAndIsGivenUpAtTheBound) {
  // The waits are small round numbers so that the doubling can be read off: 10, 20, 40, and from
  // there on held at 40.
  RetryPolicy policy;
  policy.first_wait = std::chrono::milliseconds(10);
  policy.longest_wait = std::chrono::milliseconds(40);
  FailureSpell spell(policy);
  const Error busy = Error::typed(ServiceRefusal{503, "busy", std::nullopt}, "busy");
  const Error later = Error::typed(ServiceRefusal{429, "slow down", "0.5"}, "slow down");
  const Error asked = Error::typed(ServiceRefusal{429, "slow down", "1"}, "slow down");
  EXPECT_EQ(spell.failed(busy), std::chrono::milliseconds(10));
  EXPECT_EQ(spell.failed(busy), std::chrono::milliseconds(20));
  EXPECT_EQ(spell.failed(later), std::chrono::milliseconds(40));  // not a number of seconds: ignored
  // A whole number of seconds is honoured even above the longest wait: 1 second here against 40
  // milliseconds.
  EXPECT_EQ(spell.failed(asked), std::chrono::seconds(1));
  // The second asked for by the service leaves no trace in the doubling. The fifth wait would be
  // 160 milliseconds by doubling alone and is cut to 40.
  EXPECT_EQ(spell.failed(busy), std::chrono::milliseconds(40));
  EXPECT_EQ(spell.failures(), 5);
  // An answer ends the spell, and the next failure starts again at the first wait of 10
  // milliseconds.
  spell.answered();
  EXPECT_FALSE(spell.active());
  EXPECT_EQ(spell.failed(busy), std::chrono::milliseconds(10));

  // A spell that has lasted the bound is given up; a Retry-After never asks past the bound.
  policy.give_up_after = std::chrono::milliseconds(50);
  FailureSpell short_spell(policy);
  const std::optional<std::chrono::milliseconds> capped = short_spell.failed(asked);
  ASSERT_TRUE(capped);
  // The service asked for 1 second, but the bound is 50 milliseconds. The check allows less than
  // the bound, since some of it may have passed already.
  EXPECT_LE(*capped, std::chrono::milliseconds(50));
  // sleep_for() waits at least as long as asked, so the spell has surely reached its bound by the
  // next failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(short_spell.failed(busy), std::nullopt);

  const auto now = std::chrono::system_clock::from_time_t(1445412480);  // Wed, 21 Oct 2015 07:28:00 GMT
  // The current time is passed in, so the waits for dates come out exact. Spaces around a number
  // of seconds are ignored.
  EXPECT_EQ(retry_after_wait(" 120 ", now), std::chrono::seconds(120));
  EXPECT_EQ(retry_after_wait("Wed, 21 Oct 2015 07:28:30 GMT", now), std::chrono::seconds(30));
  // This date lies a minute before the given time. It yields no wait at all, not a negative one,
  // just as unreadable text does.
  EXPECT_EQ(retry_after_wait("Wed, 21 Oct 2015 07:27:00 GMT", now), std::nullopt);
  EXPECT_EQ(retry_after_wait("soon", now), std::nullopt);
}

}  // namespace
}  // namespace orvex::optimizers::cloud

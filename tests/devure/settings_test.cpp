// The server's settings and the model unload: what the page gets for each answer.
#include <gtest/gtest.h>

#include "devure/exchange.h"
#include "devure/fixture.h"
#include "devure/status_relay.h"
#include "support/errors.h"
#include "support/http_server.h"

namespace orvex::devure {
namespace {

using orvex::test::HttpServer;
using orvex::test::Reply;
using test::DevureWorld;
using namespace std::chrono_literals;

// Checks how replies to the settings and unload requests become the values handed to the page.
// Status codes and raw bodies are fed straight into the mapping functions, and the settings calls
// also run over HTTP against a stub server that records what was sent. The last test unloads a
// model held by the fake daemon while a relay carries published statuses to a recording window.
// Exchanges are compared after a dump and a fresh parse, so key order does not affect equality.
nlohmann::json written(const DevureSettingsExchange& exchange) {
  nlohmann::ordered_json j;
  to_json(j, exchange);
  return nlohmann::json::parse(j.dump());
}

TEST(DevureSettings, AnswersAreExchangesWhateverTheirStatus) {
  // A 404 clears supported, while the 500 below keeps it true and passes its error body on. An
  // empty or unparsable body becomes null instead of raising an error.
  EXPECT_EQ(written(settings_exchange(404, "")), nlohmann::json::parse(R"({"supported":false,"status":404,"body":null})"));
  EXPECT_EQ(written(settings_exchange(404, R"({"detail":"no"})"))["body"]["detail"], "no");
  EXPECT_EQ(written(settings_exchange(500, R"({"error":{"code":"x"}})")),
            nlohmann::json::parse(R"({"supported":true,"status":500,"body":{"error":{"code":"x"}}})"));
  EXPECT_EQ(written(settings_exchange(200, "not json"))["body"], nullptr);

  DevureWorld world;
  HttpServer server;
  world.roots.env().set(kBaseUrlVariable, server.base_url());
  auto manager = world.manager();
  server.on("GET", "/v1/orvex/settings", Reply::json(200, R"({"idleUnloadAfterSeconds": 600})"));
  server.on("PUT", "/v1/orvex/settings", Reply::json(422, R"({"error": "bad"})"));
  EXPECT_EQ(settings_snapshot(manager->server()).body["idleUnloadAfterSeconds"], 600);
  DevureSettingsExchange update = settings_update(manager->server(), nlohmann::json::parse("[1, 2]"));
  EXPECT_EQ(update.status, 422);
  EXPECT_TRUE(update.supported);
  EXPECT_EQ(server.requests().back().body, "[1,2]");
  EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer");  // no key yet: an empty token

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());
  // The same manager is used again, so this passes only if the address is read from the
  // environment at the time of the call.
  world.roots.env().set(kBaseUrlVariable, closed);
  EXPECT_EQ(orvex::test::error_chain([&] { settings_snapshot(manager->server()); }), "Devure settings are unreachable at " + closed);
}

TEST(DevureSettings, UnloadOutcomes) {
  struct Case {
    int status;
    std::string body;
    DevureUnloadOutcome outcome;
    std::string failure;
  };
  // A detail that is not a string is passed over: with detail 5 and message "busy", the outcome
  // says "busy". A 409 with no body gets a fixed sentence, and a 204 succeeds with no detail at
  // all. The 503 raises an error, so its outcome field is left empty and never compared.
  const std::vector<Case> cases = {
      {200, R"({"detail": "freed"})", {true, false, "freed"}, ""},
      {204, "", {true, false, std::nullopt}, ""},
      {409, R"({"detail": 5, "message": "busy"})", {false, true, "busy"}, ""},
      {409, "", {false, true, "A generation is active; the model stays resident."}, ""},
      {503, R"({"detail": "later"})", {}, "Devure refused to free the model (503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.failure.empty()) {
      EXPECT_EQ(unload_outcome(c.status, c.body), c.outcome);
    } else {
      EXPECT_EQ(orvex::test::error_chain([&] { unload_outcome(c.status, c.body); }), c.failure);
    }
  }
}

TEST(DevureSettings, ReleasedModelIsFollowedByAStatusRefreshAndAConflictIsNot) {
  DevureWorld world;
  auto manager = world.manager();
  // The model must be resident first, otherwise the later check for an empty loaded_model would
  // prove nothing.
  ASSERT_TRUE(manager->ensure_for_turn(world.resources));
  auto window = std::make_shared<test::RecordingWindow>();
  Task<void> relay = spawn_status_relay(*manager, test::sender_to(*window));

  EXPECT_EQ(unload_model(manager->server()), (DevureUnloadOutcome{true, false, "released"}));
  EXPECT_TRUE(test::wait_for_phase(*window, "unloaded"));
  EXPECT_EQ(manager->server().status().loaded_model, std::nullopt);

  world.scenario({{"unload", {{"status", 409}, {"body", {{"detail", "a generation is running"}}}}}});
  // The count is taken before the refused unload; the pause after it gives an unwanted refresh
  // time to reach the window.
  std::size_t published = window->of(kStatusEvent).size();
  EXPECT_EQ(unload_model(manager->server()), (DevureUnloadOutcome{false, true, "a generation is running"}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(window->of(kStatusEvent).size(), published);
  relay.request_stop();
  relay.wait();

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());
  DevureWorld elsewhere;
  elsewhere.roots.env().set(kBaseUrlVariable, closed);
  EXPECT_EQ(orvex::test::error_chain([&] { unload_model(elsewhere.manager()->server()); }), "Devure is unreachable at " + closed);
}

}  // namespace
}  // namespace orvex::devure

// Reading one /health answer into a status, the residency arithmetic, and the status
// operations of the manager (set_error, refresh, the publication stamp).
#include <gtest/gtest.h>

#include <limits>

#include "devure/fixture.h"
#include "devure/status.h"
#include "support/http_server.h"

namespace orvex::devure {
namespace {

using orvex::test::HttpServer;
using orvex::test::Reply;
// Checks how a health answer, together with a given time, becomes a status record, and how the
// manager stores and publishes such records. The mapping and residency functions take the clock as
// an argument, so their tables can expect exact times. The last test works on a manager without
// starting a daemon: it sets statuses by hand, reads them from a subscription, and lets refresh
// ask a stub server whose answer changes from step to step.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Times are in milliseconds while the server reports idle periods in seconds, so 30 idle seconds
// move a time by 30'000.
constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(DevureStatusRecord, HealthAnswersMapToPhases) {
  struct Case {
    std::string health;
    std::string phase;
    std::string detail;
  };
  // Status words are matched exactly: "Ready" with a capital, a number and a missing status all
  // fall back to starting. The Responses API flag must be the boolean true; the string "true"
  // gives the error phase even when the status says ready. Answers that are not objects, such as a
  // list or 7, end the same way instead of throwing.
  const std::vector<Case> cases = {
      {R"({"responsesApi": true, "status": "ok"})", "ready", "Devure XS ready"},
      {R"({"responsesApi": true, "status": "ready"})", "ready", "Devure XS ready"},
      {R"({"responsesApi": true, "status": "loading"})", "loading", "sidecar loading"},
      {R"({"responsesApi": true, "status": "unloaded"})", "unloaded", "sidecar unloaded"},
      {R"({"responsesApi": true, "status": "error"})", "error", "sidecar error"},
      {R"({"responsesApi": true, "status": "not_installed"})", "not_installed", "Devure XS is not installed"},
      {R"({"responsesApi": true, "status": "Ready"})", "starting", "sidecar starting"},
      {R"({"responsesApi": true, "status": 1})", "starting", "sidecar starting"},
      {R"({"responsesApi": true})", "starting", "sidecar starting"},
      {R"({"responsesApi": "true", "status": "ready"})", "error", std::string(kNoResponsesApiDetail)},
      {R"([1, 2])", "error", std::string(kNoResponsesApiDetail)},
      {R"(7)", "error", std::string(kNoResponsesApiDetail)},
  };
  for (const Case& c : cases) {
    DevureStatus status = status_from_health(nlohmann::json::parse(c.health), "http://h:1", kNow);
    EXPECT_EQ(status.phase, c.phase) << c.health;
    EXPECT_EQ(status.detail, c.detail) << c.health;
    EXPECT_EQ(status.base_url, "http://h:1");
    EXPECT_EQ(status.updated_at, kNow);
  }

  DevureStatus bare = status_from_health(nlohmann::json::parse(R"({"responsesApi": true})"), "u", kNow);
  nlohmann::ordered_json written;
  to_json(written, bare);
  // Comparing the dumped text fixes the key order as well, and requires absent values to be
  // written as null rather than left out.
  EXPECT_EQ(written.dump(),
            R"({"phase":"starting","baseUrl":"u","backend":null,"loadedModel":null,"detail":"sidecar starting",)"
            R"("memoryBytes":null,"idleSeconds":null,"idleUnloadAfterSeconds":null,"lastUsedAt":null,"freeAt":null,)"
            R"("updatedAt":1700000000000})");

  // A server without the Responses API still reports what it has.
  DevureStatus stale = status_from_health(
      nlohmann::json::parse(R"({"status": "ready", "backend": "b", "loadedModel": "m", "memoryBytes": 0})"), "u", kNow);
  EXPECT_EQ(stale.backend, "b");
  EXPECT_EQ(stale.loaded_model, "m");
  EXPECT_EQ(stale.memory_bytes, 0u);
  // A negative number, a fraction and a quoted number are dropped, not converted. Zero, as checked
  // above, is a real value and is kept.
  for (const char* memory : {"-5", "1.5", "\"9\""}) {
    auto health = nlohmann::json::parse(std::string(R"({"responsesApi": true, "memoryBytes": )") + memory + "}");
    EXPECT_EQ(status_from_health(health, "u", kNow).memory_bytes, std::nullopt) << memory;
  }
}

TEST(DevureStatusRecord, ResidencyIsReportedOrDerived) {
  struct Case {
    std::string health;
    std::optional<std::uint64_t> last_used_at;
    std::optional<std::uint64_t> free_at;
  };
  // The free time is the last use plus the unload period: 30 idle seconds of 600 leave 570. With
  // 700 idle seconds the sum lies 100 seconds in the past and is raised to now. An unload period
  // of 0 yields no derived free time, yet reported values win, even a freeAt of 0. Huge inputs
  // stop at 0 or at the largest value instead of wrapping around.
  const std::vector<Case> cases = {
      {R"({"idleSeconds": 30, "idleUnloadAfterSeconds": 600})", kNow - 30'000, kNow + 570'000},
      {R"({"idleSeconds": 700, "idleUnloadAfterSeconds": 600})", kNow - 700'000, kNow},
      {R"({"idleSeconds": 10, "idleUnloadAfterSeconds": 0})", kNow - 10'000, std::nullopt},
      {R"({"idleUnloadAfterSeconds": 0, "freeAt": 0, "lastUsedAt": 5})", 5, 0},
      {R"({"idleSeconds": 18446744073709551615})", 0, std::nullopt},
      {R"({"idleSeconds": 0, "idleUnloadAfterSeconds": 18446744073709551615})", kNow, kMax},
      {R"({"idleSeconds": -1, "idleUnloadAfterSeconds": 600})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Residency r = residency_from_health(nlohmann::json::parse(c.health), kNow);
    EXPECT_EQ(r.last_used_at, c.last_used_at) << c.health;
    EXPECT_EQ(r.free_at, c.free_at) << c.health;
  }
}

TEST(DevureStatusRecord, ErrorsKeepTheRestAndRefreshOnlyTakesUsableAnswers) {
  test::DevureWorld world;
  auto manager = world.manager();
  // The subscription is opened before the first set_status, so that both publications are there
  // for try_recv, which does not wait.
  auto statuses = manager->server().subscribe_status();
  DevureStatus ready;
  ready.phase = "ready";
  ready.base_url = "http://h:1";
  ready.loaded_model = "m";
  ready.idle_seconds = 4;
  manager->server().set_status(ready);
  manager->server().set_status(ready);
  Recv<DevureStatus> first = statuses.try_recv();
  Recv<DevureStatus> second = statuses.try_recv();
  ASSERT_TRUE(first && second);  // an equal status is published again
  // The test never fills in updated_at, so the time seen here was stamped on publication.
  EXPECT_GT(first->updated_at, 0u);

  manager->server().set_error("broke");
  DevureStatus broken = manager->server().status();
  EXPECT_EQ(broken.phase, "error");
  EXPECT_EQ(broken.detail, "broke");
  EXPECT_EQ(broken.loaded_model, "m");
  EXPECT_EQ(broken.idle_seconds, 4u);

  // Without a key nothing is asked.
  HttpServer server;
  server.on("GET", "/health", Reply::json(503, "{}"));
  // The stub's address is given only through the status, which shows that refresh asks the server
  // named in the current status.
  broken.base_url = server.base_url();
  manager->server().set_status(broken);
  // The status is read back because publishing stamps a new time; comparing with the local copy
  // could fail on updated_at alone.
  DevureStatus before = manager->server().status();
  EXPECT_EQ(manager->server().refresh(), before);
  EXPECT_TRUE(server.requests().empty());

  // An unusable answer leaves the status as it was; a usable one replaces it.
  world.roots.env().set(kApiKeyVariable, " k ");
  EXPECT_EQ(manager->server().refresh(), before);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k");
  // This answer has a good code but is not JSON, so it must be ignored just like the 503 before
  // it.
  server.on("GET", "/health", Reply::text(200, "up"));
  EXPECT_EQ(manager->server().refresh(), before);
  server.on("GET", "/health", Reply::json(200, R"({"responsesApi": true, "status": "unloaded"})"));
  EXPECT_EQ(manager->server().refresh().phase, "unloaded");
}

}  // namespace
}  // namespace orvex::devure

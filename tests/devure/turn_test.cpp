// The model load before an agent turn and the model catalogue, against servers that answer
// each way the daemon may.
#include <gtest/gtest.h>

#include "devure/fixture.h"
#include "support/errors.h"
#include "support/http_server.h"

namespace orvex::devure {
namespace {

using orvex::test::HttpServer;
using orvex::test::Reply;
using test::DevureWorld;

// The model id contains a slash and so fills two segments of the path. The manager must build
// exactly this path, or the reply registered for it is not the one that answers.
const std::string kLoadPath = "/v1/orvex/models/razavevi/Devure-XS-2.1-NVFP4-mlx/load";

TEST(DevureTurn, LoadFailuresArePublishedWithTheirOutermostMessage) {
  struct Case {
    Reply reply;
    std::string message;  // outermost
    std::string chain;    // empty: the same as message
  };
  // The code in brackets is taken from error.code when that is a string. A body that is not JSON
  // and a numeric code both fall back to load_failed. A 200 is not enough either: resident must be
  // there and true. In the last case the cause points at column 16, the closing brace of the
  // 16-character body, where the missing field is noticed.
  const std::vector<Case> cases = {
      {Reply::text(500, "boom"), "Devure model load returned 500 (load_failed)", ""},
      {Reply::json(503, R"({"error": {"code": "busy"}})"), "Devure model load returned 503 (busy)", ""},
      {Reply::json(500, R"({"error": {"code": 7}})"), "Devure model load returned 500 (load_failed)", ""},
      {Reply::json(200, R"({"resident": false})"), "Devure model load completed without resident weights", ""},
      {Reply::json(200, R"({"loaded": true})"), "Devure model load returned an unreadable success payload",
       "Devure model load returned an unreadable success payload: missing field `resident` at line 1 column 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh world and server for each case keep the status and the recorded requests of one
    // failure out of the next.
    DevureWorld world;
    HttpServer server;
    // The server is ready but holds another model, which is what makes ensure_for_turn send a load
    // request.
    server.on("GET", "/health", Reply::json(200, R"({"responsesApi": true, "status": "ready", "loadedModel": "other"})"));
    server.on("POST", kLoadPath, c.reply);
    world.roots.env().set(kBaseUrlVariable, server.base_url());
    auto manager = world.manager();
    Error failure = orvex::test::expect_error([&] { manager->ensure_for_turn(world.resources); });
    EXPECT_EQ(failure.message(), c.message);
    // The chain is compared just for the case that names one; the others end with the message
    // check.
    if (!c.chain.empty()) {
      EXPECT_EQ(failure.chain(), c.chain);
    }
    EXPECT_EQ(manager->server().status().phase, "error");
    EXPECT_EQ(manager->server().status().detail, c.message);
    // The failed load leaves the model that the health answer reported in the status.
    EXPECT_EQ(manager->server().status().loaded_model, "other");
    std::vector<orvex::test::RecordedRequest> requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // Nothing is asked after the failed load, so the last request is the load itself. It carries
    // the key of the manager, which must exist by then because it is dereferenced here.
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + *manager->api_key());
  }
}

TEST(DevureTurn, ServerWithoutTheModelGivesNoBaseUrlAndLoadsNothing) {
  DevureWorld world;
  HttpServer server;
  server.on("GET", "/health", Reply::json(200, R"({"responsesApi": true, "status": "unloaded"})"));
  world.roots.env().set(kBaseUrlVariable, server.base_url());
  auto manager = world.manager();
  EXPECT_EQ(manager->ensure_for_turn(world.resources), std::nullopt);
  // A load is a POST, so a list of GET requests proves that none was sent.
  for (const auto& request : server.requests()) EXPECT_EQ(request.method, "GET");
}

TEST(DevureTurn, LoadAddressAndUnreachableServers) {
  DevureWorld world;
  HttpServer server;
  server.on("POST", "/api/v1/orvex/models/razavevi/Devure-XS-2.1-NVFP4-mlx/load", Reply::json(200, R"({"resident": true, "x": 1})"));
  auto manager = world.manager();
  // The base has a path of its own and a trailing slash. The path is kept and the slash is not
  // doubled, giving /api/v1/orvex and so on. The unknown member x in the answer does no harm.
  manager->load_model_at(server.base_url() + "/api/", "k", "razavevi/Devure-XS-2.1-NVFP4-mlx");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k");

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());
  struct Case {
    std::string base;
    std::string message;
  };
  // The data: address parses as a URL, but it has no hierarchical path to which segments could be
  // added, so it gets a message different from text that is no URL at all.
  const std::vector<Case> cases = {
      {"not a url", "invalid Devure base URL"},
      {"data:text/plain,hi", "Devure base URL cannot carry path segments"},
      {closed, "Devure model load is unreachable at " + closed},
  };
  for (const Case& c : cases) {
    Error failure = orvex::test::expect_error([&] { manager->load_model_at(c.base, "k", "razavevi/x"); });
    EXPECT_EQ(failure.message(), c.message);
  }
}

TEST(DevureTurn, ModelCatalogIsPassedOnOrRefusedClearly) {
  DevureWorld world;
  HttpServer server;
  auto manager = world.manager();
  server.on("GET", "/v1/models", Reply::json(200, "[1, {\"a\": 2}]"));
  // Both trailing slashes are dropped before the path is added. The body is handed on as parsed,
  // here a bare array, without a check that it looks like a catalogue.
  EXPECT_EQ(manager->codex_model_catalog(server.base_url() + "//", "k"), nlohmann::json::parse("[1, {\"a\": 2}]"));
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer k");

  server.on("GET", "/v1/models", Reply::json(503, "{}"));
  EXPECT_EQ(orvex::test::error_message([&] { manager->codex_model_catalog(server.base_url(), "k"); }),
            "Devure model catalog returned status 503");
  server.on("GET", "/v1/models", Reply::text(200, "models"));
  EXPECT_EQ(orvex::test::error_message([&] { manager->codex_model_catalog(server.base_url(), "k"); }),
            "Devure model catalog returned invalid JSON");
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());
  Error unreachable = orvex::test::expect_error([&] { manager->codex_model_catalog(closed, "k"); });
  EXPECT_EQ(unreachable.message(), "Devure model catalog is unreachable at " + closed);
  EXPECT_GT(unreachable.links().size(), 1u);  // the cause is kept
}

}  // namespace
}  // namespace orvex::devure

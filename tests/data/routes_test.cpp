// The container family's failure reply, through a real route table: a container preflight
// refusal raised by any of the family's handlers, however deep in the chain, is answered 409
// with the refusal's own body in its own key order; other failures stay 400.
#include "data/routes.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "data/container_preflight.h"
#include "support/route_harness.h"

namespace orvex::data {
namespace {

using nlohmann::json;

TEST(ContainerRoutes, AnswersAPreflightRefusalWithItsOwnBody) {
  test::RouteHarness routes;
  register_routes(routes.table);
  ContainerPreflightError preflight;
  preflight.code = "container_unhealthy";
  preflight.container_id = "ctr_1";
  preflight.status = "unhealthy";
  preflight.remediation = "probe it";
  // Handlers added after the area's own ones, as the rollout routes are.
  routes.table.add(ipc::RouteFamily::containers, [&](const ipc::RouteCall& call) -> std::optional<json> {
    if (call.path == "/v1/containers/ctr_1/rollouts/prepare") throw preflight.to_error().context("prepare rollout");
    throw Error("container has no base URL");
  });

  ipc::JsonHttpResponse refused = routes.route("POST", "/v1/containers/ctr_1/rollouts/prepare", json::object());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body.dump(), preflight.to_json().dump());

  EXPECT_EQ(routes.refused("POST", "/v1/containers/ctr_1/rollouts/poll", json::object()), "container has no base URL");
}

}  // namespace
}  // namespace orvex::data

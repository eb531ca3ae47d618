// Calls routes of the tool loopback server the way the server does, with the right token, and
// reads their replies: the reply itself, the body of a 200, or the "error" text of a 400. The
// caller fills the table and the shared objects. Header-only; a test that uses it links the ipc
// area already.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "ipc/route_table.h"

namespace orvex::test {

struct RouteHarness {
  static constexpr const char* kToken = "gkiyy_fen_00000000-0000-4000-8000-000000000000";

  std::shared_ptr<contract::SharedObjects> shared = std::make_shared<contract::SharedObjects>();
  ipc::RouteContext context{shared, nullptr, nullptr};
  ipc::RouteTable table;

  ipc::JsonHttpResponse route(const std::string& method, const std::string& path, nlohmann::json body = nullptr) const {
    ipc::JsonHttpRequest request;
    request.method = method;
    request.path = path;
    request.body = std::move(body);
    request.authorization = std::string("Bearer ") + kToken;
    return table.route_request(context, kToken, request);
  }
  /// The body of a reply that must be 200.
  nlohmann::json ok(const std::string& method, const std::string& path, nlohmann::json body = nullptr) const {
    ipc::JsonHttpResponse reply = route(method, path, std::move(body));
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << json::dump_compact(reply.body);
    return json::to_value(reply.body);
  }
  /// The "error" text of a reply that must be 400.
  std::string refused(const std::string& method, const std::string& path, nlohmann::json body = nullptr) const {
    ipc::JsonHttpResponse reply = route(method, path, std::move(body));
    EXPECT_EQ(reply.status, 400) << method << " " << path;
    return reply.body.value("error", std::string());
  }
};

}  // namespace orvex::test

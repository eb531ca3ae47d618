// A fake of the hosted account service on 127.0.0.1: the snapshot, the credits-unknown report
// and the two billing endpoints, answered as each test registers them, every request recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace orvex::test {

inline constexpr const char* kSnapshotPath = "/api/v1/desktop/account-snapshot";
inline constexpr const char* kReportPath = "/api/v1/billing/credits-unknown";
inline constexpr const char* kCheckoutPath = "/api/v1/billing/checkout-session";
inline constexpr const char* kPortalPath = "/api/v1/billing/portal-session";

/// A readable snapshot: an active free account with 500 cents left and "pro" as its upgrade.
inline nlohmann::json snapshot_document() {
  return {{"schema_version", "orvex.desktop-account.v1"},
          {"status", "active"},
          {"account", {{"id", "acct_1"}, {"email", "ada@example.com"}}},
          {"plan", {{"tier", "free"}, {"display_name", "Free"}, {"state", "active"}}},
          {"allowance", {{"limit_cents", 1000}, {"used_cents", 500}, {"remaining_cents", 500}}},
          {"billing_actions", {{"upgrade_tier", "pro"}}}};
}

/// The requests `server` received for `path`, in order.
inline std::vector<RecordedRequest> requests_to(const HttpServer& server,
                                                             std::string_view path) {
  std::vector<RecordedRequest> found;
  for (auto& request : server.requests()) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

class FakeAccountService {
 public:
  FakeAccountService() {
    server.on("POST", kReportPath, Reply::json(202, "{}"));
  }

  /// Answers the snapshot with `document` (200).
  void serve_snapshot(const nlohmann::json& document) {
    server.on("GET", kSnapshotPath, Reply::json(200, document.dump()));
  }
  void serve_snapshot(Reply reply) { server.on("GET", kSnapshotPath, std::move(reply)); }

  /// The requests received for `path`, in order.
  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    return test::requests_to(server, path);
  }

  std::string base_url() const { return server.base_url(); }

  HttpServer server;
};

}  // namespace orvex::test

// A fake of the web origin's device sign-in service on 127.0.0.1: the pairing start and the
// token poll, answered as each test sets them, every request recorded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_account_service.h"
#include "support/http_server.h"

namespace orvex::test {

inline constexpr const char* kInitPath = "/api/auth/device/init";
inline constexpr const char* kTokenPath = "/api/auth/device/token";

class FakeSignInService {
 public:
  /// A pairing start that issues `code` with a link relative to the origin.
  FakeSignInService() { issue("code-1", "/device?user_code=ABCD-EFGH", 600); }

  void issue(const std::string& code, const std::string& verification_uri, std::uint64_t expires_in) {
    start(Reply::json(
        200, nlohmann::json{{"device_code", code}, {"verification_uri", verification_uri}, {"expires_in", expires_in}}
                 .dump()));
  }
  void start(Reply reply) { server.on("POST", kInitPath, std::move(reply)); }
  void answer_poll(Reply reply) { server.on("POST", kTokenPath, std::move(reply)); }
  void answer_key(const std::string& key) {
    answer_poll(Reply::json(200, nlohmann::json{{"orvex_api_key", key}}.dump()));
  }

  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    return test::requests_to(server, path);
  }
  std::string origin() const { return server.base_url(); }

  HttpServer server;
};

}  // namespace orvex::test

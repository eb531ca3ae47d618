/*
 * Sends the settings and unload requests to the server named by base_url() and passes the status
 * and body on to be interpreted. The calls share answer_of, which separates a server that never
 * answered from one whose body broke off: the first becomes an "unreachable" error naming the base
 * URL, the second is judged by its status with an empty body.
 */
#include "devure/server_settings.h"

#include <chrono>
#include <string>

namespace orvex::devure {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettingsReadTimeout = 2s;
constexpr auto kSettingsWriteTimeout = 10s;
constexpr auto kUnloadTimeout = 20s;

/// The status and body of an answer whose body may fail to arrive: the status comes first, and
/// a body that cannot be read counts as empty. Throws when no answer arrives at all.
struct Answer {
  int status = 0;
  std::string body;
};
Answer answer_of(const http::Client& client, const http::Request& request) {
  Answer answer;
  bool head = false;
  try {
    client.stream(
        request,
        [&](std::string_view chunk) {
          answer.body.append(chunk);
          return true;
        },
        [&](const http::Response& response) {
          // Marks that a status has arrived; from here on a transport failure is absorbed instead
          // of thrown.
          head = true;
          answer.status = response.status;
          return true;
        });
  } catch (const Error&) {
    if (!head) throw;
    // Part of a body is dropped rather than parsed: a 200 with half a JSON text becomes a 200 with
    // an empty body.
    answer.body.clear();
  }
  return answer;
}

DevureSettingsExchange settings_request(const DevureServer& server, const http::Request& request) {
  // Used only for the error text; the request already carries its own URL.
  const std::string base_url = server.base_url();
  Answer answer;
  try {
    answer = answer_of(server.client(), request);
  } catch (const Error&) {
    throw Error("Devure settings are unreachable at " + base_url);
  }
  return settings_exchange(static_cast<std::uint16_t>(answer.status), answer.body);
}

}  // namespace

DevureSettingsExchange settings_snapshot(const DevureServer& server) {
  return settings_request(server, http::Request::get(server.base_url() + "/v1/orvex/settings")
                                      .bearer(server.api_key().value_or(""))
                                      .timeout(kSettingsReadTimeout));
}

DevureSettingsExchange settings_update(const DevureServer& server, const nlohmann::json& patch) {
  return settings_request(server, http::Request::put(server.base_url() + "/v1/orvex/settings")
                                      .bearer(server.api_key().value_or(""))
                                      .json(patch)
                                      .timeout(kSettingsWriteTimeout));
}

DevureUnloadOutcome unload_model(DevureServer& server) {
  const std::string base_url = server.base_url();
  Answer answer;
  try {
    answer = answer_of(server.client(), http::Request::post(base_url + "/v1/orvex/model/unload")
                                            .bearer(server.api_key().value_or(""))
                                            .timeout(kUnloadTimeout));
  } catch (const Error&) {
    throw Error("Devure is unreachable at " + base_url);
  }
  DevureUnloadOutcome outcome = unload_outcome(static_cast<std::uint16_t>(answer.status), answer.body);
  // refresh() publishes nothing when its probe fails, and the outcome is still returned; an unload
  // that released nothing leaves the published status alone.
  if (outcome.released) server.refresh();
  return outcome;
}

}  // namespace orvex::devure

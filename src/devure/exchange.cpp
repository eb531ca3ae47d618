/*
 * Turns one HTTP answer, given as status and body text, into a record for the page, and writes the
 * records as JSON. Settings answers are passed on whatever their status, while an unload answer is
 * judged by its status and may end in an Error.
 */
#include "devure/exchange.h"

#include "core/error.h"
#include "core/json.h"
#include "core/json_members.h"

namespace orvex::devure {

void to_json(nlohmann::ordered_json& j, const DevureSettingsExchange& e) {
  j = nlohmann::ordered_json::object();
  j["supported"] = e.supported;
  j["status"] = e.status;
  j["body"] = json::to_document(e.body);
}

void to_json(nlohmann::ordered_json& j, const DevureUnloadOutcome& o) {
  j = nlohmann::ordered_json::object();
  j["released"] = o.released;
  j["conflict"] = o.conflict;
  j["detail"] = json::or_null(o.detail);
}

DevureSettingsExchange settings_exchange(std::uint16_t status, std::string_view body) {
  DevureSettingsExchange exchange;
  exchange.status = status;
  // Only 404 counts as a missing interface: a 500 gives supported true with status 500.
  exchange.supported = status != 404;
  exchange.body = json::try_parse_value(body).value_or(nullptr);
  return exchange;
}

DevureUnloadOutcome unload_outcome(std::uint16_t status, std::string_view body) {
  std::optional<std::string> detail;
  if (std::optional<nlohmann::json> parsed = json::try_parse_value(body)) {
    for (std::string_view key : {"detail", "message", "error"}) {
      // The assignment inside the condition keeps the first text found: with "message" and "error"
      // both present, "message" wins.
      if ((detail = json::text_member(*parsed, key))) break;
    }
  }
  // A 204 with an empty body is still a release, just without a detail.
  if (status >= 200 && status <= 299) return DevureUnloadOutcome{true, false, detail};
  if (status == 409) {
    return DevureUnloadOutcome{false, true, detail.value_or("A generation is active; the model stays resident.")};
  }
  throw Error("Devure refused to free the model (" + std::to_string(status) + ")");
}

}  // namespace orvex::devure

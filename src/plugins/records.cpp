/*
 * Converts the plugin's status to and from JSON, wraps a not-ready refusal in an Error, and
 * prepares digests and free text for display or storage. The to_json functions and
 * plugin_status_spec are two halves of one format, so a key changed in one must change in the
 * other or stored receipts stop reading back. A refusal travels as a typed value inside the Error,
 * from which find_plugin_not_ready recovers it without parsing the message. redact_secrets runs
 * redact_pattern once per pattern, feeding each pass the output of the one before.
 */
#include "plugins/records.h"

#include <array>

#include "core/json.h"
#include "core/text.h"

namespace orvex::plugins {

namespace {

// Contains none of the secret patterns itself, so a later pass does not match the marker an
// earlier pass put in.
constexpr std::string_view kRedacted = "[redacted]";

// The patterns of redact_secrets, in the order they are applied.
constexpr std::array<std::string_view, 5> kSecretPatterns = {
    "http://127.0.0.1:", "http://localhost:", kOptimizerKeyPrefix, "Bearer ", "ORVEX_OPTIMIZER_API_KEY",
};

bool is_quote(char c) { return c == '"' || c == '\''; }

// The end of the run that starts at `from`: the first white-space character or quote, or the
// end of the text.
std::size_t run_end(std::string_view text, std::size_t from) {
  // Steps by whole UTF-8 units so that multi-byte white space ends the run too. Bytes that do not
  // decode count as part of the run and are therefore redacted with it.
  std::size_t at = from;
  while (at < text.size()) {
    if (is_quote(text[at])) break;
    Utf8Unit unit = decode_utf8(text, at);
    if (unit.valid && is_white_space(unit.scalar)) break;
    at += unit.length;
  }
  return at;
}

// Copies the text between matches and writes the marker in place of each run. `from` is the first
// input byte not yet handled; it moves past the pattern with every match, so the loop ends.
// "Bearer abc, ok" becomes "[redacted] ok", the comma going with the run because only white space
// or a quote ends it.
std::string redact_pattern(std::string_view text, std::string_view pattern) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
    std::size_t end = run_end(text, at + pattern.size());
    out.append(text.substr(from, at - from));
    out.append(kRedacted);
    // NAME="value": the quoted value is the secret, so it goes too and only its quotes stay.
    if (end > at && text[end - 1] == '=' && end < text.size() && is_quote(text[end])) {
      // The run stopped at the opening quote, so the value is still ahead.
      // ORVEX_OPTIMIZER_API_KEY="abc" x becomes [redacted]"[redacted]" x: the marker, the opening
      // quote and a second marker are written here, and the closing quote is copied with the text
      // that follows, since `from` is set to it.
      std::size_t close = text.find(text[end], end + 1);
      if (close == std::string_view::npos) {
        // With no closing quote there is no telling where the value ends, so the whole rest of the
        // text is dropped.
        out.push_back(text[end]);
        out.append(kRedacted);
        return out;
      }
      out.push_back(text[end]);
      out.append(kRedacted);
      end = close;
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

// startedAt is left out when absent, not written as null, while activeRuns is written even when 0.
void to_json(nlohmann::ordered_json& j, const PluginServiceStatus& service) {
  j = nlohmann::ordered_json::object();
  j["phase"] = service.phase;
  if (service.started_at) j["startedAt"] = *service.started_at;
  j["activeRuns"] = service.active_runs;
}

// The nested service object goes through the overload above. Absent optional values leave no key,
// which plugin_status_spec reads back as absent; the two lists are written even when empty.
void to_json(nlohmann::ordered_json& j, const PluginStatus& status) {
  j = nlohmann::ordered_json::object();
  j["schemaVersion"] = status.schema_version;
  j["pluginId"] = status.plugin_id;
  j["enabled"] = status.enabled;
  j["phase"] = status.phase;
  if (status.installed_version) j["installedVersion"] = *status.installed_version;
  if (status.selected_version) j["selectedVersion"] = *status.selected_version;
  j["releaseChannel"] = status.release_channel;
  j["catalogVersion"] = status.catalog_version;
  if (status.digest) j["digest"] = *status.digest;
  j["service"] = status.service;
  if (status.capabilities_digest) j["capabilitiesDigest"] = *status.capabilities_digest;
  j["algorithms"] = status.algorithms;
  j["templates"] = status.templates;
  if (status.last_action_receipt_id) j["lastActionReceiptId"] = *status.last_action_receipt_id;
  if (status.detail) j["detail"] = *status.detail;
}

const json::RecordSpec<PluginStatus>& plugin_status_spec() {
  using S = PluginServiceStatus;
  // Both specs are built once, on the first call, and the service spec comes first because the
  // status spec takes it for its nested object.
  static const json::RecordSpec<S> service = json::RecordSpec<S>("PluginServiceStatus")
                                                 .field("phase", &S::phase)
                                                 .field("startedAt", &S::started_at)
                                                 .defaulted("activeRuns", &S::active_runs)
                                                 .object_only();
  using R = PluginStatus;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("PluginStatus")
                                              .field("schemaVersion", &R::schema_version)
                                              .field("pluginId", &R::plugin_id)
                                              .field("enabled", &R::enabled)
                                              .field("phase", &R::phase)
                                              .field("installedVersion", &R::installed_version)
                                              .field("selectedVersion", &R::selected_version)
                                              .field("releaseChannel", &R::release_channel)
                                              .field("catalogVersion", &R::catalog_version)
                                              .field("digest", &R::digest)
                                              .field("service", &R::service, service)
                                              .field("capabilitiesDigest", &R::capabilities_digest)
                                              .defaulted("algorithms", &R::algorithms)
                                              .defaulted("templates", &R::templates)
                                              .field("lastActionReceiptId", &R::last_action_receipt_id)
                                              .field("detail", &R::detail)
                                              .object_only();
  return spec;
}

// The plain json type sorts its keys, so equal refusals give the same text whatever order they are
// listed in here.
nlohmann::json PluginNotReady::to_json() const {
  return nlohmann::json{
      {"code", code}, {"pluginId", plugin_id}, {"phase", phase}, {"suggestedOperation", suggested_operation}};
}

std::string PluginNotReady::text() const { return json::dump_compact(to_json()); }

Error plugin_not_ready_error(PluginNotReady refusal) {
  // The text has to be made before the refusal is moved into the error on the next line.
  std::string text = refusal.text();
  return Error::typed(std::move(refusal), std::move(text));
}

const PluginNotReady* find_plugin_not_ready(const Error& error) { return error.find<PluginNotReady>(); }

// Applying it twice changes nothing more: " abc " becomes "sha256:abc", which is then returned as
// it is.
std::string digest_ref(std::string_view digest) {
  std::string_view trimmed = trim(digest);
  if (trimmed.starts_with("sha256:")) return std::string(trimmed);
  return "sha256:" + std::string(trimmed);
}

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  for (std::string_view pattern : kSecretPatterns) out = redact_pattern(out, pattern);
  return out;
}

}  // namespace orvex::plugins

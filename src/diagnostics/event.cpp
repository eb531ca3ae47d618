/*
 * Turns unchecked reports into normalised diagnostic events and converts those events to and from
 * their stored forms. A page request becomes a DiagnosticInput through to_input, validate checks
 * and repairs it into a DiagnosticEvent, to_payload and to_index_line write that event out, and
 * from_payload reads it back. One constant table pairs each identity key with its Correlation
 * member, and the key lookups, validation and serialisers all walk it. Components and scopes are
 * constant tables too, so no mutable state is shared between calls.
 */
#include "diagnostics/event.h"

#include <array>

#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/time.h"
#include "diagnostics/redact.h"

namespace orvex::diagnostics {

namespace {

using TextMember = std::optional<std::string> Correlation::*;

// One row ties a wire key to a pointer to member, so a loop can reach each id without naming it. A
// new text id needs a row here as well as its Correlation member and its entry in
// Correlation::kIdentityKeys; with the row in place, validate and the serialisers pick it up
// unchanged.
struct IdentityMember {
  std::string_view key;
  TextMember member;
};

// The identity keys and their members, in the fixed identity order.
constexpr IdentityMember kIdentityMembers[] = {
    {"instance_id", &Correlation::instance_id},   {"session_id", &Correlation::session_id},
    {"turn_id", &Correlation::turn_id},           {"tool_call_id", &Correlation::tool_call_id},
    {"command_id", &Correlation::command_id},     {"visual_id", &Correlation::visual_id},
    {"container_id", &Correlation::container_id}, {"rollout_id", &Correlation::rollout_id},
    {"stream_id", &Correlation::stream_id},       {"optimizer_run_id", &Correlation::optimizer_run_id},
    {"trace_id", &Correlation::trace_id},
};

// The comparison is exact. "visual_revision" yields null like an unknown key, because that member
// is an integer and has no row; code that handles it does so separately.
TextMember identity_member(std::string_view key) {
  for (const IdentityMember& identity : kIdentityMembers) {
    if (identity.key == key) return identity.member;
  }
  return nullptr;
}

// validate refuses a component that is not listed here. The scope arrays below repeat these names
// as plain text and nothing ties the two at compile time, so a renamed component must be changed
// in both places. The lookup is a linear scan, so the order has no effect.
constexpr std::string_view kComponents[] = {
    "container-stream", "containers", "credential-broker", "diagnostics",  "eval-driver",  "devure",
    "mcp",              "optimizer-sidecar", "optimizers",  "plugins",     "provider",     "renderer",
    "session",          "storage",    "update",            "visual-host",  "visual-ipc",   "visual-registry",
};

// The span refers to one of the constant arrays below, which live as long as the program, so a
// span returned by scope_components never dangles.
struct Scope {
  std::string_view name;
  std::span<const std::string_view> components;
};

// Scopes may overlap: "renderer" is covered by the renderer, visuals and streams scopes. Some
// components, such as "plugins" and "update", belong to no scope.
constexpr std::string_view kRendererScope[] = {"renderer", "visual-host"};
constexpr std::string_view kVisualsScope[] = {"visual-host", "visual-registry", "visual-ipc", "renderer"};
constexpr std::string_view kContainersScope[] = {"containers", "container-stream"};
constexpr std::string_view kStreamsScope[] = {"container-stream", "renderer"};
constexpr std::string_view kMcpScope[] = {"mcp", "visual-ipc"};
constexpr std::string_view kOptimizersScope[] = {"optimizers", "optimizer-sidecar"};
constexpr std::string_view kProvidersScope[] = {"provider", "session", "credential-broker"};
constexpr std::string_view kSessionScope[] = {"session", "provider"};
constexpr std::string_view kStorageScope[] = {"storage"};
constexpr std::string_view kDiagnosticsScope[] = {"diagnostics"};

constexpr Scope kScopes[] = {
    {"renderer", kRendererScope},     {"visuals", kVisualsScope},   {"containers", kContainersScope},
    {"streams", kStreamsScope},       {"mcp", kMcpScope},           {"optimizers", kOptimizersScope},
    {"providers", kProvidersScope},   {"session", kSessionScope},   {"storage", kStorageScope},
    {"diagnostics", kDiagnosticsScope},
};

// Explicit ASCII ranges keep the answer independent of the locale, and each byte of a multi-byte
// UTF-8 character fails the test.
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The given timestamp in UTC when it reads as RFC 3339 with an offset, else the current time.
std::string normalized_timestamp(const std::optional<std::string>& given) {
  if (given) {
    try {
      // A time of 12:00:00 with offset +02:00 comes out as 10:00:00 with +00:00. Only Error is
      // caught, so another exception, such as a failed allocation, still reaches the caller.
      return time::format_rfc3339(time::parse_rfc3339(trim(*given)));
    } catch (const Error&) {
      // Unreadable (or beyond year 9999 once in UTC): replaced by the current time.
    }
  }
  return time::now_rfc3339();
}

std::string generated_event_id() { return "diag_" + uuid_v4(); }

// Null stands for both a missing key and a value that is not a string. The pointer refers into the
// object, so it is valid only while that object lives unchanged.
const std::string* text_member(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

std::string_view severity_text(Severity severity) {
  switch (severity) {
    case Severity::debug: return "debug";
    case Severity::info: return "info";
    case Severity::warn: return "warn";
    case Severity::error: return "error";
  }
  // Reached only by a value cast from outside the enumerators. The switch has no default label, so
  // compilers that warn about unhandled enumerators can point out a new severity here.
  return "error";
}

// The extra spellings are folded and not remembered: a report sent as "fatal" is stored as
// "error". Callers trim first, as validate does.
std::optional<Severity> parse_severity(std::string_view text) {
  if (text == "debug") return Severity::debug;
  if (text == "info") return Severity::info;
  if (text == "warn" || text == "warning") return Severity::warn;
  if (text == "error" || text == "fatal" || text == "critical") return Severity::error;
  return std::nullopt;
}

std::optional<std::string> Correlation::get(std::string_view key) const {
  TextMember member = identity_member(key);
  return member ? this->*member : std::nullopt;
}

void Correlation::set(std::string_view key, std::optional<std::string> value) {
  if (TextMember member = identity_member(key)) this->*member = std::move(value);
}

// The result is sorted by key, so the table order is lost: container_id comes before instance_id.
// A member set to an empty string still counts as present; validate unsets such members
// beforehand.
std::map<std::string, std::string> Correlation::present() const {
  std::map<std::string, std::string> out;
  for (const IdentityMember& identity : kIdentityMembers) {
    if (const auto& value = this->*identity.member) out.emplace(std::string(identity.key), *value);
  }
  return out;
}

// The severity is turned into its wire name, which validate parses back, so this path cannot fail
// on severity. The other values remain unchecked until validate sees them.
DiagnosticInput DiagnosticInput::make(Severity severity, std::string component, std::string event, std::string code,
                                      std::string message) {
  DiagnosticInput input;
  input.severity = std::string(severity_text(severity));
  input.component = std::move(component);
  input.event = std::move(event);
  input.code = std::move(code);
  input.message = std::move(message);
  return input;
}

bool is_event_identifier(std::string_view text) {
  // The empty test must come first, since front and back are undefined on an empty view. As an
  // example, "stream.open_1" passes, while ".open" and "open." fail.
  if (text.empty() || text.size() > kMaxIdentifierBytes || text.front() == '.' || text.back() == '.') return false;
  for (char c : text) {
    if (!is_lower_or_digit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Stricter than an event identifier: "queue_full" passes, "queue.full" and "queue-full" do not.
bool is_code_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (char c : text) {
    if (!is_lower_or_digit(c) && c != '_') return false;
  }
  return true;
}

// The limit counts characters, not bytes. With max_chars 5, "abcdefgh" becomes "abcd…", which is
// five characters but seven bytes in UTF-8, so a buffer sized in bytes needs more room than
// max_chars.
std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  // A text of at most max_chars bytes cannot hold more characters than that.
  if (text.size() <= max_chars || scalar_count(text) <= max_chars) return std::string(text);
  // Handled apart because max_chars - 1 would wrap round to the largest size_t and keep the whole
  // text.
  if (max_chars == 0) return "…";
  std::string out(take_scalars(text, max_chars - 1));
  out += "…";
  return out;
}

bool is_known_component(std::string_view text) {
  for (std::string_view component : kComponents) {
    if (component == text) return true;
  }
  return false;
}

std::optional<std::span<const std::string_view>> scope_components(std::string_view scope) {
  for (const Scope& row : kScopes) {
    if (row.name == scope) return row.components;
  }
  return std::nullopt;
}

// All four refusals come before the event is built, so a throw leaves nothing half made. The input
// is taken by value because its correlation and details are moved into the result. The severity
// message quotes the text as given, whereas the other three quote the trimmed text.
DiagnosticEvent validate(DiagnosticInput input) {
  const std::optional<Severity> severity = parse_severity(trim(input.severity));
  if (!severity) throw Error("unknown diagnostic severity `" + input.severity + "`");
  std::string component(trim(input.component));
  if (!is_known_component(component)) throw Error("unknown diagnostic component `" + component + "`");
  std::string event(trim(input.event));
  if (!is_event_identifier(event)) {
    throw Error("diagnostic event `" + event + "` must be a dotted lowercase identifier");
  }
  std::string code(trim(input.code));
  if (!is_code_identifier(code)) throw Error("diagnostic code `" + code + "` must be a snake_case identifier");

  DiagnosticEvent out;
  // A blank id or one over kMaxEventIdBytes is dropped whole, not cut, and the empty event_id then
  // triggers a generated one below.
  if (input.event_id) {
    std::string_view id = trim(*input.event_id);
    if (!id.empty() && id.size() <= kMaxEventIdBytes) out.event_id = std::string(id);
  }
  if (out.event_id.empty()) out.event_id = generated_event_id();
  out.timestamp = normalized_timestamp(input.timestamp);
  out.severity = *severity;
  out.component = std::move(component);
  out.event = std::move(event);
  out.code = std::move(code);
  // Redaction runs before the cut so that redact_text sees the complete message and not a value
  // severed at the limit. The limit therefore applies to the redacted text.
  out.message = truncate_chars(redact_text(trim(input.message)), kMaxMessageChars);
  out.retryable = input.retryable;

  out.correlation = std::move(input.correlation);
  // An id that is blank after trimming becomes unset, so it appears neither in present() nor in
  // the stored forms. The trimmed view points into the value being replaced; this works because
  // truncate_chars builds a new string before the assignment. visual_revision passes through
  // unchanged.
  for (const IdentityMember& identity : kIdentityMembers) {
    std::optional<std::string>& value = out.correlation.*identity.member;
    if (!value) continue;
    std::string_view trimmed = trim(*value);
    if (trimmed.empty()) {
      value.reset();
    } else {
      value = truncate_chars(trimmed, kMaxCorrelationChars);
    }
  }
  out.details = redact_details(std::move(input.details));
  return out;
}

nlohmann::json DiagnosticEvent::to_payload() const {
  nlohmann::json payload = nlohmann::json::object();
  payload["schema"] = kEventSchema;
  payload["event_id"] = event_id;
  payload["timestamp"] = timestamp;
  payload["severity"] = severity_text(severity);
  payload["component"] = component;
  payload["event"] = event;
  payload["code"] = code;
  payload["message"] = message;
  payload["retryable"] = retryable;
  // Unset ids are left out, not written as null.
  for (const IdentityMember& identity : kIdentityMembers) {
    if (const auto& value = correlation.*identity.member) payload[std::string(identity.key)] = *value;
  }
  if (correlation.visual_revision) payload["visual_revision"] = *correlation.visual_revision;
  // Readers can count on an object here: details of another JSON type are written as {}.
  payload["details"] = details.is_object() ? details : nlohmann::json::object();
  return payload;
}

// Reads stored events, so it repairs nothing: a missing or mistyped required member makes the
// whole result nullopt. The identifier and component checks of validate are not repeated, so an
// event still reads back after its component has left the table.
std::optional<DiagnosticEvent> DiagnosticEvent::from_payload(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  DiagnosticEvent out;
  const std::string* schema = text_member(payload, "schema");
  const std::string* id = text_member(payload, "event_id");
  const std::string* timestamp = text_member(payload, "timestamp");
  const std::string* severity = text_member(payload, "severity");
  const std::string* component = text_member(payload, "component");
  const std::string* event = text_member(payload, "event");
  const std::string* code = text_member(payload, "code");
  const std::string* message = text_member(payload, "message");
  auto retryable = payload.find("retryable");
  if (!schema || !id || !timestamp || !severity || !component || !event || !code || !message ||
      retryable == payload.end() || !retryable->is_boolean()) {
    return std::nullopt;
  }
  // Only the wire names: the lenient spellings are for reporters, not for stored events.
  std::optional<Severity> level = parse_severity(*severity);
  // "warning" parses to warn, whose wire name is "warn"; the two texts differ, so the payload is
  // refused.
  if (!level || severity_text(*level) != *severity) return std::nullopt;

  out.event_id = *id;
  out.timestamp = *timestamp;
  out.severity = *level;
  out.component = *component;
  out.event = *event;
  out.code = *code;
  out.message = *message;
  out.retryable = retryable->get<bool>();
  for (const IdentityMember& identity : kIdentityMembers) {
    auto found = payload.find(identity.key);
    // An absent or null id means unset, but a value of another type rejects the event.
    if (found == payload.end() || found->is_null()) continue;
    if (!found->is_string()) return std::nullopt;
    out.correlation.*identity.member = found->get<std::string>();
  }
  if (auto revision = payload.find("visual_revision"); revision != payload.end() && !revision->is_null()) {
    if (!revision->is_number_integer()) return std::nullopt;
    // The library stores large positive integers as unsigned. 9223372036854775808 is one above
    // INT64_MAX and would turn negative in the conversion below, so it is refused. A float such as
    // 1.0 already failed the integer test.
    if (revision->is_number_unsigned() && revision->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      return std::nullopt;
    }
    out.correlation.visual_revision = revision->get<std::int64_t>();
  }
  // Absent details keep the default {}, whereas an explicit null is not an object and rejects the
  // event.
  if (auto details = payload.find("details"); details != payload.end()) {
    if (!details->is_object()) return std::nullopt;
    out.details = *details;
  }
  return out;
}

// Unlike to_payload, this form is flat: a sequence of 42 becomes "42", details become one string,
// and empty details are omitted. There is no schema member, and from_payload cannot read this form
// back.
nlohmann::json DiagnosticEvent::to_index_line(std::int64_t journal_sequence) const {
  nlohmann::json line = nlohmann::json::object();
  line["_msg"] = message;
  line["_time"] = timestamp;
  line["severity"] = severity_text(severity);
  line["component"] = component;
  line["event"] = event;
  line["code"] = code;
  line["retryable"] = retryable;
  line["event_id"] = event_id;
  line["journal_sequence"] = std::to_string(journal_sequence);
  for (const IdentityMember& identity : kIdentityMembers) {
    if (const auto& value = correlation.*identity.member) line[std::string(identity.key)] = *value;
  }
  if (correlation.visual_revision) line["visual_revision"] = std::to_string(*correlation.visual_revision);
  if (details.is_object() && !details.empty()) line["details"] = json::dump_compact(details);
  return line;
}

// Moves the text members out, so the request must not be read afterwards. The instance id stays
// unset for the service to fill in.
DiagnosticInput DiagnosticReportRequest::to_input() && {
  DiagnosticInput input;
  input.severity = std::move(severity);
  input.component = std::move(component);
  input.event = std::move(event);
  input.code = std::move(code);
  input.message = std::move(message);
  input.retryable = retryable;
  Correlation& c = input.correlation;
  c.session_id = std::move(session_id);
  c.turn_id = std::move(turn_id);
  c.tool_call_id = std::move(tool_call_id);
  c.command_id = std::move(command_id);
  c.visual_id = std::move(visual_id);
  c.visual_revision = visual_revision;
  c.container_id = std::move(container_id);
  c.rollout_id = std::move(rollout_id);
  c.stream_id = std::move(stream_id);
  c.optimizer_run_id = std::move(optimizer_run_id);
  c.trace_id = std::move(trace_id);
  // Details of another type, such as an array or null, are dropped without an error and the input
  // keeps its empty object.
  if (details && details->is_object()) input.details = std::move(*details);
  return input;
}

// Built once on the first call; initialisation of a local static is thread-safe, and later calls
// share the same reader. The order of the rows is also the order of the array form, so inserting a
// row in the middle shifts the position of each member after it. A defaulted member may be left
// out.
const json::RecordSpec<DiagnosticReportRequest>& report_request_spec() {
  using R = DiagnosticReportRequest;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("DiagnosticReportRequest")
                                              .field("severity", &R::severity)
                                              .field("component", &R::component)
                                              .field("event", &R::event)
                                              .field("code", &R::code)
                                              .field("message", &R::message)
                                              .defaulted("retryable", &R::retryable)
                                              .defaulted("sessionId", &R::session_id)
                                              .defaulted("turnId", &R::turn_id)
                                              .defaulted("toolCallId", &R::tool_call_id)
                                              .defaulted("commandId", &R::command_id)
                                              .defaulted("visualId", &R::visual_id)
                                              .defaulted("visualRevision", &R::visual_revision)
                                              .defaulted("containerId", &R::container_id)
                                              .defaulted("rolloutId", &R::rollout_id)
                                              .defaulted("streamId", &R::stream_id)
                                              .defaulted("optimizerRunId", &R::optimizer_run_id)
                                              .defaulted("traceId", &R::trace_id)
                                              .defaulted("details", &R::details);
  return spec;
}

// Found by the JSON library through argument-dependent lookup. The request is overwritten as a
// whole, so earlier values do not survive.
void from_json(const nlohmann::json& value, DiagnosticReportRequest& request) {
  request = report_request_spec().read(value);
}

}  // namespace orvex::diagnostics

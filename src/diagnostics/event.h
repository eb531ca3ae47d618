// The one envelope in which every area of the application, and the page, reports a failure or a
// notable condition. A reporter builds a DiagnosticInput (unchecked) and hands it to the
// diagnostics service, which checks, redacts and normalises it with `validate` into a
// DiagnosticEvent ("orvex.diagnostic-event.v1"): the value that is queued, journaled as the
// payload of a "diagnostic.event" journal row and sent to the log index.
//
// Also here: the fixed component list, the scopes that group components, the page's report
// request and truncate_chars. Everything is a plain value or a pure function (validate reads
// the clock and the random source for missing timestamps and ids); all are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvex::json {
template <class T>
class RecordSpec;
}

namespace orvex::diagnostics {

/// The four severities, lowest first.
enum class Severity { debug, info, warn, error };

/// The wire name of a severity: "debug", "info", "warn" or "error".
std::string_view severity_text(Severity severity);

/// The lenient reading of a severity: the wire names, "warning" for warn, "fatal" and
/// "critical" for error. Compared exactly as passed (no trimming, no case folding); nullopt for
/// anything else.
std::optional<Severity> parse_severity(std::string_view text);

/// The ids that tie a diagnostic to what it concerns. Every member is optional; the eleven
/// text members are the identity keys, addressed by their snake_case names with get/set.
struct Correlation {
  std::optional<std::string> instance_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> command_id;
  std::optional<std::string> visual_id;
  std::optional<std::int64_t> visual_revision;
  std::optional<std::string> container_id;
  std::optional<std::string> rollout_id;
  std::optional<std::string> stream_id;
  std::optional<std::string> optimizer_run_id;
  std::optional<std::string> trace_id;

  /// The identity keys in their fixed order (visual_revision is not one of them).
  static constexpr std::string_view kIdentityKeys[] = {
      "instance_id",  "session_id", "turn_id",   "tool_call_id",     "command_id", "visual_id",
      "container_id", "rollout_id", "stream_id", "optimizer_run_id", "trace_id"};

  /// The member named by an identity key; nullopt for an unset member or any other key.
  std::optional<std::string> get(std::string_view key) const;
  /// Replaces (or, with nullopt, unsets) the member named by an identity key; any other key
  /// changes nothing.
  void set(std::string_view key, std::optional<std::string> value);
  /// The set identity members, by key in ascending byte order.
  std::map<std::string, std::string> present() const;

  bool operator==(const Correlation&) const = default;
};

/// A diagnostic as its reporter builds it, before any check. `severity` is text because the
/// page may send any spelling; validation parses it.
struct DiagnosticInput {
  Correlation correlation;
  std::string severity;
  std::string component;
  std::string event;
  std::string code;
  std::string message;
  std::optional<std::string> event_id;
  std::optional<std::string> timestamp;
  nlohmann::json details = nlohmann::json::object();
  bool retryable = false;

  /// An input with these values, no correlation, empty details, no event id or timestamp and
  /// retryable false; the caller sets the rest afterwards.
  static DiagnosticInput make(Severity severity, std::string component, std::string event, std::string code,
                              std::string message);

  bool operator==(const DiagnosticInput&) const = default;
};

inline constexpr std::string_view kEventSchema = "orvex.diagnostic-event.v1";

/// Limits of validation, in characters (Unicode scalar values) and bytes.
inline constexpr std::size_t kMaxCorrelationChars = 200;
inline constexpr std::size_t kMaxMessageChars = 2000;
inline constexpr std::size_t kMaxIdentifierBytes = 96;
inline constexpr std::size_t kMaxEventIdBytes = 200;

/// A validated, redacted and normalised diagnostic. Made only by validate or read back by
/// from_payload; it does not change afterwards.
struct DiagnosticEvent {
  std::string event_id;
  std::string timestamp;  ///< RFC 3339 UTC with "+00:00"
  Severity severity = Severity::info;
  std::string component;
  std::string event;
  std::string code;
  std::string message;
  bool retryable = false;
  Correlation correlation;
  nlohmann::json details = nlohmann::json::object();

  /// The event's JSON object, keys in ascending byte order: "schema", the fields above, each
  /// set correlation member under its snake_case key, and "details" (always, {} when empty).
  nlohmann::json to_payload() const;
  /// Reads an event back from a payload; nullopt when the value is not one (see event.cpp).
  static std::optional<DiagnosticEvent> from_payload(const nlohmann::json& payload);
  /// The object the log index receives for this event stored at `journal_sequence`: "_msg",
  /// "_time", the envelope fields, the sequence and visual revision as decimal text, the set
  /// identity keys and, when not empty, the details as compact JSON text.
  nlohmann::json to_index_line(std::int64_t journal_sequence) const;

  bool operator==(const DiagnosticEvent&) const = default;
};

/// Checks, redacts and normalises `input`. Throws Error with one of these messages, the first
/// check that fails deciding: "unknown diagnostic severity `{severity as given}`", "unknown
/// diagnostic component `{component}`", "diagnostic event `{event}` must be a dotted lowercase
/// identifier", "diagnostic code `{code}` must be a snake_case identifier". Everything else is
/// repaired, never refused: a missing or unusable event id or timestamp is replaced, long
/// correlation ids and messages are cut, details are redacted and bounded.
DiagnosticEvent validate(DiagnosticInput input);

/// 1 to 96 bytes of a-z, 0-9, ".", "-" and "_", neither first nor last byte a ".".
bool is_event_identifier(std::string_view text);
/// 1 to 96 bytes of a-z, 0-9 and "_".
bool is_code_identifier(std::string_view text);

/// `text` when it has at most `max_chars` characters; else its first max_chars - 1 characters
/// followed by "…" (just "…" when max_chars is 0). Never splits a character.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

/// Whether `text` is exactly one of the eighteen components.
bool is_known_component(std::string_view text);
/// The components a scope covers, in the scope's order; nullopt for an unknown scope.
std::optional<std::span<const std::string_view>> scope_components(std::string_view scope);

/// One diagnostic reported by the page: the envelope of every other reporter with camelCase
/// keys, read from an object or from an array of its eighteen members in declared order.
struct DiagnosticReportRequest {
  std::string severity;
  std::string component;
  std::string event;
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> command_id;
  std::optional<std::string> visual_id;
  std::optional<std::int64_t> visual_revision;
  std::optional<std::string> container_id;
  std::optional<std::string> rollout_id;
  std::optional<std::string> stream_id;
  std::optional<std::string> optimizer_run_id;
  std::optional<std::string> trace_id;
  std::optional<nlohmann::json> details;

  /// The input it stands for, unchecked: details only when they are an object; no instance id,
  /// event id or timestamp (the service and validation supply them).
  DiagnosticInput to_input() &&;
};

/// The reader of the request, with the record reader's messages ("missing field `severity`", ...).
const json::RecordSpec<DiagnosticReportRequest>& report_request_spec();
void from_json(const nlohmann::json& value, DiagnosticReportRequest& request);

}  // namespace orvex::diagnostics

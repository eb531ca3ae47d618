// The seam through which a service reports a diagnostic without depending on the diagnostics
// service itself. A reporter builds a DiagnosticInput (unchecked: the diagnostics service
// validates, redacts and correlates it) and hands it to a DiagnosticsSink; the sink never fails
// its caller and never blocks it for long.
//
// The records here are plain values; a sink implementation says for itself whether it may be
// used from several threads (the diagnostics service's may).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvex {

/// The four severities, lowest first.
enum class Severity { debug, info, warn, error };

/// The wire name of a severity: "debug", "info", "warn" or "error".
inline std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::debug: return "debug";
    case Severity::info: return "info";
    case Severity::warn: return "warn";
    case Severity::error: return "error";
  }
  return "error";
}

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
  std::optional<std::string> get(std::string_view key) const {
    const std::optional<std::string>* member = slot(*this, key);
    return member ? *member : std::nullopt;
  }
  /// Replaces (or, with nullopt, unsets) the member named by an identity key; any other key
  /// changes nothing.
  void set(std::string_view key, std::optional<std::string> value) {
    if (std::optional<std::string>* member = slot(*this, key)) *member = std::move(value);
  }
  /// The set identity members, by key in ascending byte order.
  std::map<std::string, std::string> present() const {
    std::map<std::string, std::string> out;
    for (std::string_view key : kIdentityKeys) {
      if (auto value = get(key)) out.emplace(std::string(key), std::move(*value));
    }
    return out;
  }

  bool operator==(const Correlation&) const = default;

 private:
  // The member named by an identity key, const or not as `self` is; nullptr for other keys.
  template <class Self>
  static auto slot(Self& self, std::string_view key) -> decltype(&self.instance_id) {
    if (key == "instance_id") return &self.instance_id;
    if (key == "session_id") return &self.session_id;
    if (key == "turn_id") return &self.turn_id;
    if (key == "tool_call_id") return &self.tool_call_id;
    if (key == "command_id") return &self.command_id;
    if (key == "visual_id") return &self.visual_id;
    if (key == "container_id") return &self.container_id;
    if (key == "rollout_id") return &self.rollout_id;
    if (key == "stream_id") return &self.stream_id;
    if (key == "optimizer_run_id") return &self.optimizer_run_id;
    if (key == "trace_id") return &self.trace_id;
    return nullptr;
  }
};

/// A diagnostic as its reporter builds it, before any check. `severity` is kept as text because
/// the page may send any spelling; the diagnostics service parses it.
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
                              std::string message) {
    DiagnosticInput input;
    input.severity = std::string(severity_name(severity));
    input.component = std::move(component);
    input.event = std::move(event);
    input.code = std::move(code);
    input.message = std::move(message);
    return input;
  }

  bool operator==(const DiagnosticInput&) const = default;
};

/// Where reporters send diagnostics. The real sink is the diagnostics service, which fills a
/// missing instance id, validates the input and queues it without waiting; an input it refuses
/// is counted and dropped. emit never throws.
class DiagnosticsSink {
 public:
  virtual ~DiagnosticsSink() = default;
  virtual void emit(DiagnosticInput input) noexcept = 0;
};

/// A sink that drops everything, for tools that run without a diagnostics service.
class NullDiagnosticsSink final : public DiagnosticsSink {
 public:
  void emit(DiagnosticInput) noexcept override {}
};

}  // namespace orvex

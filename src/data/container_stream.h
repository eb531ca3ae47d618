// The host's side of a live-evaluation rollout's stream handshake. A container first prepares a
// rollout and answers with a stream descriptor declaring where its events can be read (a
// server-sent-events URL and a poll URL); the rollout may start only once that declared stream
// reports "stream.subscribed" with ready true. This holds the reading and resolving of the
// declared URLs (never guessed, and only on the container's own origin or on loopback), the
// refusals that guard authoritative runs (no "auto" transport, no defaulted seed, no policy
// chosen by the host), the telemetry sent with a rollout, and the polling handshake with its
// diagnostics under the component "container-stream".
//
// Nothing here touches the database. Everything but wait_for_stream_subscribed is a pure
// function; that one blocks its caller, one poll request at a time, holding no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "diagnostics/service.h"

namespace orvex::http {
class Client;
}

namespace orvex::data {

/// The component every handshake diagnostic is reported under.
inline constexpr std::string_view kContainerStreamComponent = "container-stream";

/// How often the declared poll URL is asked while waiting for the subscription.
inline constexpr std::chrono::milliseconds kStreamPollInterval{50};
/// The handshake timeout of every rollout route.
inline constexpr std::chrono::seconds kStreamSubscribeTimeout{2};
/// The largest poll reply read.
inline constexpr std::uint64_t kPollReplyLimit = 4ull << 20;

/// The diagnostics emitter of one handshake: the ids it concerns and where to send them.
struct StreamDiagnostics {
  diagnostics::Correlation correlation;
  std::shared_ptr<diagnostics::DiagnosticsService> sink;  ///< null: every emission is dropped

  /// Sends one diagnostic of the component "container-stream"; the details are kept only when
  /// they are a JSON object.
  void emit(diagnostics::Severity severity, std::string event, std::string code, std::string message,
            bool retryable, const nlohmann::json& details) const;

  /// info "stream.subscribed" / "stream_subscribed", details {"waited_ms"}.
  void subscribed(std::chrono::nanoseconds waited) const;
  /// error "stream.poll.unavailable" / "stream_interrupted", retryable, details {"status"}.
  void poll_unavailable(std::uint16_t status) const;
  /// error "stream.subscribe.timeout" / "stream_subscribe_timeout", retryable, details
  /// {"timeout_ms"}.
  void subscribe_timeout(std::chrono::nanoseconds timeout) const;

  /// The emitter for one rollout: the rollout id set, and the stream id too when none is set.
  static StreamDiagnostics with_rollout(StreamDiagnostics emitter, std::string rollout_id);
};

/// The non-empty text at "/transports/sse/url" of a descriptor; else throws "stream descriptor
/// omitted transports.sse.url; refusing to guess /events".
std::string declared_sse_url(const nlohmann::json& descriptor);
/// The same for "/transports/poll/url".
std::string declared_poll_url(const nlohmann::json& descriptor);

/// Resolves a declared URL against the container's base URL as a browser resolves a link. The
/// result must be http or https on the base URL's own origin or on a loopback host. Throws
/// "invalid container base URL" (a base that is not an absolute http(s) URL) or "invalid
/// declared poll URL" (also for an SSE URL), each over the reason.
std::string resolve_declared_url(std::string_view base_url, std::string_view declared_url);

/// The refusal of a telemetry whose "transport" is "auto" in any ASCII case, or nullopt.
std::optional<Error> refuse_auto_transport(const nlohmann::json& telemetry);

/// A start request's task instance: its "task_instance_id" trimmed when not blank, else "seed:"
/// and its signed 64-bit integer "seed"; else throws "start requires task_instance_id or seed;
/// the host does not default seed 0".
std::string require_task_instance(const nlohmann::json& request);

/// A start request's policy reference ("policy_ref", else "policyRef") as given, once it has a
/// harness and (unless the harness is "isolated_policy_process") a config; throws the refusal.
nlohmann::json require_caller_policy_ref(const nlohmann::json& request);

/// The "stream" member of a prepare answer when present and not null.
std::optional<nlohmann::json> declared_stream_descriptor(const nlohmann::json& answer);

/// An event whose "kind" is exactly "stream.subscribed" and whose "ready", or whose payload's
/// "ready", is true.
bool is_stream_subscribed_ready(const nlohmann::json& event);
/// Whether a poll reply's events (the reply itself when an array, else its first array among
/// "events", "items", "envelopes") hold a ready subscription.
bool poll_has_stream_subscribed(const nlohmann::json& reply);

/// {"enabled": true, "transport": "poll", "detail": "standard", "frame": {"enabled": false}}.
nlohmann::json authoritative_poll_telemetry();

/// The telemetry sent with a rollout: the given object with the missing defaults filled in
/// (enabled true, transport "sse", retention "run", detail "standard", frame {"enabled": true,
/// "format": "png", "every_n_steps": 1}). Throws "telemetry must be an object" or the "auto"
/// refusal.
nlohmann::json normalized_rollout_telemetry(const std::optional<nlohmann::json>& telemetry);

/// Polls `poll_url` (with after=0) every `interval` until a reply holds a ready subscription,
/// and returns that reply. Throws "poll declared transports.poll.url" over the failure of a
/// request or a non-2xx status, "refusing start: declared poll returned 503" (after the
/// "stream.poll.unavailable" diagnostic), the client's decoding error for a reply that is not
/// JSON, and after `timeout` (following the "stream.subscribe.timeout" diagnostic) "C1-08:
/// refusing POST /rollouts; poll did not contain stream.subscribed with ready:true". Waits and
/// the deadline run on `clock`; no request outlives the deadline.
nlohmann::json wait_for_stream_subscribed(std::chrono::nanoseconds timeout, const http::Client& client,
                                          const std::string& poll_url, const StreamDiagnostics& emitter,
                                          const Clock& clock = SystemClock::instance(),
                                          std::chrono::nanoseconds interval = kStreamPollInterval);

}  // namespace orvex::data

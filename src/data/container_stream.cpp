/*
 * Checks what a rollout start declares about its telemetry stream and waits until that stream
 * reports itself ready. Helpers pull the transport URLs, task instance, policy and telemetry out
 * of JSON and throw where a needed value is absent, rather than filling in a guess. A declared URL
 * is resolved against the container's base URL and restricted by origin, and the wait loop then
 * polls the URL it is given until a ready event or the deadline. Outcomes of the wait are reported
 * through an optional diagnostics sink, with correlation ids attached.
 */
#include "data/container_stream.h"

#include <algorithm>
#include <limits>

#include "core/http_client.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/url.h"

namespace orvex::data {

namespace {

// A member under its snake_case name, else under its camelCase name (only when the first is absent).
const nlohmann::json* either_member(const nlohmann::json& value, std::string_view first, std::string_view second) {
  const nlohmann::json* found = json::member(value, first);
  return found ? found : json::member(value, second);
}

// Rounds down, so 1.9 ms is reported as 1.
std::int64_t whole_millis(std::chrono::nanoseconds duration) {
  return std::chrono::floor<std::chrono::milliseconds>(duration).count();
}

std::string declared_url(const nlohmann::json& descriptor, std::string_view pointer, std::string_view name) {
  const nlohmann::json* url = json::lookup(descriptor, pointer);
  if (url && url->is_string() && !url->get_ref<const std::string&>().empty()) return url->get<std::string>();
  throw Error("stream descriptor omitted transports." + std::string(name) + ".url; refusing to guess /events");
}

// The empty text for a member that is not a string.
std::string trimmed_text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = json::member(object, key);
  if (!value || !value->is_string()) return "";
  return std::string(trim(value->get_ref<const std::string&>()));
}

// Accepts a bare array or an object holding one under any of three names, tried in this order. A
// name whose value is not an array is passed over, but an empty array is taken and ends the
// search.
const nlohmann::json* events_of(const nlohmann::json& reply) {
  if (reply.is_array()) return &reply;
  for (std::string_view key : {"events", "items", "envelopes"}) {
    const nlohmann::json* list = json::member(reply, key);
    if (list && list->is_array()) return list;
  }
  return nullptr;
}

bool is_true(const nlohmann::json* value) { return value && value->is_boolean() && value->get<bool>(); }

// Emits the diagnostic before throwing. Both ways of reaching the deadline, between requests and
// during one, end here and so report alike.
[[noreturn]] void subscribe_timed_out(const StreamDiagnostics& emitter, std::chrono::nanoseconds timeout) {
  emitter.subscribe_timeout(timeout);
  throw Error("C1-08: refusing POST /rollouts; poll did not contain stream.subscribed with ready:true");
}

}  // namespace

void StreamDiagnostics::emit(diagnostics::Severity severity, std::string event, std::string code,
                             std::string message, bool retryable, const nlohmann::json& details) const {
  // Without a sink, diagnostics are dropped silently and the calling logic goes on unchanged.
  if (!sink) return;
  diagnostics::DiagnosticInput input = diagnostics::DiagnosticInput::make(
      severity, std::string(kContainerStreamComponent), std::move(event), std::move(code), std::move(message));
  input.retryable = retryable;
  input.correlation = correlation;
  // Details that are not a JSON object are left out, and the event is still sent.
  if (details.is_object()) input.details = details;
  sink->emit(std::move(input));
}

void StreamDiagnostics::subscribed(std::chrono::nanoseconds waited) const {
  emit(diagnostics::Severity::info, "stream.subscribed", "stream_subscribed", "declared stream reached subscribed",
       false, {{"waited_ms", whole_millis(waited)}});
}

void StreamDiagnostics::poll_unavailable(std::uint16_t status) const {
  emit(diagnostics::Severity::error, "stream.poll.unavailable", "stream_interrupted",
       "declared poll authority returned " + std::to_string(status), true, {{"status", status}});
}

void StreamDiagnostics::subscribe_timeout(std::chrono::nanoseconds timeout) const {
  std::int64_t ms = whole_millis(timeout);
  emit(diagnostics::Severity::error, "stream.subscribe.timeout", "stream_subscribe_timeout",
       "declared stream never reached subscribed within " + std::to_string(ms) + "ms", true, {{"timeout_ms", ms}});
}

StreamDiagnostics StreamDiagnostics::with_rollout(StreamDiagnostics emitter, std::string rollout_id) {
  // The stream id falls back to the rollout id, and one already set is kept. This copy must come
  // before the next line, which moves the rollout id away.
  if (!emitter.correlation.stream_id) emitter.correlation.stream_id = rollout_id;
  emitter.correlation.rollout_id = std::move(rollout_id);
  return emitter;
}

std::string declared_sse_url(const nlohmann::json& descriptor) {
  return declared_url(descriptor, "/transports/sse/url", "sse");
}

std::string declared_poll_url(const nlohmann::json& descriptor) {
  return declared_url(descriptor, "/transports/poll/url", "poll");
}

std::string resolve_declared_url(std::string_view base_url, std::string_view declared) {
  // An optional keeps the parsed URL alive beyond its try block, so that parse failures alone get
  // this wrapping message.
  std::optional<Url> base;
  try {
    base = Url::parse(base_url);
  } catch (const Error& e) {
    throw Error("invalid container base URL").caused_by(e);
  }
  if (!base->is_http()) {
    throw Error("invalid container base URL").caused_by(Error("scheme " + base->scheme() + " is not http or https"));
  }
  std::optional<Url> resolved;
  try {
    resolved = base->join(declared);
  } catch (const Error& e) {
    throw Error("invalid declared poll URL").caused_by(e);
  }
  // The stream belongs to the container: a declared URL may not send the host elsewhere.
  if (!resolved->is_http() || !(resolved->same_origin(*base) || resolved->is_loopback_host())) {
    throw Error("invalid declared poll URL")
        .caused_by(
            Error("declared URL " + resolved->redacted() + " is neither on the container's origin nor on loopback"));
  }
  return resolved->str();
}

std::optional<Error> refuse_auto_transport(const nlohmann::json& telemetry) {
  const nlohmann::json* transport = json::member(telemetry, "transport");
  // Case is ignored, so "AUTO" is refused too. An absent or non-text transport passes this check.
  if (transport && transport->is_string() &&
      equals_ignore_ascii_case(transport->get_ref<const std::string&>(), "auto")) {
    return Error("telemetry.transport=auto is forbidden on visual/authoritative eval runs");
  }
  return std::nullopt;
}

std::string require_task_instance(const nlohmann::json& request) {
  // A non-blank task_instance_id wins over a seed and is returned trimmed.
  std::string instance = trimmed_text(request, "task_instance_id");
  if (!instance.empty()) return instance;
  const nlohmann::json* seed = json::member(request, "seed");
  // Seeds of 7 and -3 give "seed:7" and "seed:-3". Parsed non-negative integers are unsigned, so
  // they are checked against the signed 64-bit maximum; 9223372036854775808 is one too large and
  // falls through to the error, as does a fraction such as 1.5.
  if (seed && seed->is_number_integer()) {
    if (!seed->is_number_unsigned()) return "seed:" + std::to_string(seed->get<std::int64_t>());
    std::uint64_t value = seed->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return "seed:" + std::to_string(value);
    }
  }
  throw Error("start requires task_instance_id or seed; the host does not default seed 0");
}

nlohmann::json require_caller_policy_ref(const nlohmann::json& request) {
  // A policy_ref that is present but null is still found, so it fails as a non-object and
  // policyRef is not tried.
  const nlohmann::json* ref = either_member(request, "policy_ref", "policyRef");
  if (!ref) throw Error("policy_ref { harness, config } is required; the host does not pick a recipe");
  if (!ref->is_object()) throw Error("policy_ref must be an object");
  std::string harness = trimmed_text(*ref, "harness");
  if (harness.empty()) throw Error("policy_ref.harness is required; the host does not pick a recipe");
  // One harness may omit its config; for the others a blank or non-text config is refused.
  // Trimming serves these checks alone, and the reference is returned as the caller wrote it.
  if (trimmed_text(*ref, "config").empty() && harness != "isolated_policy_process") {
    throw Error("policy_ref.config is required; the host does not default luna_med");
  }
  return *ref;
}

std::optional<nlohmann::json> declared_stream_descriptor(const nlohmann::json& answer) {
  const nlohmann::json* stream = json::member(answer, "stream");
  // A missing stream and a null one both mean that no stream was declared. The descriptor's
  // contents are not checked here.
  if (!stream || stream->is_null()) return std::nullopt;
  return *stream;
}

bool is_stream_subscribed_ready(const nlohmann::json& event) {
  const nlohmann::json* kind = json::member(event, "kind");
  if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "stream.subscribed") return false;
  // The flag may sit on the event itself or in its payload, and either is enough. It must be the
  // boolean true; a 1 or a text does not count.
  if (is_true(json::member(event, "ready"))) return true;
  const nlohmann::json* payload = json::member(event, "payload");
  return payload && is_true(json::member(*payload, "ready"));
}

bool poll_has_stream_subscribed(const nlohmann::json& reply) {
  const nlohmann::json* events = events_of(reply);
  // A reply with no recognizable event list is treated as not ready, so the caller polls again
  // rather than failing.
  return events && std::any_of(events->begin(), events->end(), is_stream_subscribed_ready);
}

nlohmann::json authoritative_poll_telemetry() {
  return {{"enabled", true}, {"transport", "poll"}, {"detail", "standard"}, {"frame", {{"enabled", false}}}};
}

nlohmann::json normalized_rollout_telemetry(const std::optional<nlohmann::json>& telemetry) {
  if (telemetry && !telemetry->is_object()) throw Error("telemetry must be an object");
  nlohmann::json out = telemetry ? *telemetry : nlohmann::json::object();
  const std::pair<std::string_view, nlohmann::json> defaults[] = {
      {"enabled", true},
      {"transport", "sse"},
      {"retention", "run"},
      {"detail", "standard"},
      {"frame", {{"enabled", true}, {"format", "png"}, {"every_n_steps", 1}}}};
  // Defaults fill missing top-level keys and do not merge deeper. A caller's frame of {"enabled":
  // false} stays exactly that, without a format or step interval, and a key set to null also
  // stays.
  for (const auto& [key, value] : defaults) {
    if (!out.contains(key)) out[std::string(key)] = value;
  }
  if (std::optional<Error> refusal = refuse_auto_transport(out)) throw *refusal;
  return out;
}

nlohmann::json wait_for_stream_subscribed(std::chrono::nanoseconds timeout, const http::Client& client,
                                          const std::string& poll_url, const StreamDiagnostics& emitter,
                                          const Clock& clock, std::chrono::nanoseconds interval) {
  // Deadlines use the steady clock, so a change of wall time neither shortens nor extends the
  // wait.
  const Clock::SteadyTime start = clock.steady_now();
  const Clock::SteadyTime deadline = start + timeout;
  for (;;) {
    Clock::SteadyTime now = clock.steady_now();
    // Checked before each request, so a zero or negative timeout fails without contacting the
    // server.
    if (now >= deadline) subscribe_timed_out(emitter, timeout);

    // No request may outlive the deadline: one that would is cut short at it.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    bool cut_at_deadline = remaining < client.options().timeout;
    http::Request request = http::Request::get(poll_url);
    // Each round sends the same after=0 instead of advancing a cursor. Redirects are off because
    // following one could leave the URL that was checked by resolve_declared_url(), and the size
    // limit bounds a reply held in memory.
    request.query("after", "0").no_redirects().max_body_bytes(kPollReplyLimit);
    if (cut_at_deadline) request.timeout(std::max(remaining, std::chrono::milliseconds(1)));

    http::Response reply;
    try {
      reply = client.send(request);
    } catch (const Error& e) {
      const http::TransportError* transport = e.find<http::TransportError>();
      // A timeout counts as the subscription deadline just when the request was shortened to fit
      // it. A timeout under the client's own limit, like other transport errors, ends the wait at
      // once as a failed poll.
      if (cut_at_deadline && transport && transport->kind == http::TransportError::Kind::timeout) {
        subscribe_timed_out(emitter, timeout);
      }
      throw Error("poll declared transports.poll.url").caused_by(e);
    }
    // Handled before the general status check so that 503 gets its own diagnostic and message.
    // Neither it nor another failing status is retried in this loop.
    if (reply.status == 503) {
      emitter.poll_unavailable(503);
      throw Error("refusing start: declared poll returned 503");
    }
    try {
      reply.require_success();
    } catch (const Error& e) {
      throw Error("poll declared transports.poll.url").caused_by(e);
    }
    nlohmann::json body = reply.json();
    if (poll_has_stream_subscribed(body)) {
      emitter.subscribed(clock.steady_now() - start);
      return body;
    }
    // The sleep is clipped to the deadline. With a 10 s timeout, a 4 s interval and instant
    // replies, polls happen at 0, 4 and 8 s, and the wake-up at 10 s finds the deadline reached.
    clock.wait_until(std::min(clock.steady_now() + interval, deadline));
  }
}

}  // namespace orvex::data

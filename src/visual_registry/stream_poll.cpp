// Replaying a visual's live stream: one page of rows from a poll URL that the visual declares.
#include <algorithm>
#include <chrono>

#include "core/error.h"
#include "core/http_client.h"
#include "diagnostics/service.h"
#include "visual_registry/visual_registry.h"
#include "visuals/bindings.h"

namespace orvex::visual_registry {

using nlohmann::json;

namespace {

// Every diagnostic of this file goes out under this component name, through the one diagnose
// lambda in poll_stream.
constexpr std::string_view kComponent = "container-stream";

// What the failure diagnostic needs to know of a failed poll. The status stays empty unless a
// reply with a status outside 2xx arrived, and the message is filled in by the catch block.
struct Failure {
  std::string message;
  std::optional<int> status;
  bool retryable = true;
};

// The rows of a reply: its "events" member when it has one, else "/page/events"; nothing when
// that member is not an array.
const json* rows_of(const json& reply) {
  if (!reply.is_object()) return nullptr;
  // A top-level "events" member decides alone: {"events": null, "page": {"events": []}} gives no
  // rows, because a wrong type there does not fall through to the page.
  if (const auto events = reply.find("events"); events != reply.end()) {
    return events->is_array() ? &*events : nullptr;
  }
  const auto page = reply.find("page");
  if (page == reply.end() || !page->is_object()) return nullptr;
  const auto events = page->find("events");
  return events != page->end() && events->is_array() ? &*events : nullptr;
}

// Reads one member of the reply's "cursor" object by value. A reply of another shape gives JSON
// null rather than an error, so an odd cursor cannot fail a poll that succeeded.
json cursor_member(const json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  const auto cursor = reply.find("cursor");
  if (cursor == reply.end() || !cursor->is_object()) return nullptr;
  const auto value = cursor->find(key);
  return value == cursor->end() ? json(nullptr) : *value;
}

}  // namespace

// The reply is returned just as it was parsed; its rows and cursor are read only for the
// diagnostic. The visual is looked up first, so an unknown id throws before any diagnostic is
// made.
json VisualRegistry::poll_stream(const VisualStreamPollRequest& request) const {
  const visuals::VisualRecord visual = get(request.visual_id);

  const auto diagnose = [&](diagnostics::Severity severity, std::string event, std::string code,
                            std::string message, bool retryable, json details) {
    diagnostics::DiagnosticsService* service = diagnostics();
    if (service == nullptr) return;
    try {
      auto input = diagnostics::DiagnosticInput::make(severity, std::string(kComponent), std::move(event),
                                                      std::move(code), std::move(message));
      input.retryable = retryable;
      input.correlation.session_id = visual.session_id;
      input.correlation.visual_id = visual.id;
      input.correlation.visual_revision = visual.current_revision;
      input.correlation.rollout_id = visual.run_id;
      input.correlation.trace_id = visual.trace_id;
      input.details = std::move(details);
      service->emit(std::move(input));
    } catch (...) {
      // A diagnostic reports on the poll; it never changes its outcome.
    }
  };

  // The URL must equal a declared one exactly, and this is settled before any request is sent, so
  // a caller cannot make the registry fetch an arbitrary address.
  const std::vector<std::string> declared = visuals::declared_poll_urls(visual.bindings);
  if (std::find(declared.begin(), declared.end(), request.poll_url) == declared.end()) {
    diagnose(diagnostics::Severity::error, "stream.poll.failed", "visual_binding_unresolved",
             "visual stream poll URL is not declared on this visual", false,
             {{"declared_stream_count", declared.size()}});
    throw Error("visual stream poll URL is not declared on this visual; the visual declares " +
                std::to_string(declared.size()) + " live stream(s)");
  }

  // The clamped value is the one sent and reported, so a diagnostic can show a smaller or larger
  // limit than the caller asked for.
  const std::uint16_t limit = clamp_poll_limit(request.limit);
  // A steady clock keeps the duration right when the system time is changed during the poll.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };

  json reply;
  std::optional<Failure> failure;
  std::exception_ptr error;
  try {
    // A client of its own per poll: nothing is shared between polls, and no connection outlives
    // this one. Redirects are not followed: the poll reads only the address the visual declares.
    http::ClientOptions options;
    options.timeout = kPollTimeLimit;
    options.max_redirects = 0;
    options.max_body_bytes = kMaxPollReplyBytes;
    const http::Client client(options);
    // This local hides VisualRegistry::get until the end of the try block.
    http::Request get = http::Request::get(request.poll_url);
    get.query("after", std::to_string(request.after)).query("limit", std::to_string(limit));
    const http::Response response = client.send(get);
    if (response.ok()) {
      reply = response.json();
    } else {
      // Any status outside 2xx fails the poll (a redirect included); only 5xx is worth a retry.
      failure = Failure{"", response.status, response.status >= 500};
      response.require_success();
    }
  } catch (const Error& e) {
    // No failure is recorded yet when the Error came from sending or from reading the JSON of a
    // 2xx reply: those count as retryable and carry no status.
    if (!failure) failure = Failure{"", std::nullopt, true};
    failure->message = e.message();
    // Kept so that the caller gets the original exception, with its own type, after the diagnostic
    // has been emitted.
    error = std::current_exception();
  }
  if (failure) {
    diagnose(diagnostics::Severity::error, "stream.poll.failed", "stream_interrupted", failure->message,
             failure->retryable,
             {{"status", failure->status ? json(*failure->status) : json(nullptr)},
              {"after", request.after},
              {"duration_ms", elapsed_ms()}});
    std::rethrow_exception(error);
  }

  const json* rows = rows_of(reply);
  // The message text says 0 rows both for an empty page and for a reply without a row array; the
  // "row_count" detail tells them apart, with 0 for the first and null for the second.
  const std::size_t row_count = rows != nullptr ? rows->size() : 0;
  const json closed_member = cursor_member(reply, "closed");
  // Only a JSON true closes the stream: a missing member, null or the text "true" counts as open.
  const bool closed = closed_member.is_boolean() && closed_member.get<bool>();
  diagnose(diagnostics::Severity::debug, closed ? "stream.poll.closed" : "stream.poll.page", "stream_poll_observed",
           "polled " + std::to_string(row_count) + " row(s) after sequence " + std::to_string(request.after), false,
           {{"after", request.after},
            {"limit", limit},
            {"row_count", rows != nullptr ? json(row_count) : json(nullptr)},
            {"next", cursor_member(reply, "next")},
            {"high_water", cursor_member(reply, "high_water")},
            {"closed", closed},
            {"duration_ms", elapsed_ms()}});
  return reply;
}

}  // namespace orvex::visual_registry

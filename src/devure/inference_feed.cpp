/*
 * Reads the local server's telemetry, either once through snapshot or continuously through a pool
 * task that runs between start and stop. Both ways end in record, which stores the latest value
 * and broadcasts it; only the stream also emits an event to the page. run loops over read_stream
 * and chooses the pause before the next connection. stream_mutex_ guards the task handle,
 * latest_mutex_ the stored record.
 */
#include "devure/inference_feed.h"

#include <algorithm>
#include <limits>

#include "contract/app_handle.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"

namespace orvex::devure {

namespace {

constexpr std::chrono::seconds kSnapshotTimeout{2};
constexpr std::size_t kTelemetryCapacity = 64;

}  // namespace

InferenceFeed::InferenceFeed(std::shared_ptr<DevureServer> server, Options options)
    : server_(std::move(server)), options_(options) {
  // The receiver made with the channel is dropped: subscribers come later.
  sender_ = Broadcast<DevureInference>::create(kTelemetryCapacity).first;
}

DevureInference InferenceFeed::snapshot() {
  const std::string base_url = server_->base_url();
  http::Response response;
  try {
    response = server_->client().send(http::Request::get(base_url + "/v1/orvex/inference")
                                          .bearer(server_->api_key().value_or(""))
                                          .timeout(kSnapshotTimeout));
  } catch (const Error& e) {
    // A failure while reading the body means the server did answer, so it is reported as
    // unreadable rather than unreachable.
    if (failed_in_body(e)) throw Error("Devure inference telemetry returned an unreadable payload");
    throw Error("Devure inference telemetry is unreachable at " + base_url);
  }
  if (!response.ok()) throw Error("Devure inference telemetry returned " + std::to_string(response.status));
  DevureInference read;
  try {
    read = parse_inference(utf8_lossy(response.body));
  } catch (const Error&) {
    throw Error("Devure inference telemetry returned an unreadable payload");
  }
  record(read);
  return read;
}

void InferenceFeed::start(contract::AppHandle& app) {
  std::lock_guard lock(stream_mutex_);
  // A task that has finished still occupies stream_; ready() tells it apart from a running one so
  // that it can be replaced.
  if (stream_ && !stream_->ready()) return;
  stream_ = process_pool().spawn_blocking(
      [self = shared_from_this(), app = &app](std::stop_token stop) { self->run(*app, stop); });
}

void InferenceFeed::stop() {
  std::optional<Task<void>> task;
  {
    std::lock_guard lock(stream_mutex_);
    // The handle is moved out under the lock and waited for outside it, so a slow stop does not
    // block start. A second stop arriving meanwhile finds nothing and returns at once.
    task.swap(stream_);
  }
  if (!task) return;
  task->request_stop();
  task->wait();
}

void InferenceFeed::run(contract::AppHandle& app, std::stop_token stop) {
  auto delay = options_.delay;
  while (!stop.stop_requested()) {
    bool clean = false;
    try {
      clean = read_stream(app, stop);
    } catch (...) {
      // A failed connection is retried after a longer pause; nothing is shown or recorded.
    }
    // With the default options, repeated failures wait 1000, 2000, 4000, 8000 and then 10000 ms,
    // because the doubling happens before the first wait. Only a clean end brings the pause back
    // to 500 ms.
    delay = clean ? options_.delay : std::min(delay * 2, options_.max_delay);
    if (!SystemClock::instance().sleep_for(delay, stop)) return;
  }
}

bool InferenceFeed::read_stream(contract::AppHandle& app, const std::stop_token& stop) {
  // The stream has no natural length, so the total timeout and the size limit are lifted. The idle
  // timeout is what notices a silent connection, and the stop token lets stop() end a read that is
  // waiting.
  http::Request request = http::Request::get(server_->base_url() + "/v1/orvex/inference/stream")
                              .bearer(server_->api_key().value_or(""))
                              .header("accept", "text/event-stream")
                              .no_total_timeout()
                              .connect_timeout(options_.connect_timeout)
                              .idle_timeout(options_.idle_timeout)
                              .max_body_bytes(std::numeric_limits<std::uint64_t>::max())
                              .stop_token(stop);
  TelemetryFrames frames;
  bool success = false;
  http::Response head = server_->client().stream(
      request,
      [&](std::string_view chunk) {
        for (const std::string& payload : frames.feed(chunk)) {
          if (trim(payload) == "[DONE]") continue;
          DevureInference read;
          try {
            read = parse_inference(payload);
          } catch (const Error&) {
            // One bad payload is dropped and the connection goes on; throwing here would cost a
            // reconnect.
            continue;
          }
          record(read);
          nlohmann::ordered_json event;
          to_json(event, read);
          try {
            app.emit(kInferenceEvent, json::dump_compact(event));
          } catch (...) {
          }
        }
        return true;
      },
      [&](const http::Response& response) {
        success = response.ok();
        return success;  // an error status ends the connection without reading its body
      });
  if (!success) throw Error("Devure inference stream returned " + std::to_string(head.status));
  return true;
}

void InferenceFeed::record(const DevureInference& record) {
  {
    std::unique_lock lock(latest_mutex_);
    latest_ = record;
  }
  // Sent after the lock is released, so a reader of latest() does not wait for the broadcast.
  sender_.send(record);
}

std::optional<DevureInference> InferenceFeed::latest() const {
  std::shared_lock lock(latest_mutex_);
  return latest_;
}

Broadcast<DevureInference>::Receiver InferenceFeed::subscribe() const { return sender_.subscribe(); }

}  // namespace orvex::devure

// A fake of the hosted research-agent runtime on 127.0.0.1, speaking its wire: sync sessions
// (created on request as "sync-1", "sync-2", ...), the one async runtime "async-1", their event
// streams, projections and command receipts. Every request is recorded; a request without the
// expected bearer key gets 401. A test can queue replies for a path that are served before the
// fake's own behaviour (a 503, a page with a gap), append events to a stream, and pick the status
// of the next receipts.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/vantel/models.h"
#include "core/url.h"
#include "support/http_server.h"

namespace orvex::cloud::vantel::test {

using orvex::test::RecordedRequest;
using orvex::test::Reply;

inline constexpr const char* kKey = "vantel-key";
inline constexpr const char* kPrefix = "/tmq/research-vantel/";

/// One event of a stream as the runtime writes it.
inline nlohmann::json event_json(const std::string& runtime_id, std::uint64_t sequence, std::string kind = "agent.note",
                                 nlohmann::json payload = {{"text", "hello"}}, bool async = false,
                                 std::string event_id = "") {
  return {{"schema_version", kEventSchema},
          {"event_id", event_id.empty() ? runtime_id + "-ev-" + std::to_string(sequence) : event_id},
          {"runtime_kind", async ? "async" : "sync"},
          {"runtime_id", runtime_id},
          {"sequence", sequence},
          {"previous_state_generation", sequence},
          {"state_generation", sequence + 1},
          {"event_kind", std::move(kind)},
          {"command_id", ""},
          {"payload", std::move(payload)},
          {"created_at", "2025-01-01T00:00:00+00:00"}};
}

class FakeVantel {
 public:
  FakeVantel() {
    server.on("POST", path("sync-sessions"), [this](const RecordedRequest& r) { return create_sync(r); });
    server.on("POST", path("async/ensure"), [this](const RecordedRequest& r) { return ensure_async(r); });
    register_runtime("async-1", true);
  }

  std::string base_url() const { return server.base_url(); }

  /// Serves `reply` (once each, in order) for the next requests to `route` (a path below the
  /// prefix, such as "async/events"), before the fake's own behaviour.
  void queue(const std::string& route, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (Reply& reply : replies) queued_[path(route)].push_back(std::move(reply));
  }

  /// Makes the fake know a sync session of that id (so that its routes answer).
  void add_sync_session(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      runtimes_[id];
    }
    register_runtime(id, false);
  }

  /// Appends `count` events to the runtime's stream.
  void append_events(const std::string& runtime_id, int count, const std::string& kind = "agent.note") {
    std::lock_guard lock(mutex_);
    Runtime& runtime = runtimes_[runtime_id];
    for (int i = 0; i < count; ++i) {
      std::uint64_t sequence = runtime.events.size() + 1;
      runtime.events.push_back(event_json(runtime_id, sequence, kind, {{"n", sequence}}, runtime_id == "async-1"));
      runtime.generation = sequence + 1;
    }
  }

  /// The status of the receipts from now on ("applied" at first).
  void receipt_status(std::string status) {
    std::lock_guard lock(mutex_);
    receipt_status_ = std::move(status);
  }

  /// The requests received for a route below the prefix, in order.
  std::vector<RecordedRequest> requests_to(const std::string& route) const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& request : server.requests()) {
      if (request.path == path(route)) found.push_back(std::move(request));
    }
    return found;
  }

  /// The body of the last request to `route`, parsed.
  nlohmann::json last_body(const std::string& route) const {
    std::vector<RecordedRequest> found = requests_to(route);
    return found.empty() ? nlohmann::json() : nlohmann::json::parse(found.back().body);
  }

 private:
  struct Runtime {
    std::vector<nlohmann::json> events;
    std::uint64_t generation = 1;
    std::string status = "ready";
  };

  static std::string path(const std::string& route) { return kPrefix + route; }

  static Reply json_reply(int status, const nlohmann::json& body) { return Reply::json(status, body.dump()); }

  // A queued reply for the request's path, or an authentication failure, before anything else.
  std::optional<Reply> intercept(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto queued = queued_.find(request.path);
    if (queued != queued_.end() && !queued->second.empty()) {
      Reply reply = std::move(queued->second.front());
      queued->second.pop_front();
      return reply;
    }
    if (request.header("authorization") != std::string("Bearer ") + kKey) {
      return json_reply(401, {{"detail", "invalid API key"}});
    }
    return std::nullopt;
  }

  nlohmann::json projection_locked(const std::string& id, bool async) {
    Runtime& runtime = runtimes_[id];
    nlohmann::json out = {{"status", runtime.status},
                          {"state_generation", runtime.generation},
                          {"last_event_sequence", runtime.events.size()},
                          {"phase", "working"}};
    if (async) {
      out["async_runtime_id"] = id;
      out["async_assignment_id"] = id;
    } else {
      out["sync_session_id"] = id;
    }
    return out;
  }

  Reply create_sync(const RecordedRequest& request) {
    if (auto reply = intercept(request)) return *reply;
    std::string id;
    nlohmann::json projection;
    {
      std::lock_guard lock(mutex_);
      id = "sync-" + std::to_string(++created_);
      projection = projection_locked(id, false);
    }
    register_runtime(id, false);
    return json_reply(200, projection);
  }

  Reply ensure_async(const RecordedRequest& request) {
    if (auto reply = intercept(request)) return *reply;
    std::lock_guard lock(mutex_);
    return json_reply(200, projection_locked("async-1", true));
  }

  void register_runtime(const std::string& id, bool async) {
    const std::string base = async ? "async" : "sync-sessions/" + id;
    const std::string events = async ? "async/events" : "runtimes/sync/" + id + "/events";
    server.on("GET", path(base), [this, id, async](const RecordedRequest& r) {
      if (auto reply = intercept(r)) return *reply;
      std::lock_guard lock(mutex_);
      return json_reply(200, projection_locked(id, async));
    });
    server.on("GET", path(events), [this, id](const RecordedRequest& r) {
      if (auto reply = intercept(r)) return *reply;
      Url url = Url::parse("http://fake" + r.target);
      std::uint64_t after = 0;
      std::size_t limit = 500;
      for (const auto& [name, value] : url.query_pairs()) {
        if (name == "after_sequence") after = std::stoull(value);
        if (name == "limit") limit = std::stoull(value);
      }
      std::lock_guard lock(mutex_);
      nlohmann::json page = nlohmann::json::array();
      for (const nlohmann::json& event : runtimes_[id].events) {
        if (event["sequence"].get<std::uint64_t>() > after && page.size() < limit) page.push_back(event);
      }
      return json_reply(200, {{"events", page}, {"next", nullptr}});
    });
    const std::string commands = async ? "async/commands" : base + "/commands";
    server.on("POST", path(commands), [this, id, async](const RecordedRequest& r) { return command(r, id, async); });
    if (async) {
      server.on("POST", path("async/messages"), [this, id](const RecordedRequest& r) { return command(r, id, true); });
    }
  }

  // Applies a command: the generation moves on and the stream gets an event naming it.
  Reply command(const RecordedRequest& request, const std::string& id, bool async) {
    if (auto reply = intercept(request)) return *reply;
    nlohmann::json body = nlohmann::json::parse(request.body);
    std::lock_guard lock(mutex_);
    Runtime& runtime = runtimes_[id];
    std::uint64_t previous = runtime.generation;
    std::string kind = body["command_kind"].get<std::string>();
    if (receipt_status_ == "applied") {
      std::uint64_t sequence = runtime.events.size() + 1;
      nlohmann::json event = event_json(id, sequence, "command." + kind, body["payload"], async);
      event["command_id"] = body["command_id"];
      runtime.events.push_back(std::move(event));
      runtime.generation = sequence + 1;
      if (kind == "pause") runtime.status = "paused";
      if (kind == "close" || kind == "cancel") runtime.status = "closed";
    }
    return json_reply(200, {{"schema_version", kReceiptSchema},
                            {"command_id", body["command_id"]},
                            {"runtime_kind", async ? "async" : "sync"},
                            {"runtime_id", id},
                            {"status", receipt_status_},
                            {"previous_generation", previous},
                            {"state_generation", runtime.generation},
                            {"decision_code", receipt_status_ == "applied" ? "accepted" : "policy_refused"},
                            {"created_at", "2025-01-01T00:00:00+00:00"}});
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Runtime> runtimes_;
  std::string receipt_status_ = "applied";
  int created_ = 0;

 public:
  // Last, so that it stops (and no handler runs) before the state above goes.
  orvex::test::HttpServer server;
};

}  // namespace orvex::cloud::vantel::test

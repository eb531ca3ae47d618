// Fakes of the hosted optimizer services on the loopback test server: the cloud optimizer API
// (run creation answering "run_id", run reads, event pages, cancel) and the hosted exploration
// service's state batch. A test sets what a run looks like and reads what was requested from
// server(). Header-only; the registration calls are safe from the test thread at any time.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace orvex::test {

/// The cloud optimizer API under /api/v1/optimizers/runs. A POST answers {"run_id": its
/// "run_id", else "cloud-run-1"} unless create_reply() was set, and serves a queued run without
/// events under that id unless set_run() already set one.
class FakeCloudOptimizer {
 public:
  FakeCloudOptimizer() {
    server_.on("POST", "/api/v1/optimizers/runs", [this](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      if (create_reply_) return *create_reply_;
      nlohmann::json body = nlohmann::json::parse(request.body);
      std::string id = body.value("run_id", "cloud-run-1");
      nlohmann::json run = {{"run_id", id}, {"algorithm", body.value("algorithm", "gepa")}, {"status", "queued"}};
      if (known_.insert(id).second) register_run(id, run, Reply::json(200, "[]"));
      return Reply::json(200, nlohmann::json{{"run_id", id}}.dump());
    });
  }

  HttpServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }
  static constexpr const char* kApiKey = "cloud-test-key";

  /// Answers GET /api/v1/optimizers/runs/{id} with `run` and its events route with `events`.
  void set_run(const std::string& id, const nlohmann::json& run, Reply events) {
    std::lock_guard lock(mutex_);
    known_.insert(id);
    register_run(id, run, std::move(events));
  }
  /// Answers every later run creation with `reply`.
  void create_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    create_reply_ = std::move(reply);
  }

  /// The requests to `path` (without the query), in arrival order.
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (auto& r : server_.requests()) {
      if (r.path == path) found.push_back(r);
    }
    return found;
  }

 private:
  void register_run(const std::string& id, const nlohmann::json& run, Reply events) {
    const std::string path = "/api/v1/optimizers/runs/" + id;
    server_.on("GET", path, Reply::json(200, run.dump()));
    server_.on("GET", path + "/events", std::move(events));
    server_.on("POST", path + "/cancel", Reply::json(200, "{}"));
  }

  HttpServer server_;
  std::mutex mutex_;
  std::optional<Reply> create_reply_;
  std::set<std::string> known_;
};

/// The hosted exploration service's state batch: GET /v1/runs/{id}/state/batch answers the
/// batch set for that run. Point the environment at it with base_url() and kToken.
class FakeExplorationService {
 public:
  static constexpr const char* kToken = "exploration-test-token";

  HttpServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }

  void set_state_batch(const std::string& run_id, const nlohmann::json& batch) {
    server_.on("GET", "/v1/runs/" + run_id + "/state/batch", Reply::json(200, batch.dump()));
  }

 private:
  HttpServer server_;
};

}  // namespace orvex::test

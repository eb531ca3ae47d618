// Fakes of the hosted optimizer services on the loopback test server: the cloud optimizer API
// (run creation answering "run_id", run reads, event pages, cancel), the hosted exploration
// service (submission, NDJSON event pages, scripted statuses, state batches, cancel, and a run
// a test moves on at a chosen request) and the hosted fine-tuning service (submission, JSON
// event pages, scripted statuses, cancel). A test sets what a run looks like and reads what was
// requested from server(), whose fault injector makes a request fail (HttpServer::fault_next).
// Header-only; the registration calls are safe from the test thread at any time.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace orvex::test {

/// The requests of a hosted service's run after which a test can move the run on.
enum class RunRequest { events, status, state_batch };

/// The changes a test asked of a fake service's runs (its `Script`s), each made once, right after
/// the next request of its kind to its run has been answered. Guarded by the fake's mutex.
template <class Script>
class ScriptMoves {
 public:
  void add(const std::string& id, RunRequest kind, std::function<void(Script&)> move) {
    waiting_[id].push_back({kind, std::move(move)});
  }
  /// Makes the moves of run `id` that wait for a request of `kind`, which has just been answered.
  void after(const std::string& id, RunRequest kind, Script& script) {
    auto& waiting = waiting_[id];
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->first != kind) {
        ++it;
        continue;
      }
      std::function<void(Script&)> move = std::move(it->second);
      it = waiting.erase(it);
      move(script);
    }
  }

 private:
  std::map<std::string, std::vector<std::pair<RunRequest, std::function<void(Script&)>>>> waiting_;
};

/// The number a request target's query gives `name` ("...?after_seq=12&limit=5"), else `otherwise`.
inline std::uint64_t query_number(const std::string& target, const std::string& name, std::uint64_t otherwise) {
  const auto at = target.find(name + "=");
  if (at == std::string::npos) return otherwise;
  return std::stoull(target.substr(at + name.size() + 1));
}

/// The cloud optimizer API under /api/v1/optimizers/runs. A POST answers {"run_id": its
/// "run_id", else "cloud-run-1"} unless create_reply() was set, and serves a queued run without
/// events under that id unless set_run() already set one. A run can serve its events by their
/// "sequence_number" after the request's after_seq, and be lost (404 "run_not_found").
class FakeCloudOptimizer {
 public:
  FakeCloudOptimizer() {
    server_.on("POST", "/api/v1/optimizers/runs", [this](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      if (create_reply_) return *create_reply_;
      nlohmann::json body = nlohmann::json::parse(request.body);
      std::string id = body.value("run_id", "cloud-run-1");
      nlohmann::json run = {{"run_id", id}, {"algorithm", body.value("algorithm", "gepa")}, {"status", "queued"}};
      if (known_.insert(id).second) {
        register_run(id, run, [](const RecordedRequest&) { return Reply::json(200, "[]"); });
      }
      return Reply::json(200, nlohmann::json{{"run_id", id}}.dump());
    });
  }

  HttpServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }
  static constexpr const char* kApiKey = "cloud-test-key";

  /// Answers GET /api/v1/optimizers/runs/{id} with `run` and its events route with `events`.
  void set_run(const std::string& id, const nlohmann::json& run, Reply events) {
    set_run(id, run, HttpServer::Handler([events = std::move(events)](const RecordedRequest&) { return events; }));
  }
  /// Answers GET /api/v1/optimizers/runs/{id} with `run` and its events route as the service
  /// does from a run's stored `events`: those whose "sequence_number" is above the request's
  /// after_seq, at most its limit, as one JSON array.
  void set_run(const std::string& id, const nlohmann::json& run, std::vector<nlohmann::json> events) {
    set_run(id, run, HttpServer::Handler([events = std::move(events)](const RecordedRequest& request) {
      const std::uint64_t after = query_number(request.target, "after_seq", 0);
      const std::uint64_t limit = query_number(request.target, "limit", 500);
      nlohmann::json page = nlohmann::json::array();
      for (const nlohmann::json& event : events) {
        if (event.value("sequence_number", std::uint64_t{0}) <= after || page.size() == limit) continue;
        page.push_back(event);
      }
      return Reply::json(200, page.dump());
    }));
  }
  /// Answers GET /api/v1/optimizers/runs/{id} as the service does for a run it no longer knows:
  /// 404 {"error": {"code": "run_not_found", "message": ...}}.
  void lose_run(const std::string& id) {
    server_.on("GET", "/api/v1/optimizers/runs/" + id,
               Reply::json(404, R"({"error": {"code": "run_not_found", "message": "no such run"}})"));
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
  void set_run(const std::string& id, const nlohmann::json& run, HttpServer::Handler events) {
    std::lock_guard lock(mutex_);
    known_.insert(id);
    register_run(id, run, std::move(events));
  }

  void register_run(const std::string& id, const nlohmann::json& run, HttpServer::Handler events) {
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

/// The hosted exploration service under /v1/runs: submissions, event pages as NDJSON, run
/// status, state batches and cancels. A submitted run follows the script set with script_next()
/// before it (else: no events, status "succeeded", no state batch). A run's script is its state,
/// which move_after_next() changes right after a chosen request, as the service moves on between
/// two requests of one reader. Point the environment at it with base_url() and kToken; read what
/// was asked with requests_to().
class FakeExplorationService {
 public:
  static constexpr const char* kToken = "exploration-test-token";

  /// What a run answers: status replies in order (the last repeats), event page bodies in order
  /// (then empty bodies), state-batch replies in order (the last repeats; none: 404). With
  /// `events`, each events request is answered from them instead, as the service would: those
  /// whose "sequence_number" is above the request's after_seq, at most `page_size`.
  struct Script {
    std::vector<nlohmann::json> statuses = {nlohmann::json{{"status", "succeeded"}}};
    std::vector<std::string> event_pages;
    std::vector<Reply> state_batches;
    std::vector<nlohmann::json> events;
    std::size_t page_size = 5000;
  };

  FakeExplorationService() {
    server_.on("POST", "/v1/runs", [this](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("idempotency_key") && body["idempotency_key"].is_string()) {
        const std::string id = body["idempotency_key"];
        if (!scripts_.count(id)) install(id, next_ ? std::move(*next_) : Script{});
        next_.reset();
      }
      return submit_reply_;
    });
  }

  HttpServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }

  /// The script of the next submitted run.
  void script_next(Script script) {
    std::lock_guard lock(mutex_);
    next_ = std::move(script);
  }
  /// The script of run `id`, for runs that are not submitted here (stored runs).
  void script_run(const std::string& id, Script script) {
    std::lock_guard lock(mutex_);
    install(id, std::move(script));
  }
  void submit_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    submit_reply_ = std::move(reply);
  }
  void cancel_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    cancel_reply_ = std::move(reply);
  }

  void set_state_batch(const std::string& run_id, const nlohmann::json& batch) {
    server_.on("GET", "/v1/runs/" + run_id + "/state/batch", Reply::json(200, batch.dump()));
  }

  /// Changes the script of run `id` once, right after the next request of `kind` to it has been
  /// answered and before any later request is: its last events written and its status turned
  /// final between a reader's page request and its status request, say. A status list that the
  /// move replaces with one reply answers that reply from then on.
  void move_after_next(const std::string& id, RunRequest kind, std::function<void(Script&)> move) {
    std::lock_guard lock(mutex_);
    moves_.add(id, kind, std::move(move));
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
  struct Progress {
    Script script;
    std::size_t statuses = 0, pages = 0, batches = 0;
  };

  void install(const std::string& id, Script script) {
    scripts_[id] = Progress{std::move(script)};
    const std::string path = "/v1/runs/" + id;
    server_.on("GET", path, [this, id](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      Progress& p = scripts_[id];
      const auto& list = p.script.statuses;
      Reply reply = Reply::json(200, "{}");
      if (!list.empty()) reply = Reply::json(200, list[std::min(p.statuses++, list.size() - 1)].dump());
      moves_.after(id, RunRequest::status, p.script);
      return reply;
    });
    server_.on("GET", path + "/goex-events", [this, id](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      Progress& p = scripts_[id];
      std::string body;
      if (!p.script.events.empty()) {
        const auto at = request.target.find("after_seq=");
        const std::uint64_t after = at == std::string::npos ? 0 : std::stoull(request.target.substr(at + 10));
        std::size_t served = 0;
        for (const nlohmann::json& event : p.script.events) {
          if (event.value("sequence_number", std::uint64_t{0}) <= after || served == p.script.page_size) continue;
          body += event.dump() + "\n";
          ++served;
        }
      } else if (p.pages < p.script.event_pages.size()) {
        body = p.script.event_pages[p.pages++];
      }
      Reply reply = Reply::text(200, body);
      reply.content_type = "application/x-ndjson";
      moves_.after(id, RunRequest::events, p.script);
      return reply;
    });
    server_.on("GET", path + "/state/batch", [this, id](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      Progress& p = scripts_[id];
      const auto& list = p.script.state_batches;
      Reply reply = list.empty() ? Reply::text(404, "no state") : list[std::min(p.batches++, list.size() - 1)];
      moves_.after(id, RunRequest::state_batch, p.script);
      return reply;
    });
    server_.on("POST", path + "/cancel", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return cancel_reply_;
    });
  }

  HttpServer server_;
  std::mutex mutex_;
  std::map<std::string, Progress> scripts_;
  ScriptMoves<Script> moves_;
  std::optional<Script> next_;
  Reply submit_reply_ = Reply::json(200, "");
  Reply cancel_reply_ = Reply::json(200, "{}");
};

/// The hosted fine-tuning service under /v1/runs, speaking its four requests: POST /v1/runs
/// {"algorithm", "config_toml", "idempotency_key"}, GET /v1/runs/{id}/optimizer-events
/// ?after_sequence=&limit= (pages {"run_id", "events"}), GET /v1/runs/{id} and POST
/// /v1/runs/{id}/cancel. A submitted run follows the script set with script_next() before it
/// (else: no events, status "succeeded"); its id is the submission's idempotency key. A run's
/// script is its state, which move_after_next() changes right after a chosen request. Point the
/// environment at it with base_url() and kToken.
class FakeFineTuningService {
 public:
  static constexpr const char* kToken = "fine-tuning-test-token";

  /// What a run answers: status replies in order (the last repeats); each events request gets
  /// the `events` whose "sequence_number" is above its after_sequence, at most its limit. Faults
  /// come from the server's injector (HttpServer::fault_next).
  struct Script {
    std::vector<nlohmann::json> statuses = {nlohmann::json{{"status", "succeeded"}}};
    std::vector<nlohmann::json> events;
  };

  FakeFineTuningService() {
    server_.on("POST", "/v1/runs", [this](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("idempotency_key") && body["idempotency_key"].is_string()) {
        const std::string id = body["idempotency_key"];
        if (!scripts_.count(id)) install(id, next_ ? std::move(*next_) : Script{});
        next_.reset();
        if (!submit_reply_) return Reply::json(200, nlohmann::json{{"run_id", id}, {"status", "queued"}}.dump());
      }
      return submit_reply_ ? *submit_reply_ : Reply::text(400, "submission needs an idempotency_key");
    });
  }

  HttpServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }

  /// The script of the next submitted run.
  void script_next(Script script) {
    std::lock_guard lock(mutex_);
    next_ = std::move(script);
  }
  /// The script of run `id`, for runs that are not submitted here (stored runs).
  void script_run(const std::string& id, Script script) {
    std::lock_guard lock(mutex_);
    install(id, std::move(script));
  }
  /// Answers every later submission with `reply` (a 409, say); the run is still scripted.
  void submit_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    submit_reply_ = std::move(reply);
  }
  void cancel_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    cancel_reply_ = std::move(reply);
  }
  /// Changes the script of run `id` once, right after the next request of `kind` to it has been
  /// answered and before any later request is (FakeExplorationService::move_after_next).
  void move_after_next(const std::string& id, RunRequest kind, std::function<void(Script&)> move) {
    std::lock_guard lock(mutex_);
    moves_.add(id, kind, std::move(move));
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
  struct Progress {
    Script script;
    std::size_t statuses = 0;
  };

  void install(const std::string& id, Script script) {
    scripts_[id] = Progress{std::move(script)};
    const std::string path = "/v1/runs/" + id;
    server_.on("GET", path, [this, id](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      Progress& p = scripts_[id];
      const auto& list = p.script.statuses;
      Reply reply = Reply::json(200, "{}");
      if (!list.empty()) reply = Reply::json(200, list[std::min(p.statuses++, list.size() - 1)].dump());
      moves_.after(id, RunRequest::status, p.script);
      return reply;
    });
    server_.on("GET", path + "/optimizer-events", [this, id](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      Progress& p = scripts_[id];
      const std::uint64_t after = query_number(request.target, "after_sequence", 0);
      const std::uint64_t limit = query_number(request.target, "limit", 500);
      nlohmann::json events = nlohmann::json::array();
      for (const nlohmann::json& event : p.script.events) {
        if (event.value("sequence_number", std::uint64_t{0}) <= after || events.size() == limit) continue;
        events.push_back(event);
      }
      Reply reply = Reply::json(200, nlohmann::json{{"run_id", id}, {"events", std::move(events)}}.dump());
      moves_.after(id, RunRequest::events, p.script);
      return reply;
    });
    server_.on("POST", path + "/cancel", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return cancel_reply_;
    });
  }

  HttpServer server_;
  std::mutex mutex_;
  std::map<std::string, Progress> scripts_;
  std::optional<Script> next_;
  ScriptMoves<Script> moves_;
  std::optional<Reply> submit_reply_;
  Reply cancel_reply_ = Reply::json(200, "{\"status\": \"cancelling\"}");
};

}  // namespace orvex::test

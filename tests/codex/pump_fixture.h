// An agent conversation wired as the application wires it, for tests of the event pump: a fresh
// database with its journal and broadcast, the approval broker, the manager's maps, a page that
// records what reaches it, and the scripted fake agent started with a pump as its output handler
// and registered as the conversation's live attachment.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approvals/broker.h"
#include "codex/event_pump.h"
#include "codex/manager.h"
#include "core/ids.h"
#include "core/time.h"
#include "fake_agent.h"
#include "session/session_service.h"
#include "storage/journal.h"
#include "storage/storage.h"
#include "support/page_events.h"
#include "support/roots.h"

namespace orvex::codex::test {

using RecordingPage = orvex::test::RecordingPage;

/// The credential proxy's receipts as telemetry sees them: costs handed out once per turn key.
class FakeReceipts final : public TurnReceipts {
 public:
  std::vector<std::optional<double>> drain_for_turn(const std::string& session_id,
                                                    const std::string& request_id) override {
    std::lock_guard lock(mutex);
    drained.emplace_back(session_id, request_id);
    auto it = costs.find(session_id + "/" + request_id);
    if (it == costs.end()) return {};
    auto out = std::move(it->second);
    costs.erase(it);
    return out;
  }

  std::mutex mutex;
  std::map<std::string, std::vector<std::optional<double>>> costs;  ///< by "{session}/{request}"
  std::vector<std::pair<std::string, std::string>> drained;
};

/// The credential proxy's leases as the manager sees them: what it was asked to do.
class RecordingLeases : public CredentialLeases {
 public:
  LeaseGrant lease(const std::string& session_id, std::string_view origin, std::string key,
                   std::string provider) override {
    std::lock_guard lock(mutex);
    leased.push_back({session_id, std::string(origin), key, provider});
    return {"http://127.0.0.1:4555", "lease-" + std::to_string(leased.size())};
  }
  void revoke(const std::string& session_id) override {
    std::lock_guard lock(mutex);
    revoked.push_back(session_id);
  }
  void begin_turn(const std::string& session_id, const std::string& turn_key) override {
    std::lock_guard lock(mutex);
    turns.emplace_back(session_id, turn_key);
  }

  std::mutex mutex;
  std::vector<std::string> revoked;
  std::vector<std::pair<std::string, std::string>> turns;  ///< (session id, turn key)
  std::vector<std::array<std::string, 4>> leased;           ///< (session id, origin, key, provider)
};

/// Hands everything on to the pump and notes when its end-of-output steps are done.
class WatchedPump final : public AgentOutput {
 public:
  /// `before_message`, when set, is called with each message before the pump has it.
  explicit WatchedPump(std::shared_ptr<EventPump> pump,
                       const std::function<void(const nlohmann::json&)>* before_message = nullptr)
      : pump_(std::move(pump)), before_message_(before_message) {}
  void attached(std::shared_ptr<AgentInput> input) override { pump_->attached(std::move(input)); }
  void message(nlohmann::json message) override {
    if (before_message_ && *before_message_) (*before_message_)(message);
    pump_->message(std::move(message));
  }
  void stderr_line(std::string line) override { pump_->stderr_line(std::move(line)); }
  void stderr_ended() override {
    pump_->stderr_ended();
    stderr_done_ = true;
  }
  void flush() override { pump_->flush(); }
  void ended() override {
    pump_->ended();
    done_ = true;
  }
  /// Both streams ended and what they brought is handled (standard error journaled).
  bool done() const { return done_ && stderr_done_; }

 private:
  std::shared_ptr<EventPump> pump_;
  const std::function<void(const nlohmann::json&)>* before_message_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stderr_done_{false};
};

class PumpTest : public ::testing::Test {
 protected:
  static constexpr const char* kSession = "s1";

  orvex::test::TempRoots roots;
  storage::Storage storage = storage::Storage::open(roots.root() / "data");
  std::pair<storage::CommittedEvents, storage::EventBroadcast::Receiver> events =
      storage::EventBroadcast::create(65536);
  session::SessionPersistence core{session::PersistenceRuntime{storage.database, events.first, nullptr}};
  std::shared_ptr<approvals::ApprovalBroker> broker = std::make_shared<approvals::ApprovalBroker>(core);
  std::shared_ptr<FakeReceipts> receipts = std::make_shared<FakeReceipts>();
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  std::shared_ptr<RecordingLeases> leases = std::make_shared<RecordingLeases>();
  std::unique_ptr<CodexManager> manager;
  /// Called by the agents' readers with each message before their pump has it (set before the
  /// agent starts).
  std::function<void(const nlohmann::json&)> before_message;

  PumpTest() {
    roots.env().set("ORVEX_CODEX_HOME", (roots.root() / "codex").string());
    manager = std::make_unique<CodexManager>(core, leases, broker, receipts);
  }

  /// Every agent is stopped and its pump done before the database goes away.
  ~PumpTest() override {
    for (auto& [server, pump] : started_) {
      try {
        server->stop();
      } catch (...) {
      }
      EXPECT_TRUE(eventually([&] { return pump->done(); }));
    }
  }

  /// The conversation kSession: its record with `record_status`, its session row with
  /// `session_status`, and, when `run_id` is given, a running run of it.
  void conversation(const std::string& record_status, session::SessionStatus session_status,
                    const std::optional<std::string>& run_id = std::nullopt) {
    CodexSessionRecord record;
    record.session_id = kSession;
    record.thread_id = "thr-1";
    record.workspace = "/w";
    record.model = "openai/gpt-5.6-luna";
    record.provider_name = "openrouter";
    record.status = record_status;
    manager->records()->map[kSession] = record;
    session::SessionCreate input;
    input.id = kSession;
    input.title = "Conversation";
    input.metadata = {{"titleOrigin", "default"}};
    input.status = session_status;
    input.source = storage::EventSource::Codex;
    session::SessionService(storage.database).create_or_update(input);
    if (run_id) {
      session::RunCreate run;
      run.id = *run_id;
      run.session_id = kSession;
      run.mode = "turn";
      core.start_run(run);
    }
  }

  EventPumpTarget target(std::string policy = "untrusted") {
    return EventPumpTarget{kSession, std::move(policy), uuid_v4(), false};
  }

  /// Starts `agent` with a pump for `pump_target` and registers it as the live attachment.
  std::shared_ptr<Session> start(FakeAgent& agent, EventPumpTarget pump_target, EventPumpOptions options = {},
                                 AppServerOptions server_options = {}) {
    auto session = std::make_shared<Session>();
    session->thread_id = "thr-1";
    session->model = "openai/gpt-5.6-luna";
    session->provider = "openrouter";
    session->approval_policy = pump_target.approval_policy;
    session->attachment_id = pump_target.attachment_id;
    // Registered before the agent can write anything, as the agent start does.
    manager->attachments().replace(kSession, session);
    auto pump = std::make_shared<WatchedPump>(
        std::make_shared<EventPump>(manager->pump_state(), page, pump_target, options), &before_message);
    session->server = agent.start(server_options, pump);
    started_.emplace_back(session->server, pump);
    return session;
  }

  std::vector<storage::AppEvent> journal() const {
    return storage::EventJournal(storage.database).session_events_after(kSession, 0, 1000000);
  }
  /// The kinds journaled for the conversation, oldest first, leaving out the session and run
  /// bookkeeping the fixture itself caused.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const storage::AppEvent& event : journal()) out.push_back(event.kind);
    return out;
  }
  std::vector<storage::AppEvent> of_kind(const std::string& kind) const {
    std::vector<storage::AppEvent> out;
    for (storage::AppEvent& event : journal()) {
      if (event.kind == kind) out.push_back(std::move(event));
    }
    return out;
  }
  bool journaled(const std::string& kind, std::size_t count = 1) const {
    return eventually([&] { return of_kind(kind).size() >= count; }, std::chrono::seconds(10));
  }

  std::string record_status() const {
    std::shared_lock lock(manager->records()->mutex);
    return manager->records()->map.at(kSession).status;
  }
  std::string session_status() const { return core.get_session(kSession)->status; }
  std::string run_status(const std::string& id) const {
    return storage::connect(storage.database.path()).query_value<std::string>("SELECT status FROM runs WHERE id = ?1", id);
  }
  /// The usage records of the conversation, by id, as JSON objects of their columns.
  std::map<std::string, nlohmann::json> usage_rows() const {
    storage::Connection conn = storage::connect(storage.database.path());
    storage::Statement rows = conn.prepare(
        "SELECT json_object('id', id, 'provider', provider, 'model_id', model_id, 'run_id', run_id, "
        "'request_id', request_id, 'status', status, 'measurement_kind', measurement_kind, "
        "'input_tokens', input_tokens, 'cached_input_tokens', cached_input_tokens, 'output_tokens', "
        "output_tokens, 'billed_cost_usd', billed_cost_usd, 'estimated_cost_usd', estimated_cost_usd, "
        "'cost_source', cost_source, 'source', source) FROM usage_records");
    std::map<std::string, nlohmann::json> out;
    while (rows.step()) {
      nlohmann::json row = nlohmann::json::parse(rows.column<std::string>(0));
      out[row["id"].get<std::string>()] = row;
    }
    return out;
  }
  /// Starts the turn's telemetry as the turn start does, under the agent's turn id.
  void track_turn(const std::string& turn_id, const std::string& provider = "openrouter") {
    TurnPerformanceTracker tracker = make_turn_tracker(provider, "openai/gpt-5.6-luna", time::now_millis());
    tracker.turn_id = turn_id;
    std::lock_guard lock(manager->performance_trackers()->mutex);
    manager->performance_trackers()->map[kSession] = tracker;
  }
  bool attached() const { return manager->attachments().find(kSession) != nullptr; }

 private:
  std::vector<std::pair<std::shared_ptr<AppServer>, std::shared_ptr<WatchedPump>>> started_;
};

}  // namespace orvex::codex::test

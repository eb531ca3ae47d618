// Attaching a conversation to a live agent (CodexManager::start).
#include <chrono>
#include <thread>

#include "codex/home_config.h"
#include "codex/home_files.h"
#include "codex/local_catalog.h"
#include "codex/manager.h"
#include "codex/provider.h"
#include "codex/provider_prep.h"
#include "codex/spawn.h"
#include "core/app_error.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/worker_pool.h"
#include "instance/instance.h"
#include "scope/operations.h"
#include "scope/paths.h"
#include "session/runtime_target.h"

namespace orvex::codex {

namespace {

constexpr int kLockedRetries = 5;
constexpr std::chrono::milliseconds kLockedBackoff{200};
constexpr std::chrono::seconds kSessionRowWait{2};
constexpr std::string_view kClientVersion = "0.4.0";
constexpr std::string_view kNoRollout = "no rollout found for thread id";

/// One handshake request, sent again while the agent reports its database locked.
nlohmann::json request_retrying(AppServer& server, std::string_view method, const nlohmann::json& params) {
  for (int retries = 0;; ++retries) {
    try {
      return server.request(method, params);
    } catch (const Error& e) {
      if (!error_is<DatabaseLocked>(e) || retries >= kLockedRetries) throw;
      std::this_thread::sleep_for(kLockedBackoff * (retries + 1));
    }
  }
}

}  // namespace

CodexSessionInfo CodexManager::start(std::shared_ptr<session::PageEmitter> page, CodexSessionStartRequest request) {
  validate_start(request);
  const std::string policy = request.approval_policy.value_or(default_approval_policy());
  const std::string sandbox = request.sandbox.value_or(default_sandbox());
  const std::string provider = request.provider_name.value_or("custom");
  const std::string& id = request.session_id;

  std::shared_ptr<Session> existing;
  {
    std::shared_lock lock(sessions_->mutex);
    if (auto it = sessions_->map.find(id); it != sessions_->map.end()) existing = it->second;
  }
  if (existing) {
    if (existing->model == request.model && existing->approval_policy == policy && existing->sandbox == sandbox &&
        existing->workspace == request.workspace && existing->base_url == request.base_url &&
        existing->api_key == request.api_key && existing->provider == provider) {
      return home::session_info(id, *existing);
    }
    existing.reset();
    // The conversation goes on with the new agent, so its status is left alone: closing it
    // here would refuse every later turn.
    stop_agent(id);
  }

  const std::string requested_url = request.base_url;
  const std::string requested_key = request.api_key;
  if (request.broker_credential) {
    if (!credentials_) throw Error("the credential proxy is not available");
    apply_brokered_credential(request, *credentials_);
  }
  const std::filesystem::path home_dir = home::home_path(root_, id);
  install_local_devure_catalog(home_dir, request);
  home::ensure_home(home_dir, request);

  const std::string attachment_id = uuid_v4();
  std::shared_ptr<AppServer> server =
      spawn_server(page, agent_program_, home_dir, request, pump_state(), attachment_id);

  request_retrying(*server, "initialize",
                   {{"clientInfo", {{"name", "orvex-desktop"}, {"title", instance::display_name()}, {"version", kClientVersion}}},
                    {"capabilities", {{"experimentalApi", true}}}});
  server->notify("initialized");

  std::optional<CodexSessionRecord> previous;
  {
    std::shared_lock lock(records_->mutex);
    if (auto it = records_->map.find(id); it != records_->map.end()) previous = it->second;
  }
  std::optional<std::string> resume = request.thread_id;
  if (!resume && previous) resume = previous->thread_id;
  nlohmann::json params = {{"model", request.model}, {"cwd", request.workspace}, {"approvalPolicy", policy}, {"sandbox", sandbox}};
  std::string method = resume ? "thread/resume" : "thread/start";
  if (resume) params["threadId"] = *resume;
  nlohmann::json answer;
  try {
    answer = request_retrying(*server, method, params);
  } catch (const Error& e) {
    if (method != "thread/resume" || e.message().find(kNoRollout) == std::string_view::npos) throw;
    method = "thread/start";
    params.erase("threadId");
    answer = request_retrying(*server, method, params);
  }
  const std::optional<std::string> thread_id = home::nested_id(answer, "threadId");
  if (!thread_id) throw Error("Codex " + method + " response missing thread id: " + json::dump_compact(answer));

  auto live = std::make_shared<Session>();
  live->thread_id = *thread_id;
  live->model = request.model;
  live->approval_policy = policy;
  live->sandbox = sandbox;
  live->workspace = request.workspace;
  live->base_url = requested_url;
  live->api_key = requested_key;
  live->provider = provider;
  live->server = std::move(server);
  live->attachment_id = attachment_id;
  live->page = std::move(page);

  if (auto change = core_.interrupt_active_run(id, storage::EventSource::Codex,
                                               nlohmann::json{{"reason", "desktop_reattached"}})) {
    if (change->event) core_.publish_event(*change->event);
  }

  std::shared_ptr<Session> displaced;  // released after the lock: its agent is killed then
  {
    std::unique_lock lock(sessions_->mutex);
    auto& slot = sessions_->map[id];
    displaced = std::move(slot);
    slot = live;
  }
  displaced.reset();

  CodexSessionRecord record;
  record.session_id = id;
  record.thread_id = *thread_id;
  record.workspace = request.workspace;
  record.model = request.model;
  record.provider_name = provider;
  record.provider_title = request.provider_title.value_or("Orvex Responses Provider");
  record.base_url = responses_base_url(request.base_url);
  record.status = "ready";
  record.title = previous && previous->title ? previous->title
                                             : std::optional<std::string>(provider == "local-devure" ? "Devure XS"
                                                                                                     : request.model);
  record.title_origin = previous && previous->title_origin ? previous->title_origin : std::optional<std::string>("default");
  if (previous) {
    record.presentation_emotion = previous->presentation_emotion;
    record.presentation_summary = previous->presentation_summary;
  }
  record.approval_policy = policy;
  record.sandbox = sandbox;
  {
    std::unique_lock lock(records_->mutex);
    records_->map.insert_or_assign(id, record);
  }
  persist_records();

  if (core_.attached()) {
    session::SessionCreate row;
    row.id = id;
    row.title = *record.title;
    row.kind = session::SessionKind::Codex;
    row.target = session::RuntimeTarget::from_codex_provider(provider, live->model);
    row.codex_thread_id = *thread_id;
    row.status = session::SessionStatus::Ready;
    row.metadata = {{"workspace", request.workspace},
                    {"model", live->model},
                    {"approvalPolicy", policy},
                    {"sandbox", sandbox},
                    {"titleOrigin", *record.title_origin},
                    {"presentationEmotion", json::or_null(record.presentation_emotion)},
                    {"presentationSummary", json::or_null(record.presentation_summary)}};
    row.source = storage::EventSource::Codex;
    try {
      Task<std::optional<storage::AppEvent>> upsert = process_pool().spawn_blocking([core = core_, row] {
        std::optional<storage::AppEvent> event;
        if (auto written = core.create_or_update_session(row)) event = std::move(written->event);
        return event;
      });
      if (upsert.wait_for(kSessionRowWait)) {
        if (std::optional<storage::AppEvent> event = upsert.get()) core_.publish_event(*event);
      }
    } catch (...) {
      // The row is the page's view of the conversation; the attachment stands without it.
    }

    const storage::Database& db = *core_.database();
    if (!scope::get(db, id)) scope::provision(db, id, utf8_lossy(scope::canonical_directory(request.workspace).string()));
    scope::mark_bound(db, id);
  }
  return home::session_info(id, *live);
}

}  // namespace orvex::codex

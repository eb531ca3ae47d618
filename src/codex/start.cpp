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


/// The settings an attachment is started with, where the request leaves them to defaults.
struct StartSettings {
  std::string policy;
  std::string sandbox;
  std::string provider;
};

StartSettings effective_settings(const CodexSessionStartRequest& request) {
  return {request.approval_policy.value_or(default_approval_policy()), request.sandbox.value_or(default_sandbox()),
          request.provider_name.value_or("custom")};
}

/// True when the live attachment was started with the settings the request asks for.
bool same_settings(const Session& live, const CodexSessionStartRequest& request, const StartSettings& settings) {
  return live.model == request.model && live.approval_policy == settings.policy && live.sandbox == settings.sandbox &&
         live.workspace == request.workspace && live.base_url == request.base_url &&
         live.api_key == request.api_key && live.provider == settings.provider;
}

/// "initialize" and "initialized": the agent learns who the client is.
void initialize(AppServer& server) {
  request_retrying(server, "initialize",
                   {{"clientInfo", {{"name", "orvex-desktop"}, {"title", instance::display_name()}, {"version", kClientVersion}}},
                    {"capabilities", {{"experimentalApi", true}}}});
  server.notify("initialized");
}

/// "thread/resume" of `resume` (once more as "thread/start" when the agent has no rollout of
/// it), else "thread/start". Returns the thread id.
std::string open_thread(AppServer& server, const CodexSessionStartRequest& request, const StartSettings& settings,
                        const std::optional<std::string>& resume) {
  nlohmann::json params = {
      {"model", request.model}, {"cwd", request.workspace}, {"approvalPolicy", settings.policy}, {"sandbox", settings.sandbox}};
  std::string method = resume ? "thread/resume" : "thread/start";
  if (resume) params["threadId"] = *resume;
  nlohmann::json answer;
  try {
    answer = request_retrying(server, method, params);
  } catch (const Error& e) {
    if (method != "thread/resume" || e.message().find(kNoRollout) == std::string_view::npos) throw;
    method = "thread/start";
    params.erase("threadId");
    answer = request_retrying(server, method, params);
  }
  const std::optional<std::string> thread_id = home::nested_id(answer, "threadId");
  if (!thread_id) throw Error("Codex " + method + " response missing thread id: " + json::dump_compact(answer));
  return *thread_id;
}

/// The conversation's record after an attach: a previous record's title, its origin and the
/// presentation carry over.
CodexSessionRecord attached_record(const CodexSessionStartRequest& request, const StartSettings& settings,
                                   const std::string& thread_id, const std::optional<CodexSessionRecord>& previous) {
  CodexSessionRecord record;
  record.session_id = request.session_id;
  record.thread_id = thread_id;
  record.workspace = request.workspace;
  record.model = request.model;
  record.provider_name = settings.provider;
  record.provider_title = request.provider_title.value_or("Orvex Responses Provider");
  record.base_url = responses_base_url(request.base_url);
  record.status = "ready";
  record.title = previous && previous->title
                     ? previous->title
                     : std::optional<std::string>(settings.provider == "local-devure" ? "Devure XS" : request.model);
  record.title_origin = previous && previous->title_origin ? previous->title_origin : std::optional<std::string>("default");
  if (previous) {
    record.presentation_emotion = previous->presentation_emotion;
    record.presentation_summary = previous->presentation_summary;
  }
  record.approval_policy = settings.policy;
  record.sandbox = settings.sandbox;
  return record;
}

/// The session row (waited for at most 2 seconds; the attachment stands without it) and the
/// conversation's workspace scope, provisioned on first use and marked bound.
void write_session_row_and_scope(const session::SessionPersistence& core, const CodexSessionStartRequest& request,
                                 const CodexSessionRecord& record) {
  session::SessionCreate row;
  row.id = request.session_id;
  row.title = *record.title;
  row.kind = session::SessionKind::Codex;
  row.target = session::RuntimeTarget::from_codex_provider(record.provider_name, record.model);
  row.codex_thread_id = record.thread_id;
  row.status = session::SessionStatus::Ready;
  row.metadata = {{"workspace", request.workspace},
                  {"model", record.model},
                  {"approvalPolicy", record.approval_policy},
                  {"sandbox", record.sandbox},
                  {"titleOrigin", *record.title_origin},
                  {"presentationEmotion", json::or_null(record.presentation_emotion)},
                  {"presentationSummary", json::or_null(record.presentation_summary)}};
  row.source = storage::EventSource::Codex;
  try {
    Task<std::optional<storage::AppEvent>> upsert = process_pool().spawn_blocking([core, row] {
      std::optional<storage::AppEvent> event;
      if (auto written = core.create_or_update_session(row)) event = std::move(written->event);
      return event;
    });
    if (upsert.wait_for(kSessionRowWait)) {
      if (std::optional<storage::AppEvent> event = upsert.get()) core.broadcast_committed(*event);
    }
  } catch (...) {
    // The row is the page's view of the conversation; the attachment stands without it.
  }

  const storage::Database& db = *core.database();
  const std::string& id = request.session_id;
  if (!scope::get(db, id)) scope::provision(db, id, utf8_lossy(scope::canonical_directory(request.workspace).string()));
  scope::mark_bound(db, id);
}

}  // namespace

CodexSessionInfo CodexManager::start(std::shared_ptr<session::PageEmitter> page, CodexSessionStartRequest request) {
  const std::string& id = request.session_id;

  // 1. The request checked, and the settings it leaves to defaults filled in.
  validate_start(request);
  const StartSettings settings = effective_settings(request);

  // 2. A live attachment with the same settings is reused untouched; any other is stopped. The
  //    conversation goes on with the new agent, so its status is left alone: closing it here
  //    would refuse every later turn.
  if (std::shared_ptr<Session> existing = attachments_->find(id)) {
    if (same_settings(*existing, request, settings)) return home::session_info(id, *existing);
    existing.reset();
    stop_agent(id);
  }

  // 3. The provider key exchanged for a lease of the credential proxy, when one is staged. The
  //    attachment remembers the endpoint and key as requested, to compare the next start with.
  const std::string requested_url = request.base_url;
  const std::string requested_key = request.api_key;
  if (request.broker_credential) {
    if (!credentials_) throw Error("the credential proxy is not available");
    apply_brokered_credential(request, *credentials_);
  }

  // 4. The agent home: the local model catalogue, then everything else.
  const std::filesystem::path home_dir = home::home_path(root_, id);
  install_local_devure_catalog(home_dir, request);
  home::ensure_home(home_dir, request);

  // 5. The agent started, its readers running, and told who the client is.
  const std::string attachment_id = uuid_v4();
  std::shared_ptr<AppServer> server =
      spawn_server(page, agent_program_, home_dir, request, pump_state(), attachment_id);
  initialize(*server);

  // 6. The thread: the one the request or the previous record names, resumed, else a new one.
  std::optional<CodexSessionRecord> previous;
  {
    std::shared_lock lock(records_->mutex);
    if (auto it = records_->map.find(id); it != records_->map.end()) previous = it->second;
  }
  std::optional<std::string> resume = request.thread_id;
  if (!resume && previous) resume = previous->thread_id;
  const std::string thread_id = open_thread(*server, request, settings, resume);
  // What the agent wrote into its home as it started (its installation id among them).
  home::keep_private(home_dir);

  // 7. The run a previous agent left open interrupted; the attachment registered, displacing
  //    (and so killing) any other made meanwhile.
  auto live = std::make_shared<Session>();
  live->thread_id = thread_id;
  live->model = request.model;
  live->approval_policy = settings.policy;
  live->sandbox = settings.sandbox;
  live->workspace = request.workspace;
  live->base_url = requested_url;
  live->api_key = requested_key;
  live->provider = settings.provider;
  live->server = std::move(server);
  live->attachment_id = attachment_id;
  live->page = std::move(page);
  if (auto change = core_.interrupt_active_run(id, storage::EventSource::Codex,
                                               nlohmann::json{{"reason", "desktop_reattached"}})) {
    if (change->event) core_.broadcast_committed(*change->event);
  }
  attachments_->replace(id, live);

  // 8. The conversation's record, written to threads.json.
  const CodexSessionRecord record = attached_record(request, settings, thread_id, previous);
  {
    std::unique_lock lock(records_->mutex);
    records_->map.insert_or_assign(id, record);
  }
  persist_records();

  // 9. The session row and the workspace scope, when there is a database.
  if (core_.attached()) write_session_row_and_scope(core_, request, record);
  return home::session_info(id, *live);
}

}  // namespace orvex::codex

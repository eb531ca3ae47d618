#include "app/startup.h"

#include "contract/review_window.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/commands.h"
#include "app/services.h"
#include "cloud/device_auth.h"
#include "codex/commands.h"
#include "codex/home.h"
#include "codex/manager.h"
#include "core/error.h"
#include "core/report.h"
#include "core/worker_pool.h"
#include "credentials/broker.h"
#include "credentials/oauth_manager.h"
#include "credentials/snapshot_redaction.h"
#include "devure/manager.h"
#include "devure/status_relay.h"
#include "instance/diagnostics.h"
#include "instance/instance.h"
#include "ipc/tool_loopback_server.h"
#include "migration/service.h"
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/eval_recipes/events.h"
#include "optimizers/manager/manager.h"
#include "optimizers/runs/run_processes.h"
#include "optimizers/runs/service.h"
#include "runtime/routes.h"
#include "runtime/shared_objects.h"
#include "runtime/supervisor.h"
#include "storage/disk_room.h"
#include "storage/store_wait.h"

namespace orvex::app {

namespace {

// How long a tool loopback start that found the disk full waits for the runs to be settled.
constexpr std::chrono::seconds kRoomWait{120};
// How often a start that waits for room (to open its store, to write the loopback service's
// connection file) tries again by itself.
constexpr std::chrono::seconds kStoreRetry{2};

// Milliseconds since this process started, from its start time in /proc (clock ticks since
// boot); nothing when that cannot be read.
std::optional<long> ms_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 22 is the start time; the text after ")" begins with field 3.
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
  }
  if (!fields) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  double started_ms = std::stod(field) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return static_cast<long>(now_ms - started_ms);
}

std::shared_ptr<runtime::CoreRuntime> open_runtime() {
  const std::filesystem::path root = instance::data_root();
  std::optional<Error> failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      return runtime::CoreRuntime::open(root);
    } catch (...) {
      failure = to_error(std::current_exception());
    }
    if (attempt > 0 || !storage::lacks_room(*failure)) break;
    // On a full disk even a read of the store needs room: the evaluation output that runs of an
    // earlier start left unsettled gives it back (the runs are told what went when settled).
    if (optimizers::eval_recipes::give_up_left_output(optimizers::eval_recipes::eval_home() / "runs") == 0) break;
  }
  // The whole chain: "create app data {root}" alone would not say why. A failure for lack of room
  // keeps its cause, by which the start tells it.
  if (storage::lacks_room(*failure)) {
    throw Error("open CoreRuntime: " + storage::full_disk_words(root)).caused_by(std::move(*failure));
  }
  throw Error("open CoreRuntime: " + failure->chain());
}

// Provider keys and lease tokens that the agent's shell snapshots recorded are overwritten
// before anything else runs (one that cannot be rewritten is removed); a snapshot that can be
// neither scrubbed nor removed ends the start.
void scrub_shell_snapshots() {
  const std::filesystem::path root = codex::home::codex_root();
  std::size_t rewritten = 0;
  try {
    rewritten = credentials::redact_managed_shell_snapshots(root);
  } catch (...) {
    throw Error("could not scrub provider secrets from Codex shell snapshots, so a credential may remain in "
                "cleartext under " +
                root.string() + ": " + to_error(std::current_exception()).chain());
  }
  if (rewritten > 0) {
    write_stderr_line("redacted provider secrets from " + std::to_string(rewritten) + " Codex shell snapshot(s)");
  }
}

std::shared_ptr<credentials::CredentialBroker> start_credential_proxy(
    std::shared_ptr<credentials::ReceiptStore> receipts) {
  try {
    return credentials::CredentialBroker::start(std::move(receipts));
  } catch (...) {
    throw Error("start credential broker: " + to_error(std::current_exception()).message());
  }
}

void recover_interrupted_visibility(const runtime::CoreRuntime& core) {
  try {
    core.reports.recover_interrupted_visibility(std::chrono::system_clock::now());
  } catch (...) {
    report("recover interrupted visibility requests: " + to_error(std::current_exception()).chain());
  }
}

void redraw_unfinished_visuals(const runtime::CoreRuntime& core) noexcept {
  try {
    std::size_t drawn = core.visual_registry.redraw_unfinished();
    if (drawn > 0) write_stderr_line("drew " + std::to_string(drawn) + " visual(s) left unfinished by the last run");
  } catch (...) {
    report("redraw unfinished visuals: " + to_error(std::current_exception()).chain());
  }
}

}  // namespace

namespace {

// Steps 3 on, from the open runtime.
void start_on(const std::shared_ptr<runtime::CoreRuntime>& runtime,
              const std::shared_ptr<contract::SharedObjects>& shared_objects,
              const std::shared_ptr<session::PageEmitter>& page, const std::shared_ptr<contract::AppHandle>& app);

// A start whose store could not be opened for lack of room: tries again (every kStoreRetry, and
// whenever the page asks through `store`) until it opens, then goes on as any start does. Meanwhile
// `store` holds the words that name the disk, refreshed at every try. Ends with the application.
void open_once_room_returns(const std::weak_ptr<contract::SharedObjects>& shared,
                            const std::shared_ptr<session::PageEmitter>& page,
                            const std::shared_ptr<contract::AppHandle>& app, storage::StoreWait& store) {
  for (;;) {
    store.wait_for_retry(kStoreRetry);
    std::shared_ptr<contract::SharedObjects> objects = shared.lock();
    if (!objects) return;
    std::shared_ptr<runtime::CoreRuntime> runtime;
    try {
      runtime = open_runtime();
    } catch (...) {
      const Error failure = to_error(std::current_exception());
      store.waiting(storage::lacks_room(failure) ? storage::full_disk_words(instance::data_root()) : failure.chain());
      continue;
    }
    write_stderr_line("the store opened once there was room on its disk; the start goes on");
    try {
      start_on(runtime, objects, page, app);
    } catch (...) {
      write_stderr_line("Failed to setup app: " + to_error(std::current_exception()).chain());
      store.waiting("the start could not go on: " + to_error(std::current_exception()).chain());
      return;
    }
    store.opened(std::shared_ptr<const storage::Storage>(runtime, &runtime->storage));
    return;
  }
}

}  // namespace

void set_up(const std::shared_ptr<contract::SharedObjects>& shared_objects,
            const std::shared_ptr<session::PageEmitter>& page, const std::shared_ptr<contract::AppHandle>& app) {
  // 1. The instance manifest, whatever comes of it.
  instance::mark_manifest_running();
  // 2. Provider secrets in the agent's shell snapshots, before the database opens.
  scrub_shell_snapshots();
  // 3. The runtime on the data root. Where the disk has no room to open the store (another file
  //    filled it), the window still opens: the page's storage diagnostics name the disk while the
  //    start tries again, and once the store opens the start goes on from here.
  auto store = std::make_shared<storage::StoreWait>();
  shared_objects->put(store);
  std::shared_ptr<runtime::CoreRuntime> runtime;
  try {
    runtime = open_runtime();
  } catch (const Error& failure) {
    if (!storage::lacks_room(failure)) throw;
    write_stderr_line(failure.chain() + "; the start goes on once there is room");
    store->waiting(storage::full_disk_words(instance::data_root()));
    process_pool().spawn_blocking(
        [weak = std::weak_ptr(shared_objects), page, app, store] { open_once_room_returns(weak, page, app, *store); });
    return;
  }
  start_on(runtime, shared_objects, page, app);
  store->opened(std::shared_ptr<const storage::Storage>(runtime, &runtime->storage));
}

namespace {

void start_on(const std::shared_ptr<runtime::CoreRuntime>& runtime,
              const std::shared_ptr<contract::SharedObjects>& shared_objects,
              const std::shared_ptr<session::PageEmitter>& page, const std::shared_ptr<contract::AppHandle>& app) {
  contract::SharedObjects& shared = *shared_objects;
  //    The one optimizer manager its optimizer service shares.
  std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager = runtime->optimizer_manager;
  //    Visibility requests left "approved" by a desktop that stopped during their hosted step are
  //    recorded as failed. Only here: other programs open the same data root while a desktop
  //    may be carrying one out.
  recover_interrupted_visibility(*runtime);
  //    Uninstalling a runtime version (the plugin's remove included) looks at the 500 most
  //    recently updated runs for one still pinned to it.
  optimizer_manager->attach_run_lister([weak = std::weak_ptr(runtime)] {
    std::shared_ptr<runtime::CoreRuntime> core = weak.lock();
    if (!core) return std::vector<optimizers::OptimizerRunRecord>{};
    optimizers::OptimizerQuery query;
    query.limit = 500;
    return core->optimizers.list(query);
  });
  // 4. The legacy migration service, over the runtime's database and content store; its backup
  //    folder is made only when an import runs.
  auto migration_service = std::make_shared<migration::MigrationService>(
      runtime->storage.database, runtime->storage.content_store_root, instance::data_root() / "migration-backups");
  // 5. The local inference manager (which starts nothing).
  std::shared_ptr<devure::DevureManager> devure = devure::DevureManager::create();
  // 6.-10. The receipt store and the credential proxy (whose failure ends set-up); the approval
  //    broker, journaling through the runtime; the speech-to-text manager (which starts
  //    nothing); and the agent session manager, which revokes leases through the proxy, hands the
  //    agent's approval requests to the broker and drains the proxy's receipts per turn.
  auto receipts = std::make_shared<credentials::ReceiptStore>();
  std::shared_ptr<credentials::CredentialBroker> credential_proxy = start_credential_proxy(receipts);
  auto broker = std::make_shared<approvals::ApprovalBroker>(runtime->persistence());
  std::shared_ptr<whisper::WhisperManager> speech = whisper::WhisperManager::create();
  auto receipt_costs = std::make_shared<credentials::TurnReceiptCosts>(receipts);
  auto agents = std::make_shared<codex::CodexManager>(runtime->persistence(), credential_proxy, broker, receipt_costs);
  // 11. The supervisor; the local inference server, the optimizer runtime, the speech runtime
  //    and the diagnostics log index register here, in that order, as they arrive.
  auto supervisor = std::make_shared<runtime::ServiceSupervisor>();
  supervisor->register_service(std::make_shared<DevureService>(devure));
  supervisor->register_service(std::make_shared<OptimizerRuntimeService>(optimizer_manager));
  supervisor->register_service(std::make_shared<WhisperService>(speech));
  supervisor->register_service(std::make_shared<LogIndexService>(runtime->diagnostics->log_index()));

  // 12.-17. Sharing, once per type, for the life of the application.
  runtime::register_shared_objects(runtime, shared);
  shared.put(devure);
  shared.put<devure::LocalServer>(devure);
  auto account = std::make_shared<cloud::AccountCloudClient>();
  shared.put(account);
  shared.put<config::BackendSettingsObserver>(std::make_shared<BackendSettingsLink>(runtime, account));
  shared.put<session::RuntimeInstallState>(
      std::make_shared<InstallStateOnDisk>(instance::data_root(), optimizer_manager));
  shared.put(make_container_hydrator());
  // The one optimizer manager, for its own commands and for the plugin area.
  shared.put(optimizer_manager);
  shared.put<plugins::OptimizerManager>(optimizer_manager);
  shared.put(migration_service);
  shared.put(broker);
  shared.put(speech);
  // The agent session manager stops a conversation's agent when its folders change.
  shared.put<scope::AgentCloser>(std::make_shared<codex::ManagerCloser>(agents));
  // It also keeps a conversation's title and presentation in step on the agent's side.
  shared.put<session::ConversationPresenter>(std::make_shared<codex::ManagerPresenter>(agents));
  // The terminals' shells are killed and reaped at exit with the managed services.
  std::shared_ptr<terminal::TerminalManager> terminals = make_terminal_manager(page);
  supervisor->register_service(std::make_shared<TerminalShells>(terminals));
  shared.put(terminals);
  // The review captures of the tool loopback server resize and photograph the window.
  if (auto window = std::dynamic_pointer_cast<contract::ReviewWindow>(app)) shared.put<contract::ReviewWindow>(window);
  // Device sign-in, one pairing at a time for the whole application.
  shared.put(with_context("device-auth HTTP client", [] { return std::make_shared<cloud::DeviceAuthManager>(); }));
  // The credentials area's objects, also under the names the agent side knows them by.
  shared.put(receipts);
  shared.put<codex::TurnReceipts>(receipt_costs);
  shared.put(credential_proxy);
  shared.put<codex::CredentialLeases>(credential_proxy);
  std::shared_ptr<credentials::oauth::Manager> subscription = credentials::oauth::Manager::production();
  shared.put(subscription);
  shared.put<codex::SubscriptionCredentials>(subscription);
  shared.put(agents);
  // What the agent commands add: the page for the agents' events, and the providers that
  // preparation reaches (the local inference server and the subscription sign-in).
  shared.put(std::make_shared<codex::AgentCommandContext>(codex::AgentCommandContext{page, devure, subscription, {}}));
  shared.put(supervisor);

  // 18. The start-up tasks, detached. The forwarder subscribes before the bootstrap task can
  //     publish "runtime.ready". The optimizer status relay follows the local-inference one.
  runtime->spawn_forwarder(page);
  devure::spawn_status_relay(*devure, [page](std::string_view event, std::string payload) {
    page->emit(event, std::move(payload));
  });
  optimizers::manager::spawn_status_relay(*optimizer_manager, [page](std::string_view event, std::string payload) {
    page->emit(event, std::move(payload));
  });
  //     The tool loopback start-up that finds the disk full waits for the settling of the runs,
  //     which gives back the room of output it cannot take in.
  auto settling = std::make_shared<std::promise<void>>();
  std::shared_future<void> settled = settling->get_future().share();
  process_pool().spawn_blocking([runtime, broker, page, agents, settling] {
    run_bootstrap(*runtime, *broker, *page, agents.get(), [settling] { settling->set_value(); });
  });
  process_pool().spawn_blocking([weak = std::weak_ptr(shared_objects), app, diagnostics = runtime->diagnostics,
                                 root = instance::data_root(), settled] {
    start_tool_loopback(weak, app, diagnostics, root, settled);
  });
  // 19. Diagram visuals that a previous process committed but never drew ("queued"), or whose
  //     drawing ran out of time once, are drawn again, one after another, on a task of their own.
  process_pool().spawn_blocking([runtime] { redraw_unfinished_visuals(*runtime); });
}

}  // namespace

void start_tool_loopback(const std::weak_ptr<contract::SharedObjects>& shared,
                         const std::shared_ptr<contract::AppHandle>& app,
                         const std::shared_ptr<diagnostics::DiagnosticsService>& diagnostics,
                         const std::filesystem::path& data_root, std::shared_future<void> room_given_back) {
  try {
    auto routes = std::make_shared<ipc::RouteTable>();
    runtime::register_all_routes(*routes);
    const auto spawn = [&] {
      return ipc::spawn_tool_loopback_server(data_root, ipc::RouteContext{shared, app, diagnostics}, routes);
    };
    std::shared_ptr<ipc::ToolLoopbackServer> server;
    try {
      server = spawn();
    } catch (const Error& failure) {
      if (!storage::lacks_room(failure)) throw;
      if (room_given_back.valid()) room_given_back.wait_for(kRoomWait);
      // Still no room (another file fills the disk): tried again until there is, for as long as
      // the application lives; the failure is told once.
      for (bool told = false; !server;) {
        try {
          server = spawn();
        } catch (const Error& again) {
          if (!storage::lacks_room(again)) throw;
          if (!told) {
            write_stderr_line("Visuals IPC waits for room: " +
                              Error(storage::full_disk_words(data_root)).caused_by(again).chain());
            told = true;
          }
          if (shared.expired()) return;
          std::this_thread::sleep_for(kStoreRetry);
        }
      }
    }
    write_stderr_line("Visuals IPC listening at " + server->connection().url + " (token written to " +
                      server->connection().path + ")");
    // The registry keeps the server for the life of the application; without one (the
    // application is ending) it stops here.
    if (std::shared_ptr<contract::SharedObjects> registry = shared.lock()) registry->put(server);
  } catch (...) {
    write_stderr_line("Visuals IPC failed to start: " + to_error(std::current_exception()).chain());
  }
}

void run_bootstrap(const runtime::CoreRuntime& runtime, approvals::ApprovalBroker& broker,
                   session::PageEmitter& page, const codex::CodexManager* agents,
                   const std::function<void()>& settled) noexcept {
  try {
    runtime.bootstrap(page);
  } catch (...) {
    write_stderr_line("CoreRuntime bootstrap failed: " + to_error(std::current_exception()).chain());
  }
  try {
    broker.expire_restored(page);
  } catch (...) {
    write_stderr_line("approval restore failed: " + to_error(std::current_exception()).chain());
  }
  // A turn the previous process left running has no agent any more: its conversation would
  // wait for it for good.
  if (agents) agents->settle_orphaned_turns(page);
  // The optimizer runtime an earlier process left running when it was killed with its process
  // watcher ends, as do the processes its runs left.
  try {
    runtime.optimizer_manager->end_left_behind_runtime();
  } catch (...) {
    write_stderr_line("ending the optimizer runtime left running failed: " + to_error(std::current_exception()).chain());
  }
  // Likewise an optimizer run whose worker was in a process that ended without closing it: its
  // processes are ended and the run interrupted, or followed again where it runs elsewhere.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      runtime.optimizers.settle_unfinished_runs();
      break;
    } catch (...) {
      const Error failure = to_error(std::current_exception());
      write_stderr_line("optimizer run settlement failed: " + failure.chain());
      // On a full disk even the store's reads need room: the evaluation output the runs left
      // unsettled gives it back (told on each run as it is settled), and the settling goes again.
      if (attempt > 0 || !storage::lacks_room(failure) ||
          optimizers::eval_recipes::give_up_left_output(optimizers::eval_recipes::eval_home() / "runs") == 0) {
        break;
      }
    }
  }
  if (settled) {
    try {
      settled();
    } catch (...) {
      // Nobody waits any more.
    }
  }
  try {
    optimizers::end_left_behind_run_processes(runtime.optimizers);
  } catch (...) {
    write_stderr_line("ending the processes optimizer runs left running failed: " +
                      to_error(std::current_exception()).chain());
  }
  try {
    // Runs the previous process left active are settled before their sessions poll again.
    runtime.resume_vantel_providers_inner(true);
  } catch (...) {
    write_stderr_line("Vantel restart reconciliation failed: " + to_error(std::current_exception()).chain());
  }
  diagnostics::DiagnosticsService::start(runtime.diagnostics);
}

void drain_services(const contract::SharedObjects& shared) noexcept {
  // The agents first: their tool servers may still be talking to the services below.
  if (auto agents = shared.get<codex::CodexManager>()) agents->stop_all_agents();
  // Then the optimizer workers: each ends its run's processes with their groups and records the
  // run as interrupted by the exit, while the optimizer runtime below still answers.
  if (auto optimizers = shared.get<optimizers::OptimizerService>()) {
    try {
      for (const std::string& run_id : optimizers->stop_workers(kOptimizerWorkersStopLimit)) {
        write_stderr_line("optimizer worker of run " + run_id + " was still running at exit");
      }
    } catch (...) {
      report("stop optimizer workers: " + to_error(std::current_exception()).chain());
    }
  }
  if (auto supervisor = shared.get<runtime::ServiceSupervisor>()) supervisor->drain_all();
}

Application::Application()
    : shared_(std::make_shared<contract::SharedObjects>()),
      handle_(std::make_shared<ShellHandle>()),
      dispatcher_(make_dispatcher(shared_, handle_)) {}

shell::ShellHooks Application::hooks() const {
  shell::ShellHooks hooks;
  hooks.setup = [shared = shared_, handle = handle_](shell::Shell&) { set_up(shared, handle, handle); };

  // A second launch only brings the existing window forward; its arguments change nothing.
  hooks.second_instance = [](shell::Shell& shell, const std::vector<std::string>&, const std::string&) {
    shell.show_window("main");
    shell.focus_window("main");
  };

  // The window is created hidden and shown once its page has finished loading, on every load.
  hooks.page_load = [shared = shared_, reported = false](shell::Shell& shell, std::string_view label,
                                                         shell::LoadEvent event) mutable {
    if (label != "main" || event != shell::LoadEvent::Finished) return;
    shell.maximize_window("main");
    shell.show_window("main");
    // Whichever comes first, this or the bootstrap task, starts the diagnostics service.
    diagnostics::DiagnosticsService::start(shared->get<diagnostics::DiagnosticsService>());
    if (!reported && std::getenv("ORVEX_DESKTOP_STARTUP_TIMING") != nullptr) {
      reported = true;
      if (auto ms = ms_since_process_start()) {
        report("page loaded " + std::to_string(*ms) + " ms after process start");
      }
    }
  };

  // Both the exit request and the exit stop the managed services; the exit is never vetoed.
  hooks.run_event = [shared = shared_](shell::Shell&, shell::RunEvent) { drain_services(*shared); };
  return hooks;
}

shell::CommandHandler Application::command_handler() const { return app::command_handler(dispatcher_); }

}  // namespace orvex::app

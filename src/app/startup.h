// Start-up of the desktop application: the set-up sequence that opens the runtime on the data
// root, shares the long-lived objects with page commands and starts the background tasks; and
// the shell's hooks around it (page load, second launch, exit). Services that do not exist yet
// have a marked line at the place where their step belongs.
//
// Threads: set_up and the hooks run on the shell's main thread; the tasks run on the process
// pool. The shared objects are safe to use from any thread.
#pragma once

#include <chrono>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "app/app_handle.h"
#include "approvals/broker.h"
#include "codex/manager.h"
#include "contract/dispatcher.h"
#include "contract/shared.h"
#include "runtime/core_runtime.h"
#include "session/page_emitter.h"
#include "shell/page_call.h"
#include "shell/shell.h"

namespace orvex::app {

/// Runs the set-up sequence on instance::data_root(): marks the instance manifest running,
/// opens CoreRuntime, creates the local inference manager (registered with the supervisor and
/// shared as devure::DevureManager and devure::LocalServer) and the approval broker, shares the
/// runtime and its parts, the backend settings observer, the install state, the container
/// hydrator, the broker, the conversation closer of the workspace scope commands and the
/// service supervisor in `shared`, then starts the event forwarder, the local inference status
/// relay and the bootstrap task, all sending to `page`, and the tool loopback
/// start-up (its routes reach `shared` and `app`, which may be null without a window). Returns
/// at once; the tasks go on. The store as the page's diagnostics reach it is shared first
/// (storage::StoreWait). Where the runtime cannot be opened for lack of room, it returns all the
/// same: the wait holds the words naming the disk, and a task tries again (every 2 s, and on each
/// look of the diagnostics) until the runtime opens, then carries out the rest of the sequence.
/// Throws Error "open CoreRuntime: {failure}", the failure with its whole chain of causes, when
/// the runtime cannot be opened for another reason; nothing else is shared and no task is started
/// then.
void set_up(const std::shared_ptr<contract::SharedObjects>& shared, const std::shared_ptr<session::PageEmitter>& page,
            const std::shared_ptr<contract::AppHandle>& app = nullptr);

/// The tool loopback start-up task: serves the runtime's route table on a new port with a new
/// token, writes the connection file into `data_root` and prints "Visuals IPC listening at
/// {url} (token written to {path})", or "Visuals IPC failed to start: {failure}" with the
/// failure's whole chain of causes. A start that finds no room for the connection file (a full
/// disk) waits for `room_given_back` (the bootstrap's settling of the runs, which gives back the
/// room of output it cannot take in), then tries again every 2 s until there is room (while
/// `shared` lives), telling the full disk once. The
/// running server is shared in `shared` (as ipc::ToolLoopbackServer) for the life of the
/// application. Runs on the calling thread.
void start_tool_loopback(const std::weak_ptr<contract::SharedObjects>& shared,
                         const std::shared_ptr<contract::AppHandle>& app,
                         const std::shared_ptr<diagnostics::DiagnosticsService>& diagnostics,
                         const std::filesystem::path& data_root,
                         std::shared_future<void> room_given_back = {});

/// The bootstrap task: journals and broadcasts "runtime.ready", expires the approvals that the
/// previous run left open, interrupts the agent turns it left running (when `agents` is given),
/// so that their conversations take a new prompt at once, then the further start-up steps of services that exist, the last the
/// start of the diagnostics service. A failure is one line on standard error ("CoreRuntime
/// bootstrap failed: {failure}", "approval restore failed: {failure}", each with its whole chain
/// of causes) and the next step still runs. `settled`, when given, is called once the optimizer
/// runs an earlier process left are settled (whatever came of it).
void run_bootstrap(const runtime::CoreRuntime& runtime, approvals::ApprovalBroker& broker,
                   session::PageEmitter& page, const codex::CodexManager* agents = nullptr,
                   const std::function<void()>& settled = {}) noexcept;

/// How long the exit waits for the optimizer workers to end their runs.
inline constexpr std::chrono::milliseconds kOptimizerWorkersStopLimit{10000};

/// The exit's one path, in order: the agents stop; the optimizer workers stop (each ends its
/// run's process groups and records the run interrupted by the exit; no worker starts after);
/// then the managed services of the shared supervisor (the optimizer runtime among them). What
/// is not shared is skipped. Blocks.
void drain_services(const contract::SharedObjects& shared) noexcept;

/// The application as the shell runs it: the shared objects, the handle on the window and the
/// command dispatcher over them. Made before the shell; attach the shell while it runs.
class Application {
 public:
  Application();

  /// The shell's hooks: set-up, page load (maximize and show "main", and start the diagnostics
  /// service unless the bootstrap task has), second launch (show and focus "main") and exit
  /// (drain the supervisor on both exit events).
  shell::ShellHooks hooks() const;
  /// The shell's command handler over the dispatcher.
  shell::CommandHandler command_handler() const;

  const std::shared_ptr<contract::SharedObjects>& shared() const { return shared_; }
  const std::shared_ptr<ShellHandle>& handle() const { return handle_; }
  const std::shared_ptr<const contract::Dispatcher>& dispatcher() const { return dispatcher_; }

 private:
  std::shared_ptr<contract::SharedObjects> shared_;
  std::shared_ptr<ShellHandle> handle_;
  std::shared_ptr<const contract::Dispatcher> dispatcher_;
};

}  // namespace orvex::app

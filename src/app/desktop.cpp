#include "app/desktop.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "core/error.h"
#include "core/files.h"
#include "core/report.h"
#include "instance/instance.h"
#include "instance/withheld.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "visuals/render_child.h"

namespace orvex::app {

namespace {

// Builds the shell context on a thread of its own with a stack of kContextThreadStack, while the
// calling thread waits. Nothing, once the reason is printed, when the thread cannot be made or
// the context cannot be built.
std::optional<shell::ShellContext> build_context_on_thread(const shell::PageAssetTable& page,
                                                           const shell::WindowIcon* icon) {
  struct Job {
    const shell::PageAssetTable* page;
    const shell::WindowIcon* icon;
    std::optional<shell::ShellContext> context;
    std::string failure;
  } job{&page, icon, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "orvex-context");
        try {
          job->context.emplace(shell::build_shell_context(*job->page, job->icon));
        } catch (...) {
          job->failure = to_error(std::current_exception()).chain();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    write_stderr_line(std::string("unable to create thread with 8MiB stack: ") + errno_text(created));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    report("creating the generated shell context failed: " + job.failure);
  }
  return std::move(job.context);
}

}  // namespace

int run(int argc, char** argv, const shell::PageAssetTable& page, const shell::WindowIcon* icon) {
  // A diagram render child only renders: no window, no runtime.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (visuals::mermaid::hidden_mode_requested(args)) return visuals::mermaid::run_hidden_mode(args);
  // Before any thread or child starts (main has already kept new files private, as every
  // executable of ours does): the web view's processes never see a provider key.
  instance::withhold_secrets_from_children();
  // Most of the desktop's threads (worker pools, servers, GTK's and WebKit's own) wait nearly all
  // the time; glibc would still give each thread that allocates an arena of its own, whose pages
  // it keeps. Two arenas serve what the threads allocate and hold several MiB less at idle.
  mallopt(M_ARENA_MAX, 2);
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
  }

  try {
    std::optional<shell::ShellContext> built = build_context_on_thread(page, icon);
    if (!built) return 101;
    shell::ShellContext context = std::move(*built);
    std::filesystem::path root = instance::data_root();
    // The default data root keeps the plain identifier; another root is another application.
    std::optional<std::filesystem::path> moved;
    if (std::getenv(instance::kDataRootVariable) != nullptr) moved = root;
    shell::ShellOptions options{
        .application_id = shell::application_id(context.identity.identifier, moved),
        .storage_dir = root / "webview",
        .lock_file = root / "orvex-desktop.lock",
        .automation = automation,
    };
    Application application;
    shell::Shell shell(std::move(context), std::move(options), application.hooks(), application.command_handler());
    // Tasks and commands still running when the shell goes away find no window.
    struct Attached {
      ShellHandle& handle;
      ~Attached() { handle.attach(nullptr); }
    } attached{*application.handle()};
    application.handle()->attach(&shell);
    return shell.run();
  } catch (...) {
    write_stderr_line("error while building Orvex Desktop: " + to_error(std::current_exception()).chain());
    return 101;
  }
}

}  // namespace orvex::app

#include "shell/shell.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "shell/shell_impl.h"

namespace orvex::shell {

namespace {

std::thread::id g_main_thread;

// A session bus is reachable when its address is known (the variable, or the per-user socket
// that GLib falls back to) and a connection succeeds. Without one, GLib would try to start a bus
// of its own for the display, which a single-instance check must not depend on.
bool session_bus_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    if (runtime == nullptr || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored)) {
      return false;
    }
  }
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    g_error_free(error);
    return false;
  }
  g_object_unref(connection);
  return true;
}

gboolean quit_on_signal(gpointer data) {
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

// --- Impl -----------------------------------------------------------------------------------

Shell::Impl::~Impl() = default;

void Shell::Impl::on_main(std::function<void(Impl&)> task) {
  if (std::this_thread::get_id() == g_main_thread) {
    task(*this);
    return;
  }
  struct Hop {
    std::weak_ptr<Impl> impl;
    std::function<void(Impl&)> task;
  };
  auto* hop = new Hop{weak_from_this(), std::move(task)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* hop = static_cast<Hop*>(data);
        if (auto impl = hop->impl.lock()) hop->task(*impl);
        return G_SOURCE_REMOVE;
      },
      hop, [](gpointer data) { delete static_cast<Hop*>(data); });
}

void Shell::Impl::on_main_later(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void Shell::Impl::activate() {
  if (activated) {
    if (hooks.second_instance) {
      run_hook("the second-launch hook", [&] { hooks.second_instance(*owner, {}, {}); });
    }
    return;
  }
  activated = true;
  {
    // Without GPU compositing the page reaches the window as shared-memory pictures; WebKit's
    // DMA-BUF renderer would only start a GL driver here that nothing draws with (with a
    // software driver: a set of rasterizer threads and their buffers).
    ScopedEnvironment no_dmabuf_renderer(
        "WEBKIT_DISABLE_DMABUF_RENDERER", "1",
        hardware_acceleration_policy(options.automation) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    create_window();
  }
  if (!hooks.setup) return;
  try {
    hooks.setup(*owner);
  } catch (...) {
    fail_setup(to_error(std::current_exception()).chain());
  }
}

void Shell::Impl::fail_setup(const std::string& text) {
  write_stderr_line("Failed to setup app: error encountered during setup hook: " + text);
  exit_status = 1;
  g_application_quit(G_APPLICATION(app));
}

// --- Shell ----------------------------------------------------------------------------------

Shell::Shell(ShellContext context, ShellOptions options, ShellHooks hooks, CommandHandler commands)
    : impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  impl_->context = std::move(context);
  impl_->options = std::move(options);
  impl_->hooks = std::move(hooks);
  impl_->commands = std::move(commands);
}

Shell::~Shell() = default;

int Shell::run() {
  Impl& impl = *impl_;
  g_main_thread = std::this_thread::get_id();

  // The session bus hands a second launch to the running instance. Without one, GLib would try
  // to start a bus of its own for the display; the lock below keeps the instance single instead.
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (!session_bus_available()) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    flags = G_APPLICATION_NON_UNIQUE;
  }
  {
    // GDK probes GL when it opens the display, for visuals that only GL drawing needs; a web
    // view that composites without the GPU has no use for them.
    ScopedEnvironment no_gl("GDK_GL", "disable",
                            hardware_acceleration_policy(impl.options.automation) ==
                                WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open the display");
  }
  if (!g_application_id_is_valid(impl.options.application_id.c_str())) {
    report("invalid application id " + impl.options.application_id);
    return 1;
  }
  impl.app = gtk_application_new(impl.options.application_id.c_str(), flags);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl.app), nullptr, &error)) {
    // GLib can refuse without saying why (a failed internal check leaves the error unset).
    report(std::string("cannot register the application: ") +
           (error != nullptr ? error->message : "no reason given"));
    g_clear_error(&error);
    g_clear_object(&impl.app);
    return 1;
  }
  // The primary instance also holds a lock in the data root, so that instances on different
  // buses (or with no bus) never share one data root.
  if (!g_application_get_is_remote(G_APPLICATION(impl.app))) {
    bool unusable = false;
    try {
      impl.lock = InstanceLock::acquire(impl.options.lock_file);
    } catch (const Error& failure) {
      // A lock that cannot even be created means the data root is unusable; the set-up hook
      // opens it next and reports why, so the launch goes on to that clear failure.
      report(failure.message());
      unusable = true;
    }
    if (!impl.lock && !unusable) {
      report("another instance is running with this data root and cannot be reached");
      g_clear_object(&impl.app);
      return 0;
    }
  }

  // The application's own Quit (its menu, the desktop's) closes the window as the user's close
  // does: asking first while the page holds unsaved texts.
  GSimpleAction* quit_action = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit_action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     static_cast<Impl*>(data)->close_as_asked();
                   }),
                   &impl);
  g_action_map_add_action(G_ACTION_MAP(impl.app), G_ACTION(quit_action));
  g_object_unref(quit_action);

  g_signal_connect(impl.app, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer data) {
                     static_cast<Impl*>(data)->activate();
                   }),
                   &impl);
  gulong on_removed = g_signal_connect(
      impl.app, "window-removed",
      G_CALLBACK(+[](GtkApplication* app, GtkWindow*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (gtk_application_get_windows(app) != nullptr || !impl->hooks.run_event) return;
        run_hook("the run-event hook",
                 [&] { impl->hooks.run_event(*impl->owner, RunEvent::ExitRequested); });
      }),
      &impl);
  guint on_int = g_unix_signal_add(SIGINT, quit_on_signal, impl.app);
  guint on_term = g_unix_signal_add(SIGTERM, quit_on_signal, impl.app);

  impl.dispatcher = std::make_unique<WorkerPool>(WorkerPool::Options{
      .threads = 1, .max_blocking_threads = 0, .name = "orvex-dispatch"});
  char program[] = "orvex-desktop";
  char* argv[] = {program, nullptr};
  int status = g_application_run(G_APPLICATION(impl.app), 1, argv);
  g_source_remove(on_int);
  g_source_remove(on_term);

  g_signal_handler_disconnect(impl.app, on_removed);
  if (impl.activated && impl.hooks.run_event) {
    run_hook("the run-event hook", [&] { impl.hooks.run_event(*this, RunEvent::Exit); });
  }
  impl.dispatcher->shutdown();
  if (impl.window != nullptr) gtk_widget_destroy(GTK_WIDGET(impl.window));
  impl.window = nullptr;
  impl.view = nullptr;
  if (impl.web_context != nullptr) g_object_unref(impl.web_context);
  impl.web_context = nullptr;
  g_object_unref(impl.app);
  impl.app = nullptr;
  impl.lock.reset();
  return impl.exit_status != 0 ? impl.exit_status : status;
}

void Shell::emit(std::string event, const nlohmann::json& payload) {
  emit_json_text(std::move(event), json::dump_compact(payload));
}

void Shell::emit_json_text(std::string event, std::string payload) {
  emit_json_text(std::move(event), std::move(payload), {});
}

void Shell::emit_json_text(std::string event, std::string payload, std::function<void()> delivered) {
  // Events that come faster than the main thread hands them on (a streamed answer's pieces)
  // wait in the outbox and reach the page together, in one script instead of one each.
  if (!impl_->post_event({std::move(event), std::move(payload), std::move(delivered)})) return;
  impl_->on_main([](Impl& impl) { impl.deliver_outbox(); });
}

void Shell::quit() {
  impl_->on_main([](Impl& impl) {
    if (impl.app != nullptr) g_application_quit(G_APPLICATION(impl.app));
  });
}

void Shell::show_window(std::string label) {
  impl_->on_main([label = std::move(label)](Impl& impl) {
    if (GtkWindow* window = impl.window_by_label(label)) gtk_widget_show(GTK_WIDGET(window));
  });
}

void Shell::focus_window(std::string label) {
  impl_->on_main([label = std::move(label)](Impl& impl) {
    if (GtkWindow* window = impl.window_by_label(label)) gtk_window_present(window);
  });
}

void Shell::maximize_window(std::string label) {
  impl_->on_main([label = std::move(label)](Impl& impl) {
    if (GtkWindow* window = impl.window_by_label(label)) gtk_window_maximize(window);
  });
}

const ShellContext& Shell::context() const { return impl_->context; }

}  // namespace orvex::shell

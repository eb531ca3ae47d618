// The window "main" and its web view: storage, the page scheme, the injected bridge, navigation
// limits, automation, and the reception of page calls.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "shell/asset_service.h"
#include "shell/bridge_protocol.h"
#include "shell/drop_events.h"
#include "shell/shell_impl.h"

namespace orvex::shell {

namespace {

// Answers one request for the page scheme; `data` is the Impl that create_window registered. The
// work sits inside the try because a C++ exception must not unwind through WebKit's C frames. A
// missing asset table or a failed lookup therefore ends the request with a "not found" error, and
// the page sees a failed load instead of a request that never finishes.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  try {
    if (impl->context.assets == nullptr) throw Error("the page is not compiled in");
    ServedAsset asset =
        serve_asset(*impl->context.assets, impl->context.content_security_policy, uri);
    gsize size = asset.body.size();
    // g_bytes_new copies the body, so the response does not depend on `asset`, which is gone when
    // this function returns. The stream and then the response take their own references, which is
    // why each local one is dropped straight after it is handed on.
    GBytes* bytes = g_bytes_new(asset.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset.mime_type.c_str());
    if (asset.content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  asset.content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kPageOrigin).c_str());
    // The response takes over `headers` here, so they are not released in this function.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  } catch (const std::exception& failure) {
    report(std::string("page request ") + uri + " failed: " + failure.what());
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", failure.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

// The window shows the page's document alone, loaded by the shell itself: every other navigation
// (a link's, a script's, a reload's, whatever its origin) and every request for a new window is
// refused. A new document would drop every text the user typed into the old one; with the content
// security policy (default-src 'self') this also keeps foreign documents, which could post page
// calls, out of the view. The page opens its links itself (opener|open_url, workspace_open_file).
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  // Returning FALSE leaves the decision to WebKit's default handling, while TRUE says it was
  // settled here. Decisions of other types, such as those about a response, go the default way.
  Shell::Impl* impl = static_cast<Shell::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view url = uri != nullptr ? uri : "";
  // `own_load` is set by load_page and cleared when a document commits, so the permission covers
  // the shell's own load and not what the page starts afterwards. A new-window request never
  // reaches allows_navigation, because the type is tested first.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      allows_navigation(impl->context, url, impl->own_load)) {
    return FALSE;
  }
  report("refused to open " + std::string(url) + " in the window");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: answers meant for the old one, its event listeners and what it said was
    // unsaved are void.
    ++impl->page_generation;
    // The shell's load has arrived, so the permission that load_page gave is used up.
    impl->own_load = false;
    impl->listeners.clear();
    impl->unsaved_texts.clear();
    return;
  }
  // The hook hears of the start and the end only; a redirect is skipped here and a commit has
  // returned above. The start comes before the commit, so at that moment `page_generation` and the
  // listeners still belong to the previous document.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (!impl->hooks.page_load || view != impl->view) return;
  run_hook("the page-load hook", [&] {
    impl->hooks.page_load(*impl->owner, impl->context.window.label,
                          event == WEBKIT_LOAD_STARTED ? LoadEvent::Started : LoadEvent::Finished);
  });
}

// Hands the driver the view that already exists, because the shell has one window and opens no
// further views for a session. WebKit accepts this view because create_window built it with
// "is-controlled-by-automation" set.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell::Impl*>(data)->view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "orvex-desktop");
  webkit_application_info_set_version(info, 0, 4, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session asks for its view through this signal, so it has to be connected while the session
  // is being announced, before the driver's first request.
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}

// Whether a drag offers a list of URIs, which is how files travel.
bool offers_files(GdkDragContext* drag) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  // The list belongs to the drag context and is not freed here. Atoms are interned, so comparing
  // the pointers is enough to compare the names.
  for (GList* target = gdk_drag_context_list_targets(drag); target != nullptr; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  }
  return false;
}

}  // namespace

// The web view composites without the GPU: the workbench is text and a terminal, and GPU
// compositing costs an idle window about 120 MiB more. A window driven by WebDriver composites
// with it, since the driver's screenshots are taken from the compositor.
// ORVEX_DESKTOP_HARDWARE_ACCELERATION ("always" or "never") overrides both.
WebKitHardwareAccelerationPolicy hardware_acceleration_policy(bool automation) {
  // The match is exact: an unset variable, an empty one or a value such as "Always" falls through
  // to the choice made from `automation`.
  const char* value = std::getenv("ORVEX_DESKTOP_HARDWARE_ACCELERATION");
  const std::string_view chosen = value != nullptr ? value : "";
  if (chosen == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (chosen == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  return automation ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Runs for each pointer movement of a drag over the view. The first one resets the state and asks
// for the paths, and drag_data_received sends the enter event once they arrive. Movements before
// that only update the position, so the page never gets an over event ahead of its enter event.
// Returning TRUE accepts the position and ends the emission before WebKit's own handler.
gboolean drag_motion(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!offers_files(drag)) return FALSE;
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  Shell::Impl::DragState& state = impl->drag;
  state.x = x;
  state.y = y;
  if (!state.active) {
    // Clears what an earlier drag left behind. The reset also wipes the position stored just
    // above, so it is stored again.
    state = Shell::Impl::DragState{};
    state.active = true;
    state.x = x;
    state.y = y;
    gtk_drag_get_data(widget, drag, uri_list_atom(), time);  // the paths, for the enter event
  } else if (state.entered) {
    impl->deliver_event(std::string(kDragOverEvent), json::dump_compact(drag_position(x, y)));
  }
  return TRUE;
}

void drag_leave(GtkWidget*, GdkDragContext* drag, guint, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!offers_files(drag)) return;
  // GTK leaves just before it drops: the leave counts only when no drop follows.
  std::weak_ptr<Shell::Impl> weak = impl->weak_from_this();
  // Each leave takes a number, and the deferred check acts only if its number is still the latest.
  // If the counter stands at 3, this leave keeps 4; a second leave before the callback runs makes
  // it 5, and the first callback then does nothing.
  std::uint64_t generation = ++impl->drag.leave_generation;
  impl->on_main_later([weak, generation] {
    auto impl = weak.lock();
    // The weak pointer covers a shell that is gone before the callback runs. `dropping` is set by
    // drag_drop, which by then has run if the leave was the one before a drop; resetting the state
    // here would lose that drop.
    if (!impl || impl->drag.dropping || impl->drag.leave_generation != generation) return;
    bool entered = impl->drag.entered;
    impl->drag = Shell::Impl::DragState{};
    // The page hears of a leave only if it was told of the enter, so the two events stay paired.
    if (entered) impl->deliver_event(std::string(kDragLeaveEvent), "null");
  });
}

gboolean drag_drop(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!offers_files(drag)) return FALSE;
  // Set before the data is requested, because drag_data_received serves both requests and tells a
  // drop from a mere movement by this flag alone.
  impl->drag.dropping = true;
  impl->drag.x = x;
  impl->drag.y = y;
  gtk_drag_get_data(widget, drag, uri_list_atom(), time);
  // TRUE accepts the drop and obliges the widget to call gtk_drag_finish, which drag_data_received
  // does when the data arrives.
  return TRUE;
}

// Receives the URI list for two different requests: the one drag_motion makes to learn the paths
// for the enter event, and the one drag_drop makes for the drop itself. The coordinates GTK passes
// are ignored in favour of those the two handlers stored.
void drag_data_received(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
                        guint time, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!offers_files(drag)) return;
  // This signal has no return value with which to claim the data, so the emission is stopped
  // explicitly to keep WebKit's handler from treating it as its own.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* bytes = gtk_selection_data_get_data(selection);
  gint length = gtk_selection_data_get_length(selection);
  std::vector<std::string> paths;
  if (bytes != nullptr && length > 0) {
    paths = paths_from_uri_list(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  }
  Shell::Impl::DragState& state = impl->drag;
  if (state.dropping) {
    // The source is told of success only if at least one path was found. The FALSE says it must
    // not delete its data, in keeping with the copy action offered in drag_motion.
    gtk_drag_finish(drag, !paths.empty(), FALSE, time);
    // The copy keeps the position and the `entered` flag for the events below, while the shared
    // state is already clean for the next drag when they are delivered.
    Shell::Impl::DragState ended = state;
    state = Shell::Impl::DragState{};
    if (!paths.empty()) {
      impl->deliver_event(std::string(kDragDropEvent), json::dump_compact(drag_payload(paths, ended.x, ended.y)));
    } else if (ended.entered) {
      // A drop without usable paths is reported as a leave, so a page that was shown the enter
      // event can end its drag display.
      impl->deliver_event(std::string(kDragLeaveEvent), "null");
    }
  } else if (!state.entered && !paths.empty()) {
    // The answer to the request from drag_motion. Marking the drag as entered lets later movements
    // send over events and keeps a second answer from sending another enter event. The position is
    // the latest one stored, which may be newer than the request.
    state.entered = true;
    impl->deliver_event(std::string(kDragEnterEvent), json::dump_compact(drag_payload(paths, state.x, state.y)));
  }
}

}  // namespace

void Shell::Impl::handle_file_drops() {
  // Connected before WebKit's own handlers run (these signals run their class handler last), so
  // a drag of files never reaches the page as a navigation or a browser drop.
  g_signal_connect(view, "drag-motion", G_CALLBACK(drag_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(drag_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_received), this);
}

// Builds everything from the inside out: the web context and its scheme, the message handler and
// script, the settings, the view, and then the window around it. The context, content manager and
// settings go to the view as construction properties, so they must be complete before it. The page
// is loaded last, when all signal handlers are connected and none of its first events can be
// missed.
void Shell::Impl::create_window() {
  const WindowConfig& config = context.window;

  std::string data_dir = (options.storage_dir / "data").string();
  std::string cache_dir = (options.storage_dir / "cache").string();
  WebKitWebsiteDataManager* data_manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
      "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler(kMessageHandlerName);
  // The detail after "::" limits the signal to messages sent to this one handler name. It is
  // connected before the handler is registered, so no message can arrive while nobody listens.
  std::string signal = "script-message-received::" + handler;
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
                     static_cast<Shell::Impl*>(data)->receive_message(result);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  std::string bridge(kBridgeScript);
  // Injected at document start, so the bridge exists before any script of the page runs, and only
  // into the top frame, so embedded frames do not get it. The two null lists mean that no address
  // filter applies.
  WebKitUserScript* script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, hardware_acceleration_policy(options.automation));

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                      "user-content-manager", content, "settings", settings,
                                      "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                      nullptr));
  // The view holds its own references to both objects.
  g_object_unref(content);
  g_object_unref(settings);

  // Maps byte channels to the 0 to 1 range of GdkRGBA: 255 gives 1.0 and 51 gives 0.2.
  GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                     config.background.blue / 255.0, config.background.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
  if (context.file_drop) handle_file_drops();
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), this);
  // Closing the window is not the page's to ask (window.close() is ignored); a WebDriver session
  // that ends closes it.
  if (options.automation) {
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto* impl = static_cast<Shell::Impl*>(data);
                       if (impl->window != nullptr) gtk_widget_destroy(GTK_WIDGET(impl->window));
                     }),
                     this);
  }
  // A page whose web process died is loaded again, unless it died within the last 10 seconds
  // too (a page that keeps crashing is left as it is).
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
                     auto* impl = static_cast<Shell::Impl*>(data);
                     // Its texts went with it: a close no longer has anything to ask about.
                     impl->unsaved_texts.clear();
                     // Static, so it outlives the single signal; 0 stands for "no reload yet".
                     // Times are monotonic microseconds, so the limit is 10,000,000 and a change
                     // of the wall clock does not matter. With a reload at 100 s, an end at 104 s
                     // is left alone and one at 111 s reloads again. A refused reload does not
                     // move the stored time.
                     static gint64 last_reload = 0;
                     gint64 now = g_get_monotonic_time();
                     if (last_reload != 0 && now - last_reload < 10 * G_USEC_PER_SEC) {
                       report("the page's web process ended again; not reloading");
                       return;
                     }
                     last_reload = now;
                     report("the page's web process ended; reloading the page");
                     if (view == impl->view) impl->load_page();
                   }),
                   this);

  window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  // Only the minimum size is flagged as valid, so GTK ignores the other fields of `limits`.
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_accept_focus(window, config.focus);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.maximized) gtk_window_maximize(window);

  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }",
                config.background.red, config.background.green, config.background.blue,
                config.background.alpha / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  // The style applies to this window's own context and not to other widgets; the context keeps its
  // own reference to the provider.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  // The user's close asks first while the page holds unsaved texts (close_question.cpp).
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     return static_cast<Shell::Impl*>(data)->ask_before_closing() ? TRUE : FALSE;
                   }),
                   this);
  // Destroying the window destroys the view inside it. Clearing both pointers is what lets
  // load_page, evaluate and receive_message notice a closed window instead of using a dead widget.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Shell::Impl*>(data);
                     impl->window = nullptr;
                     impl->view = nullptr;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // The window stays hidden until the page-load hook shows it.
  if (config.visible) gtk_widget_show(GTK_WIDGET(window));

  // The buffer must hold exactly four bytes per pixel: a 32 by 32 icon needs 4096 bytes, with 128
  // to a row. The cast comes first so that the product is computed as size_t.
  if (context.icon != nullptr && context.icon->rgba != nullptr &&
      context.icon->size == static_cast<std::size_t>(context.icon->width) * context.icon->height * 4) {
    // The pixbuf refers to the pixels without copying them and has no function to free them, so
    // `context.icon->rgba` must stay valid for as long as the window uses the icon.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon->rgba, GDK_COLORSPACE_RGB, TRUE, 8, context.icon->width,
                                               context.icon->height, context.icon->width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  load_page();
}

void Shell::Impl::load_page() {
  if (view == nullptr) return;
  // Must be set before the load starts, because decide_policy is asked about this very navigation
  // and passes the flag to allows_navigation. load_changed clears it on commit.
  own_load = true;
  webkit_web_view_load_uri(view, page_document_url(context).c_str());
}

// Gives null for an unknown label and also for the right label once the window is destroyed.
GtkWindow* Shell::Impl::window_by_label(std::string_view label) const {
  return label == context.window.label ? window : nullptr;
}

// Runs a script in the page. `done`, if given, is called on every path: at once when the view is
// gone, otherwise after the script has ended or failed. A caller waiting for it is therefore not
// left hanging, but cannot tell success from failure.
void Shell::Impl::evaluate(const std::string& script, std::function<void()> done) {
  if (view == nullptr) {
    if (done) done();
    return;
  }
  if (!done) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  // WebKit calls back once the script has run in the page, or with an error when it could not.
  auto* held = new std::function<void()>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        (*done)();
      },
      held);
}

// Makes the object that answers one page call. It keeps the call's id and the page generation of
// the moment the call arrived, and holds the shell weakly, so a slow command neither keeps the
// shell alive nor touches it after its end.
Responder Shell::Impl::responder_for(std::uint64_t id, std::string command) {
  std::weak_ptr<Impl> weak = weak_from_this();
  std::uint64_t generation = page_generation;
  return Responder(std::move(command), [weak, generation, id](bool ok, std::string json_text) {
    auto impl = weak.lock();
    if (!impl) return;
    impl->on_main([generation, id, ok, json_text = std::move(json_text)](Impl& impl) {
      // Compared at delivery and not when the answer is given, since a new document may commit in
      // between. A call received in generation 3 and answered in generation 4 is dropped; its id
      // could otherwise settle an unrelated call of the new page.
      if (impl.page_generation != generation) return;
      impl.evaluate(settle_script(id, ok, json_text));
    });
  });
}

// Takes a call from the page through parsing, the check of the shown document and then one of two
// routes: "plugin:" commands go to run_operation if the grant covers them, the others to the
// dispatcher. A message that cannot be parsed yields no id to answer, so it is only reported.
void Shell::Impl::receive_message(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  BridgeMessage message;
  try {
    // The string is allocated for the caller, so it is copied and released before parsing can
    // throw.
    char* text = jsc_value_to_json(value, 0);
    std::string json_text = text != nullptr ? text : "null";
    g_free(text);
    message = parse_bridge_message(json::parse_value(json_text));
  } catch (const std::exception& failure) {
    report(std::string("ignored a malformed page call: ") + failure.what());
    return;
  }

  // Made before the checks, so that a refusal can also be sent back under the call's id.
  Responder responder = responder_for(message.id, message.command);
  // Calls are accepted only while the window shows the page's own document.
  const char* shown = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (shown == nullptr || !is_page_url(context, shown)) {
    responder.reject(acl_refusal(message.command));
    return;
  }
  if (message.command.starts_with("plugin:")) {
    // Both must hold: the grant lists the command, and it was issued for this window's label.
    if (!context.grant.allows(message.command) || context.grant.window != context.window.label) {
      responder.reject(acl_refusal(message.command));
      return;
    }
    run_operation(message.command, message.args, std::move(responder));
    return;
  }

  // The call gets a copy of the responder. The other copy stays with the job, which needs it when
  // the handler throws or does not know the command.
  PageCall call{std::move(message.command), std::move(message.args), responder};
  if (!dispatcher) return;
  // The job takes its own copy of the handler and does not capture the shell, so its only way back
  // is the responder, which passes the answer through on_main.
  dispatcher->submit([handler = commands, call = std::move(call), responder]() mutable {
    // Kept aside because `call` is moved into the handler, and the name is still needed for the
    // refusal below.
    std::string name = call.command;
    bool handled = false;
    try {
      // With no handler set this stays false, and the page gets the same answer as for an unknown
      // command.
      handled = handler && handler(std::move(call));
    } catch (const std::exception& failure) {
      responder.reject(std::string(failure.what()));
      return;
    }
    if (!handled) responder.reject(unknown_command(name));
  });
}

}  // namespace orvex::shell

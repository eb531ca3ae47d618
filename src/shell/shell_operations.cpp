// The shell operations the page may call: the application's identity, event listeners, the open
// dialog, and moving or maximizing the window from a drag region. They run on the main thread.
#include "core/chosen_files.h"
#include "core/error.h"
#include "core/json.h"
#include "shell/bridge_protocol.h"
#include "shell/shell_impl.h"

namespace orvex::shell {

namespace {

std::string text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (!args.is_object() || it == args.end() || !it->is_string()) {
    throw Error(std::string("missing text argument `") + key + "`");
  }
  return it->get<std::string>();
}

// Accepts unsigned whole numbers alone: -1, 1.5 and "7" are refused, so an id cannot wrap on its
// way into std::uint64_t.
std::uint64_t id_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (!args.is_object() || it == args.end() || !it->is_number_unsigned()) {
    throw Error(std::string("missing id argument `") + key + "`");
  }
  return it->get<std::uint64_t>();
}

bool flag(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// "png" matches any letter case: GTK patterns are case-sensitive, so each letter becomes [pP].
std::string case_blind_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Characters without two cases, such as digits, are added as they are, with the pattern's own
    // signs escaped so that they match literally. "mp3" gives "*.[mM][pP]3".
    if (lower == upper) {
      if (c == '*' || c == '?' || c == '[' || c == ']') pattern += '\\';
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

// What the dialog's answer needs after run_operation() has returned. Allocated there, and taken
// back and freed by dialog_response().
struct DialogCall {
  Responder responder;
  bool multiple = false;
};

void dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  // Stays null when the user cancels, which the caller receives as a normal answer rather than a
  // rejection.
  nlohmann::json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    nlohmann::json paths = nlohmann::json::array();
    for (GSList* item = names; item != nullptr; item = item->next) {
      const char* name = static_cast<const char*>(item->data);
      // A file the user picked may be used where the page alone could not name it.
      remember_chosen_file(name);
      paths.push_back(name);
    }
    g_slist_free_full(names, g_free);
    // With `multiple` the answer is an array even for one file; otherwise it is the bare path,
    // such as "/a/b.png".
    if (call->multiple) {
      result = std::move(paths);
    } else if (!paths.empty()) {
      result = paths.front();
    }
  }
  call->responder.resolve(std::move(result));
  // Drops the reference from gtk_file_chooser_native_new(), which kept the dialog alive after
  // run_operation() returned.
  g_object_unref(dialog);
}

}  // namespace

void Shell::Impl::deliver_event(const std::string& event, const std::string& payload_json_text,
                                std::function<void()> delivered) {
  auto it = listeners.find(event);
  // An emptied list counts like a missing one. `delivered` still runs when nobody hears the event,
  // so a producer waiting for it does not stall.
  if (it == listeners.end() || it->second.empty() || view == nullptr) {
    if (delivered) delivered();
    return;
  }
  std::vector<std::uint64_t> callbacks;
  for (const PageListener& listener : it->second) callbacks.push_back(listener.callback);
  evaluate(deliver_script(callbacks, event, payload_json_text), std::move(delivered));
}

// Three events posted before the main thread runs give true, false, false, so one deliver_outbox()
// takes them all. A caller that ignored true would leave the events waiting, since later posts
// find the outbox non-empty and return false.
bool Shell::Impl::post_event(Outgoing outgoing) {
  std::lock_guard lock(outbox_mutex);
  outbox.push_back(std::move(outgoing));
  return outbox.size() == 1;
}

void Shell::Impl::deliver_outbox() {
  std::vector<Outgoing> taken;
  {
    std::lock_guard lock(outbox_mutex);
    // The swap empties the outbox under the lock, so the next post_event() returns true and asks
    // for a new delivery. The lock ends before the callbacks run, because a callback may emit, and
    // post_event() takes the same mutex.
    taken.swap(outbox);
  }
  std::string script;
  // Run once the script is handed to the page (events nobody listens to), or once it has run
  // there; an event that either emits comes after the script's.
  std::vector<std::function<void()>> handed, ran;
  for (Outgoing& outgoing : taken) {
    auto it = listeners.find(outgoing.event);
    // Judged at delivery rather than at the emit, so a listener added in between hears the event
    // and one removed does not.
    const bool heard = it != listeners.end() && !it->second.empty() && view != nullptr;
    if (heard) {
      std::vector<std::uint64_t> callbacks;
      for (const PageListener& listener : it->second) callbacks.push_back(listener.callback);
      script += deliver_script(callbacks, outgoing.event, outgoing.payload);
    }
    if (outgoing.delivered) (heard ? ran : handed).push_back(std::move(outgoing.delivered));
  }
  if (!script.empty() && ran.empty()) {
    evaluate(script);
  } else if (!script.empty()) {
    // The script holds the whole batch, so these callbacks run together after its last event: the
    // first event's producer waits for the others too.
    evaluate(script, [ran = std::move(ran)] {
      for (const std::function<void()>& delivered : ran) delivered();
    });
  }
  for (const std::function<void()>& delivered : handed) delivered();
}

// A call is answered by resolving, by throwing into the catch that rejects, or later by the dialog
// that takes the responder over. The order of the branches matters: those before the label check
// ignore `label`, and those before the realized check work without a realized window.
void Shell::Impl::run_operation(const std::string& operation, const nlohmann::json& args,
                                Responder responder) {
  try {
    // The branches compare what follows the seven characters of "plugin:". An operation shorter
    // than that makes substr() throw, which the catch below turns into a rejection.
    const std::string_view name = std::string_view(operation).substr(std::strlen("plugin:"));
    if (name == "app|name") return responder.resolve(context.identity.product_name);
    if (name == "app|version") return responder.resolve(context.identity.version);
    if (name == "app|identifier") return responder.resolve(context.identity.identifier);

    if (name == "event|listen") {
      std::string event = text_arg(args, "event");
      if (!is_valid_event_name(event)) throw Error("invalid event name `" + event + "`");
      // The id names this registration, not the handler: one handler registered twice gets two
      // ids, and unlisten removes just the one it is given. Delivery uses the handler.
      std::uint64_t id = next_event_id++;
      listeners[event].push_back({id, id_arg(args, "handler")});
      return responder.resolve(id);
    }
    if (name == "event|unlisten") {
      std::string event = text_arg(args, "event");
      std::uint64_t id = id_arg(args, "eventId");
      auto it = listeners.find(event);
      if (it != listeners.end()) {
        std::erase_if(it->second, [id](const PageListener& l) { return l.event_id == id; });
        if (it->second.empty()) listeners.erase(it);
      }
      return responder.resolve(nullptr);
    }

    // What closing the window would lose, in the page's words; an empty list: nothing.
    if (name == "window|unsaved_texts") {
      auto texts = args.is_object() ? args.find("texts") : args.end();
      if (!args.is_object() || texts == args.end() || !texts->is_array()) throw Error("missing list argument `texts`");
      // Collected aside first: a list such as ["a", 1] throws at its second entry and leaves the
      // earlier unsaved_texts as they were. A good list replaces the old one whole.
      std::vector<std::string> said;
      for (const nlohmann::json& text : *texts) {
        if (!text.is_string()) throw Error("`texts` must hold texts");
        said.push_back(text.get<std::string>());
      }
      unsaved_texts = std::move(said);
      return responder.resolve(nullptr);
    }

    // A link of the page that leads outside the window: web and mail links only, each to the
    // system's handler for its scheme (never a file, nor a scheme that starts a program).
    if (name == "opener|open_url") {
      std::string url = text_arg(args, "url");
      // Tested here and not in Shell::open_url(), because open_file() passes file URIs through
      // that method and this test would refuse them.
      if (!opens_outside(url)) throw Error("only web and mail links open outside the window: " + url);
      owner->open_url(url);
      return responder.resolve(nullptr);
    }

    // The window operations act on the calling window; a label names it explicitly.
    if (args.is_object() && args.contains("label") &&
        (!args["label"].is_string() || args["label"].get<std::string>() != context.window.label)) {
      throw Error("window not found: " + args["label"].dump());
    }
    if (name == "dialog|open") {
      nlohmann::json options = args.is_object() ? args.value("options", nlohmann::json::object())
                                                : nlohmann::json::object();
      if (!options.is_object()) options = nlohmann::json::object();
      bool directory = flag(options, "directory");
      bool multiple = flag(options, "multiple");
      std::string title = options.value("title", nlohmann::json()).is_string()
                              ? options["title"].get<std::string>()
                              : (directory ? "Choose a folder" : "Open");
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.c_str(), window,
          directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
          nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, multiple);
      if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
        for (const nlohmann::json& entry : *filters) {
          if (!entry.is_object()) continue;
          GtkFileFilter* filter = gtk_file_filter_new();
          if (entry.contains("name") && entry["name"].is_string()) {
            gtk_file_filter_set_name(filter, entry["name"].get<std::string>().c_str());
          }
          for (const nlohmann::json& ext : entry.value("extensions", nlohmann::json::array())) {
            if (ext.is_string()) {
              gtk_file_filter_add_pattern(filter, case_blind_pattern(ext.get<std::string>()).c_str());
            }
          }
          gtk_file_chooser_add_filter(chooser, filter);
        }
      }
      if (auto start = options.find("defaultPath"); start != options.end() && start->is_string()) {
        gtk_file_chooser_set_current_folder(chooser, start->get<std::string>().c_str());
      }
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      // The responder is given away here, so the page's options are read before this point: a
      // throw after it would reach the catch without a responder to reject.
      auto* pending = new DialogCall{std::move(responder), multiple};
      g_signal_connect(dialog, "response", G_CALLBACK(dialog_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
      return;
    }
    // From here on the operations act on the native window. A name that no branch knows also stops
    // here while the window is not realized, and so gets this error instead of the ACL text.
    if (window == nullptr || !gtk_widget_get_realized(GTK_WIDGET(window))) {
      throw Error("the window is not shown");
    }
    if (name == "window|start_dragging") {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
      return responder.resolve(nullptr);
    }
    if (name == "window|internal_toggle_maximize") {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      return responder.resolve(nullptr);
    }
    responder.reject(acl_refusal(operation));
  } catch (const std::exception& failure) {
    responder.reject(std::string(failure.what()));
  }
}

void Shell::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "no handler";
    if (error != nullptr) g_error_free(error);
    throw Error("cannot open " + url + ": " + reason);
  }
}

void Shell::open_file(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string reason = error != nullptr ? error->message : "not an absolute path";
    if (error != nullptr) g_error_free(error);
    throw Error("cannot open " + path.string() + ": " + reason);
  }
  // Copied and freed before open_url() is called, whose throw would otherwise leak the GLib
  // string.
  std::string text = uri;
  g_free(uri);
  open_url(text);
}

void Shell::choose_folder(std::string title, std::function<void(std::optional<std::string>)> answer) {
  impl_->on_main([title = std::move(title), answer = std::move(answer)](Impl& impl) {
    // The page's open dialog, asked for one folder; a refusal means it was never shown.
    Responder responder("choose_folder", [answer](bool ok, std::string json_text) {
      if (!ok) return;
      std::optional<nlohmann::json> value = json::try_parse_value(json_text);
      // The dialog's answer arrives as JSON text: a quoted path gives the path, and the null of a
      // cancel gives nullopt.
      answer(value && value->is_string() ? std::optional<std::string>(value->get<std::string>())
                                         : std::nullopt);
    });
    // `multiple` has to stay false: an array of paths is not a string, so the callback above would
    // report it as a cancel.
    nlohmann::json options = {{"title", title}, {"directory", true}, {"multiple", false}};
    // Called directly with a responder of its own, so the result goes to `answer` and not to the
    // page. The chosen folder still passes through remember_chosen_file() in dialog_response().
    impl.run_operation("plugin:dialog|open", {{"options", options}}, std::move(responder));
  });
}

}  // namespace orvex::shell

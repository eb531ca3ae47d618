// Closing the window while the page holds text the user typed and has not saved: the page keeps
// the shell told what that is (the shell operation "window|unsaved_texts"), and a close the user
// asks for is held for a question, as editors ask. The shell never waits on the page here: a page
// that is still loading, has crashed or was reloaded has said nothing, and the window closes.
// Closes that are not the user's (a WebDriver session ending, a signal) are never held.
#include <string>

#include "shell/shell_impl.h"

namespace orvex::shell {

namespace {

constexpr int kKeep = 1;
constexpr int kClose = 2;

std::string listed(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : "\n") + ("\u2022 " + text);
  return out;
}

void answered(GtkDialog* dialog, gint response, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  impl->close_question = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response != kClose) return;
  impl->close_confirmed = true;
  impl->close_as_asked();
}

}  // namespace

bool Shell::Impl::ask_before_closing() {
  if (close_confirmed || unsaved_texts.empty()) return false;
  if (close_question != nullptr) {
    gtk_window_present(GTK_WINDOW(close_question));
    return true;
  }
  GtkWidget* dialog = gtk_message_dialog_new(window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             "Close without saving your changes?");
  const std::string detail = "What you typed here has not been saved and will be lost:\n" + listed(unsaved_texts);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Keep editing", kKeep);
  GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(dialog), "Close without saving", kClose);
  gtk_style_context_add_class(gtk_widget_get_style_context(close), "destructive-action");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kKeep);
  g_signal_connect(dialog, "response", G_CALLBACK(answered), this);
  close_question = dialog;
  gtk_widget_show(dialog);
  return true;
}

void Shell::Impl::close_as_asked() {
  // GTK closes only a window that is shown; one still hidden (the page loading) holds nothing.
  if (window != nullptr && gtk_widget_get_realized(GTK_WIDGET(window))) {
    gtk_window_close(window);
  } else if (app != nullptr) {
    g_application_quit(G_APPLICATION(app));
  }
}

}  // namespace orvex::shell

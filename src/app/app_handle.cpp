#include "app/app_handle.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/url.h"
#include "shell/shell.h"

namespace orvex::app {

bool is_openable_url(std::string_view url) {
  std::optional<Url> parsed = Url::try_parse(url);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") && !parsed->host().empty();
}

void ShellHandle::attach(shell::Shell* shell) {
  std::unique_lock lock(mutex_);
  shell_ = shell;
}

void ShellHandle::emit(std::string_view event, std::string payload) { emit_paced(event, std::move(payload), {}); }

void ShellHandle::emit_paced(std::string_view event, std::string payload, std::function<void()> delivered) {
  // Checked without building a value: the text itself goes to the page, in its own key order.
  if (!nlohmann::json::accept(payload)) throw Error("the page event payload is not JSON text");
  std::shared_lock lock(mutex_);
  if (shell_ != nullptr) {
    shell_->emit_json_text(std::string(event), std::move(payload), std::move(delivered));
  } else if (delivered) {
    delivered();
  }
}

void ShellHandle::open_url(const std::string& url) {
  if (!is_openable_url(url)) throw Error("refusing to open a URL that is not http or https: " + url);
  // The opener gets the URL as this check read it, not another program's reading of the text.
  const std::string checked = Url::parse(url).str();
  std::shared_lock lock(mutex_);
  if (shell_ == nullptr) throw Error("cannot open " + url + ": the window has closed");
  shell_->open_url(checked);
}

void ShellHandle::choose_folder(std::string title, std::function<void(std::optional<std::string>)> answer) {
  std::shared_lock lock(mutex_);
  if (shell_ != nullptr) shell_->choose_folder(std::move(title), std::move(answer));
}

}  // namespace orvex::app

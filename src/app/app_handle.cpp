#include "app/app_handle.h"

#include <mutex>

#include "core/error.h"
#include "core/json.h"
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

void ShellHandle::emit(std::string_view event, std::string payload) {
  nlohmann::json value = json::parse_value(payload);
  std::shared_lock lock(mutex_);
  if (shell_ != nullptr) shell_->emit(std::string(event), std::move(value));
}

void ShellHandle::open_url(const std::string& url) {
  if (!is_openable_url(url)) throw Error("refusing to open a URL that is not http or https: " + url);
  std::shared_lock lock(mutex_);
  if (shell_ == nullptr) throw Error("cannot open " + url + ": the window has closed");
  shell_->open_url(url);
}

void ShellHandle::choose_folder(std::string title, std::function<void(std::optional<std::string>)> answer) {
  std::shared_lock lock(mutex_);
  if (shell_ != nullptr) shell_->choose_folder(std::move(title), std::move(answer));
}

}  // namespace orvex::app

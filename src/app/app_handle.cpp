/*
 * Forwards requests to the attached shell under a shared lock held for the whole shell call, so
 * attach, which locks the same mutex exclusively, cannot change the pointer midway. Where the
 * caller needs a result, the callback fills a promise and the calling thread waits on its future
 * after releasing the lock. The size, scale and existence queries share one such round trip
 * through geometry.
 */
#include "app/app_handle.h"

#include <chrono>
#include <future>
#include <mutex>
#include <unistd.h>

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

// The payload check comes before the lock, so bad JSON throws even with no shell attached, and
// delivered is then not run. An empty payload is refused too, since JSON text needs a value.
void ShellHandle::emit_paced(std::string_view event, std::string payload, std::function<void()> delivered) {
  // Checked without building a value: the text itself goes to the page, in its own key order.
  if (!nlohmann::json::accept(payload)) throw Error("the page event payload is not JSON text");
  std::shared_lock lock(mutex_);
  if (shell_ != nullptr) {
    shell_->emit_json_text(std::string(event), std::move(payload), std::move(delivered));
  } else if (delivered) {
    // Runs on the calling thread with the shared lock still held, so the callback must not call
    // attach or another method that locks this mutex.
    delivered();
  }
}

void ShellHandle::open_url(const std::string& url) {
  if (!is_openable_url(url)) throw Error("refusing to open a URL that is not http or https: " + url);
  // The opener gets the URL as this check read it, not another program's reading of the text.
  const std::string checked = Url::parse(url).str();
  // Parsing is finished before the lock is taken. The error below quotes the caller's text, while
  // the shell receives the parsed form.
  std::shared_lock lock(mutex_);
  if (shell_ == nullptr) throw Error("cannot open " + url + ": the window has closed");
  shell_->open_url(checked);
}

void ShellHandle::open_file(const std::filesystem::path& path) {
  std::shared_lock lock(mutex_);
  if (shell_ == nullptr) throw Error("cannot open " + path.string() + ": the window has closed");
  shell_->open_file(path);
}

void ShellHandle::choose_folder(std::string title, std::function<void(std::optional<std::string>)> answer) {
  std::shared_lock lock(mutex_);
  if (shell_ != nullptr) shell_->choose_folder(std::move(title), std::move(answer));
}

namespace {

// Waits for an answer that the shell gives on its main thread. The shell call is made under the
// handle's lock, the wait outside it, so a detach at exit never waits for a window operation.
template <class T>
T await_shell(std::future<T> answer, std::string_view what) {
  // A timeout ends only the wait. The request is not withdrawn, so a resize or snapshot may still
  // happen after the caller has seen the error.
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw Error(std::string(what) + ": the window did not answer");
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    throw Error(std::string(what) + ": the window has closed");
  }
}

}  // namespace

std::optional<shell::Shell::WindowGeometry> ShellHandle::geometry(std::string_view label) {
  // A promise can be moved but not copied. Sharing it lets the callback be copied and keeps the
  // promise valid if the answer comes after this call has timed out.
  auto promise = std::make_shared<std::promise<std::optional<shell::Shell::WindowGeometry>>>();
  std::future<std::optional<shell::Shell::WindowGeometry>> answer = promise->get_future();
  {
    std::shared_lock lock(mutex_);
    if (shell_ == nullptr) return std::nullopt;
    shell_->window_geometry(std::string(label), [promise](std::optional<shell::Shell::WindowGeometry> geometry) {
      promise->set_value(geometry);
    });
  }
  return await_shell(std::move(answer), "read the window");
}

// False means no shell or no geometry for the label; a shell that does not answer in time throws
// instead.
bool ShellHandle::has_window(std::string_view label) { return geometry(label).has_value(); }

double ShellHandle::scale_factor(std::string_view label) {
  std::optional<shell::Shell::WindowGeometry> found = geometry(label);
  if (!found) throw Error("the window is gone");
  return found->scale_factor;
}

contract::PixelSize ShellHandle::inner_size(std::string_view label) {
  std::optional<shell::Shell::WindowGeometry> found = geometry(label);
  if (!found) throw Error("the window is gone");
  return contract::PixelSize{found->width, found->height};
}

void ShellHandle::set_size(std::string_view label, double width, double height) {
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = promise->get_future();
  {
    std::shared_lock lock(mutex_);
    if (shell_ == nullptr) throw Error("the window has closed");
    shell_->resize_window(std::string(label), width, height, [promise](bool resized) { promise->set_value(resized); });
  }
  // A false answer from the shell becomes an error, so a normal return means it reported the
  // resize as done.
  if (!await_shell(std::move(answer), "resize the window")) throw Error("the window is gone");
}

void ShellHandle::snapshot_png(std::string_view label, const std::filesystem::path& png, std::int64_t width,
                               std::int64_t height) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> answer = promise->get_future();
  {
    std::shared_lock lock(mutex_);
    if (shell_ == nullptr) throw Error("the window has closed");
    shell_->snapshot_window(std::string(label), png, width, height,
                            [promise](std::optional<std::string> error) { promise->set_value(std::move(error)); });
  }
  // The answer carries the error text, so an empty optional means success, while even an empty
  // string would throw.
  if (std::optional<std::string> error = await_shell(std::move(answer), "snapshot the window")) throw Error(*error);
}

std::int64_t ShellHandle::process_id() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace orvex::app

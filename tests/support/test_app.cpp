/*
 * Plays the application's part in a test by recording what it is asked to do and answering folder
 * pickers from a queue. The test fills the queue and sets the browser switch, the code under test
 * calls the handle, and the test reads copies of the records. `mutex_` guards this state on both
 * sides.
 */
#include "support/test_app.h"

#include <thread>

#include "core/error.h"

namespace orvex::test {

void TestApp::choose(std::string folder) {
  std::lock_guard lock(mutex_);
  script_.push_back({PickerAnswer::Kind::folder, std::move(folder)});
}

void TestApp::cancel() {
  std::lock_guard lock(mutex_);
  script_.push_back({PickerAnswer::Kind::cancel, {}});
}

void TestApp::leave_unshown() {
  std::lock_guard lock(mutex_);
  script_.push_back({PickerAnswer::Kind::unshown, {}});
}

std::vector<std::string> TestApp::picker_titles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

std::shared_ptr<TestApp> TestApp::with_browser() {
  auto app = std::make_shared<TestApp>();
  app->allow_browser();
  return app;
}

void TestApp::allow_browser(bool allowed) {
  std::lock_guard lock(mutex_);
  browser_ = allowed;
}

std::vector<std::string> TestApp::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void TestApp::emit(std::string_view event, std::string payload) {
  std::lock_guard lock(mutex_);
  record(event, std::move(payload));
}

void TestApp::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  // Throws before recording, so a refused URL does not appear in opened().
  if (!browser_) throw Error("no browser");
  opened_.push_back(url);
}

void TestApp::open_file(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened_files_.push_back(path.string());
}

std::vector<std::string> TestApp::opened_files() const {
  std::lock_guard lock(mutex_);
  return opened_files_;
}

void TestApp::choose_folder(std::string title, std::function<void(std::optional<std::string>)> answer) {
  // A fresh PickerAnswer is a cancel, which serves an empty queue. After choose("/a") alone, the
  // first picker answers "/a" and the second nullopt.
  PickerAnswer next;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is looked at, so unshown pickers leave a title too.
    titles_.push_back(std::move(title));
    if (!script_.empty()) {
      next = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (next.kind == PickerAnswer::Kind::unshown) return;  // `answer` is dropped unanswered
  std::optional<std::string> chosen;
  if (next.kind == PickerAnswer::Kind::folder) chosen = std::move(next.folder);
  // The thread owns its captures and does not touch this object, so it may outlive it. Nothing
  // joins it: a test has to wait for the answer itself.
  std::thread([answer = std::move(answer), chosen = std::move(chosen)] { answer(chosen); }).detach();
}

}  // namespace orvex::test

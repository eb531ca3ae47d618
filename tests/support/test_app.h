// An application handle for command tests: it records the page events it is given (PageEvents),
// refuses to open URLs until the test lets the browser open them (then records them), and answers
// the folder picker from a script, on a thread of its own as the window shell does. Each picker
// call takes the next scripted answer: a folder, a cancel, or "unshown" (the callback is dropped
// unanswered, as when the picker cannot be shown). Without a scripted answer the picker cancels.
// Thread safety: every method may be called from any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/app_handle.h"
#include "support/page_events.h"

namespace orvex::test {

class TestApp final : public contract::AppHandle, public PageEvents {
 public:
  struct PickerAnswer {
    enum class Kind { folder, cancel, unshown };
    Kind kind = Kind::cancel;
    std::string folder;
  };

  /// The next pickers answer with these, in order.
  void choose(std::string folder);
  void cancel();
  void leave_unshown();

  /// The titles of the pickers shown so far.
  std::vector<std::string> picker_titles() const;

  /// A handle whose browser opens every URL (allow_browser()).
  static std::shared_ptr<TestApp> with_browser();

  /// open_url records the URL (allowed) or throws "no browser" (the default).
  void allow_browser(bool allowed = true);
  /// The URLs opened so far.
  std::vector<std::string> opened() const;
  /// The files opened so far (open_file always takes them).
  std::vector<std::string> opened_files() const;

  void emit(std::string_view event, std::string payload) override;
  void open_url(const std::string& url) override;
  void open_file(const std::filesystem::path& path) override;
  void choose_folder(std::string title, std::function<void(std::optional<std::string>)> answer) override;

 private:
  std::deque<PickerAnswer> script_;
  std::vector<std::string> titles_;
  bool browser_ = false;
  std::vector<std::string> opened_;
  std::vector<std::string> opened_files_;
};

}  // namespace orvex::test

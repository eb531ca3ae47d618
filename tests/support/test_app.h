// An application handle for command tests: it records the page events it is given and answers
// the folder picker from a script, on a thread of its own as the window shell does. Each picker
// call takes the next scripted answer: a folder, a cancel, or "unshown" (the callback is dropped
// unanswered, as when the picker cannot be shown). Without a scripted answer the picker cancels.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/app_handle.h"

namespace orvex::test {

class TestApp final : public contract::AppHandle {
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
  /// The page events emitted so far: (event, payload JSON text).
  std::vector<std::pair<std::string, std::string>> events() const;

  void emit(std::string_view event, std::string payload) override;
  void open_url(const std::string& url) override;
  void choose_folder(std::string title, std::function<void(std::optional<std::string>)> answer) override;

 private:
  mutable std::mutex mutex_;
  std::deque<PickerAnswer> script_;
  std::vector<std::string> titles_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace orvex::test

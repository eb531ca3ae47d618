// The browser side of the cloud commands: records the URLs it is asked to open, or refuses them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/app_handle.h"
#include "core/error.h"

namespace orvex::cloud::test {

class RecordingOpener final : public contract::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  void open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    if (refuse) throw Error("no browser");
    opened.push_back(url);
  }
  void choose_folder(std::string, std::function<void(std::optional<std::string>)>) override {}

  bool refuse = false;
  std::vector<std::string> opened;

 private:
  std::mutex mutex_;
};

}  // namespace orvex::cloud::test

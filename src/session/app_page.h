// The application handle seen as a page emitter, for services that take a PageEmitter and are
// called from page commands or loopback routes, which hold the application handle instead.
// Without a handle (no window: tools, some tests) events go nowhere.
#pragma once

#include <string>
#include <string_view>

#include "contract/app_handle.h"
#include "session/page_emitter.h"

namespace orvex::session {

class AppPage final : public PageEmitter {
 public:
  /// Emits through `app`, which must outlive this object; null drops every event.
  explicit AppPage(contract::AppHandle* app) : app_(app) {}
  void emit(std::string_view event, std::string payload) override {
    if (app_) app_->emit(event, std::move(payload));
  }

 private:
  contract::AppHandle* app_;
};

}  // namespace orvex::session

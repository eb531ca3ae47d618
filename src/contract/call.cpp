#include "contract/call.h"

#include <atomic>

#include "core/json.h"
#include "core/report.h"

namespace orvex::contract {

struct Responder::State {
  Deliver deliver;
  std::atomic<bool> answered{false};

  bool answer(bool ok, std::string body) {
    if (answered.exchange(true, std::memory_order_acq_rel)) return false;
    if (deliver) deliver(ok, std::move(body));
    return true;
  }

  ~State() {
    if (answered.load(std::memory_order_acquire) || !deliver) return;
    try {
      deliver(false, json::quote("the command was dropped before it answered"));
    } catch (const std::exception& e) {
      report(std::string("answer a dropped command: ") + e.what());
    } catch (...) {
      report("answer a dropped command: unknown failure");
    }
  }
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

bool Responder::resolve(std::string body) const { return state_->answer(true, std::move(body)); }

bool Responder::reject(std::string body) const { return state_->answer(false, std::move(body)); }

bool Responder::reject_text(std::string_view text) const { return reject(json::quote(text)); }

bool Responder::answered() const { return state_->answered.load(std::memory_order_acquire); }

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace orvex::contract

#include "shell/page_call.h"

#include <atomic>

namespace orvex::shell {

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(bool ok, nlohmann::json value) {
    if (answered.exchange(true)) return;
    if (sink) sink(ok, std::move(value));
  }

  ~State() {
    if (answered.load()) return;
    try {
      answer(false, "Command " + command + " ended without an answer");
    } catch (...) {
      // A sink that cannot deliver while the shell shuts down has nowhere left to report to.
    }
  }
};

Responder::Responder(std::string command, Sink sink)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Responder::resolve(nlohmann::json value) const {
  if (state_) state_->answer(true, std::move(value));
}

void Responder::reject(nlohmann::json value) const {
  if (state_) state_->answer(false, std::move(value));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

std::string unknown_command(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace orvex::shell

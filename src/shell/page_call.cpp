/*
 * Passes a call's answer to its sink through one state shared by all copies of a Responder. An
 * atomic flag in that state admits the first answer, and the state's destructor uses the same path
 * to reject a call left open.
 */
#include "shell/page_call.h"

#include <atomic>

#include "core/json.h"

namespace orvex::shell {

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string json_text) {
    // Sets the flag and reads its old value in one step, so of two racing threads just one goes on
    // to the sink.
    if (answered.exchange(true)) return;
    if (sink) sink(ok, std::move(json_text));
  }

  ~State() {
    if (answered.load()) return;
    try {
      answer(false, json::quote("Command " + command + " ended without an answer"));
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

void Responder::resolve(const nlohmann::json& value) const {
  // This check only saves writing JSON that would be dropped; the exchange in `answer` decides.
  if (state_ && !state_->answered.load()) state_->answer(true, json::dump_compact(value));
}

void Responder::reject(const nlohmann::json& value) const {
  if (state_ && !state_->answered.load()) state_->answer(false, json::dump_compact(value));
}

void Responder::resolve_json_text(std::string json_text) const {
  if (state_) state_->answer(true, std::move(json_text));
}

void Responder::reject_json_text(std::string json_text) const {
  if (state_) state_->answer(false, std::move(json_text));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

std::string unknown_command(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace orvex::shell

// One page command call as the window shell hands it to the dispatcher: the command's name, its
// argument payload and the responder that settles the page's promise. The shell builds the call
// and gives it away whole; whoever ends up holding the responder answers through it exactly once.
//
// Thread safety: a Responder may be copied and used from any thread; only the first answer is
// delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::contract {

/// A payload of raw bytes, which no command accepts.
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
  bool operator==(const BytesPayload&) const = default;
};

/// The call's payload: normally the parsed JSON argument object (keys sorted, a repeated key
/// keeping its last value); anything but an object counts as an object without members.
using CommandArguments = std::variant<nlohmann::json, BytesPayload>;

/// Settles the page's promise of one call. `body` is always JSON text: the result on success,
/// the rejection value (a JSON string or an error object) on failure.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string body)>;

  /// A responder that hands its one answer to `deliver`. If every copy is destroyed without an
  /// answer, `deliver` receives a rejection saying so, so that the page's promise never hangs.
  explicit Responder(Deliver deliver);

  /// Resolves with `body`; returns false (and delivers nothing) when already answered.
  bool resolve(std::string body) const;
  /// Rejects with `body`; returns false (and delivers nothing) when already answered.
  bool reject(std::string body) const;
  /// Rejects with `text` as a JSON string.
  bool reject_text(std::string_view text) const;

  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string command;          ///< the name exactly as the page wrote it
  CommandArguments arguments;   ///< the payload
  Responder responder;
};

/// "Command {name} not found": the shell's rejection of a name the dispatcher does not know. The
/// page recognises this form and asks the user to restart the updated application.
std::string command_not_found(std::string_view name);

}  // namespace orvex::contract

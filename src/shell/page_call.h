// A named-command call from the page and the means to answer it. The shell hands every call of
// an application command to one CommandHandler; the handler answers through the call's
// Responder, at once or later and from any thread. Answering settles the promise that the
// page's invoke returned.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex::shell {

/// Settles one page call. Copies share one answer: the first resolve or reject wins and later
/// ones do nothing. Thread-safe. When the last copy goes away unanswered, the call is rejected
/// with "Command {name} ended without an answer", so the page never waits forever.
///
/// The answer travels as JSON text and reaches the page exactly as given, so a command that
/// already wrote its answer (keys in its own order, numbers in its own form) hands the text on;
/// the shell's own answers are values, written once with the kit's JSON writer.
class Responder {
 public:
  /// Receives (true, result) or (false, error value) as JSON text, exactly once.
  using Sink = std::function<void(bool ok, std::string json_text)>;

  Responder() = default;
  Responder(std::string command, Sink sink);

  void resolve(const nlohmann::json& value) const;
  void reject(const nlohmann::json& value) const;
  /// Answers with `json_text` as it is; the caller vouches that it is one JSON value.
  void resolve_json_text(std::string json_text) const;
  void reject_json_text(std::string json_text) const;
  /// True once resolve or reject has been called on any copy.
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// One call of an application command.
struct PageCall {
  std::string command;   ///< the command name exactly as the page gave it
  nlohmann::json args;   ///< the argument object (any JSON value the page sent)
  Responder responder;
};

/// Answers a page call. Returns false when the command is unknown, without answering; the shell
/// then rejects the call with "Command {name} not found".
using CommandHandler = std::function<bool(PageCall)>;

/// "Command {name} not found".
std::string unknown_command(std::string_view command);

}  // namespace orvex::shell

// The one error type of Orvex. A failure is an exception holding a chain of messages, the
// outermost (the most general context) first and the root cause last. Services add context as
// the error travels up; the page boundary turns the chain into an AppError.
//
// A link may also carry a typed value (a "marker", such as Unauthorized), so that a caller can
// ask whether a given kind of failure happened anywhere in the chain with error_is<M>().
#pragma once

#include <any>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace orvex {

class Error : public std::exception {
 public:
  /// One element of the chain: its display text and, for a typed error, its value.
  struct Link {
    std::string message;
    std::any value;  // empty for a plain message
  };

  explicit Error(std::string message);

  /// A chain whose only link is a typed value M with the given display text.
  template <class M>
  static Error typed(M value, std::string message) {
    Error e(std::move(message));
    e.links_.front().value = std::move(value);
    return e;
  }

  /// A chain built from outermost-first messages. `messages` must not be empty.
  static Error from_chain(std::vector<std::string> messages);

  /// Adds `message` as the new outermost link and returns the error (for rethrowing).
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  /// Appends the links of `cause` below this error's links (this error becomes its context).
  Error& caused_by(const Error& cause) &;
  Error&& caused_by(const Error& cause) &&;

  /// The outermost message.
  const char* what() const noexcept override { return links_.front().message.c_str(); }
  const std::string& message() const { return links_.front().message; }

  /// Every message, outermost first, joined by ": ".
  std::string chain() const;

  /// The developer-facing rendering: the outermost message, then, when there are causes, a blank
  /// line, "Caused by:" and one indented line per cause (numbered from 0 when there are several).
  std::string debug() const;

  const std::vector<Link>& links() const { return links_; }

  /// The first link (outermost first) whose value is exactly of type M, or nullptr.
  template <class M>
  const M* find() const {
    for (const auto& link : links_) {
      if (const M* value = std::any_cast<M>(&link.value)) return value;
    }
    return nullptr;
  }

 private:
  std::vector<Link> links_;
};

/// True when any link of the chain holds a value of exactly type M.
template <class M>
bool error_is(const Error& error) {
  return error.find<M>() != nullptr;
}

/// Converts any exception to an Error chain: an Error as it is, a std::exception by its what().
Error to_error(const std::exception_ptr& failure);

/// Runs `body`; if it throws, rethrows the failure as an Error with `message` as outer context.
template <class F>
decltype(auto) with_context(const std::string& message, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    throw to_error(std::current_exception()).context(message);
  }
}

}  // namespace orvex

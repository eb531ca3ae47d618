/*
 * Keeps an error as a list of messages, outermost first and root cause last. Adding context puts a
 * message at the front, while adding a cause appends the other error's links at the end. The list
 * is then rendered on one line or as a numbered report.
 */
#include "core/error.h"

#include <stdexcept>

namespace orvex {

Error::Error(std::string message) { links_.push_back(Link{std::move(message), {}}); }

Error Error::from_chain(std::vector<std::string> messages) {
  // An empty list is refused because debug() reads the first link unchecked.
  if (messages.empty()) throw std::invalid_argument("Error::from_chain needs a message");
  Error e(std::move(messages.front()));
  for (size_t i = 1; i < messages.size(); ++i) e.links_.push_back(Link{std::move(messages[i]), {}});
  return e;
}

Error& Error::context(std::string message) & {
  links_.insert(links_.begin(), Link{std::move(message), {}});
  return *this;
}

Error&& Error::context(std::string message) && {
  links_.insert(links_.begin(), Link{std::move(message), {}});
  return std::move(*this);
}

Error& Error::caused_by(const Error& cause) & {
  links_.insert(links_.end(), cause.links_.begin(), cause.links_.end());
  return *this;
}

Error&& Error::caused_by(const Error& cause) && {
  links_.insert(links_.end(), cause.links_.begin(), cause.links_.end());
  return std::move(*this);
}

std::string Error::chain() const {
  std::string out;
  for (size_t i = 0; i < links_.size(); ++i) {
    if (i) out += ": ";
    out += links_[i].message;
  }
  return out;
}

std::string Error::debug() const {
  std::string out = links_.front().message;
  if (links_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (links_.size() == 2) {
    out += "\n    " + links_[1].message;
    return out;
  }
  // Numbering starts at 0 with the first cause: links "save", "write", "disk full" list "0: write"
  // and "1: disk full" under "save".
  for (size_t i = 1; i < links_.size(); ++i) {
    out += "\n    " + std::to_string(i - 1) + ": " + links_[i].message;
  }
  return out;
}

// An Error is returned with all its links, while other exceptions shrink to one message. The
// pointer must hold an exception, since rethrowing a null one is undefined.
Error to_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

}  // namespace orvex

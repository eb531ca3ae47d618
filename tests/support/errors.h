// What a throwing body shows of its failure, for tests that compare error texts. Only an
// orvex::Error is caught; any other exception passes through and fails the test as it is.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/error.h"

namespace orvex::test {

/// What error_message and error_chain give for a body that returns normally.
inline constexpr char kNoError[] = "(no error)";

/// The Error `body` throws, or nothing when it returns.
template <class F>
std::optional<Error> error_from(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

/// The Error `body` throws; when it returns, fails the test and gives an Error saying so.
template <class F>
Error expect_error(F&& body) {
  std::optional<Error> e = error_from(std::forward<F>(body));
  if (e) return *std::move(e);
  ADD_FAILURE() << "no error was thrown";
  return Error("no error was thrown");
}

/// The outermost message of the Error `body` throws, or kNoError.
template <class F>
std::string error_message(F&& body) {
  std::optional<Error> e = error_from(std::forward<F>(body));
  return e ? e->message() : kNoError;
}

/// Every message of the Error `body` throws, joined by ": ", or kNoError.
template <class F>
std::string error_chain(F&& body) {
  std::optional<Error> e = error_from(std::forward<F>(body));
  return e ? e->chain() : kNoError;
}

}  // namespace orvex::test

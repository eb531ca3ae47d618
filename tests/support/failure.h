// The outermost message of the orvex::Error a call throws, for tests that keep cases and their
// expected messages in one table.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace orvex::test {

/// "" when `body` returns normally, else the outermost message of the Error it threw.
inline std::string failure_message(const std::function<void()>& body) {
  try {
    body();
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

}  // namespace orvex::test

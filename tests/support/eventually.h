// Waiting in a test for what another thread or process does: a condition polled every few
// milliseconds until it holds or a time limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace orvex::test {

/// True as soon as `holds()` is true; false when it is still false after `limit`. The default
/// is far above any normal wait, so that a busy machine does not fail a test; only a test that
/// fails waits that long.
template <class F>
bool eventually(F&& holds, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return holds();
}

}  // namespace orvex::test

// The store as a start of the application reaches it: open, or waited for while the disk that
// holds it has no room to open it (a disk another file filled). The page's storage diagnostics
// go through it, so that while the start waits they name the full disk, and each look asks the
// start to try again. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage.h"

namespace orvex::storage {

/// The detail of the page's rejection while the store waits for room: how the page tells that
/// wait from any other failure.
inline constexpr std::string_view kStoreWaitsForRoom = "the store waits for room to open";

class StoreWait {
 public:
  /// The start could not open the store for lack of room: `words` name the disk (full_disk_words).
  void waiting(std::string words);
  /// The store is open; nothing waits any more.
  void opened(std::shared_ptr<const Storage> storage);

  /// The open store. While the start waits: asks it to try again now and throws the AppError
  /// "io" whose message is the words naming the full disk, detail kStoreWaitsForRoom.
  std::shared_ptr<const Storage> storage() const;
  /// The words naming the full disk while the start waits; nothing once the store is open.
  std::optional<std::string> waiting_words() const;

  /// Asks the waiting start to try again now.
  void retry() const;
  /// Returns once a retry is asked (true) or `most` has passed (false).
  bool wait_for_retry(std::chrono::milliseconds most) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable asked_;
  mutable bool retry_ = false;
  std::shared_ptr<const Storage> storage_;
  std::optional<std::string> words_;
};

}  // namespace orvex::storage

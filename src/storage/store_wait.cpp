/*
 * Shares one mutex among the store pointer, the waiting words and a retry flag. A caller that asks
 * for the store too early raises the flag and wakes the thread in wait_for_retry, which clears it
 * again.
 */
#include "storage/store_wait.h"

#include "core/app_error.h"

namespace orvex::storage {

void StoreWait::waiting(std::string words) {
  std::lock_guard lock(mutex_);
  words_ = std::move(words);
}

void StoreWait::opened(std::shared_ptr<const Storage> storage) {
  std::lock_guard lock(mutex_);
  storage_ = std::move(storage);
  words_.reset();
}

std::shared_ptr<const Storage> StoreWait::storage() const {
  std::string words;
  {
    std::lock_guard lock(mutex_);
    if (storage_) return storage_;
    words = words_.value_or("the store is not open yet");
  }
  // Called after the lock's block has ended: retry() takes the same non-recursive mutex and would
  // deadlock inside it.
  retry();
  throw AppError::coded(app_error_code::kIo, std::move(words), std::string(kStoreWaitsForRoom));
}

std::optional<std::string> StoreWait::waiting_words() const {
  std::lock_guard lock(mutex_);
  return storage_ ? std::nullopt : words_;
}

void StoreWait::retry() const {
  {
    std::lock_guard lock(mutex_);
    retry_ = true;
  }
  asked_.notify_all();
}

bool StoreWait::wait_for_retry(std::chrono::milliseconds most) const {
  std::unique_lock lock(mutex_);
  // A retry asked before this wait began returns at once, since the predicate is checked before
  // sleeping.
  const bool asked = asked_.wait_for(lock, most, [&] { return retry_; });
  retry_ = false;
  return asked;
}

}  // namespace orvex::storage

/*
 * Stores type-erased objects by type key: registration locks the map exclusively and keeps the
 * first object, lookups share the lock and return an owning pointer.
 */
#include "contract/shared.h"

#include <mutex>

namespace orvex::contract {

bool SharedObjects::put_erased(const void* key, std::shared_ptr<void> object) {
  if (!object) return false;
  std::unique_lock lock(mutex_);
  return objects_.emplace(key, std::move(object)).second;
}

std::shared_ptr<void> SharedObjects::get_erased(const void* key) const {
  std::shared_lock lock(mutex_);
  auto it = objects_.find(key);
  return it == objects_.end() ? nullptr : it->second;
}

}  // namespace orvex::contract

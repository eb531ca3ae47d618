// The registry of objects the application shares with the shell for its whole life, one per
// type: the set-up hook registers them, and hooks and commands look them up by type. Lookups
// tolerate absence (nullptr), since calls may arrive before set-up has registered everything.
// Safe to use from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace orvex::shell {

class SharedObjects {
 public:
  /// Registers `object` as the one T. Returns false, keeping the first, when a T is registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  /// The registered T, or nullptr.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace orvex::shell

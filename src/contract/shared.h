// The objects that page commands share, one per type, registered once during start-up and kept
// for the life of the application (the runtime, the agent session manager, the terminal manager,
// ...). A command names the types it needs and receives them by reference; it never looks one
// up by name.
//
// A type is its own key, so an area can take an object whose class it only declares: a row may
// take `CoreRuntime&` from a forward declaration, and the code that defines CoreRuntime
// registers it. Parts of an owner are registered under their own types with put_part, sharing the
// owner's lifetime, so that an area below the owner takes only the part it knows (the storage
// layer takes `storage::Storage&`, which the application registers as a part of its runtime).
//
// Thread safety: put and get may be called from any thread. A call that arrives before its
// object is registered is refused, and the same call succeeds once the object is there.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

namespace orvex::contract {

namespace detail {
// One address per type, usable with types that are only declared.
template <class T>
struct SharedKey {
  static constexpr char id = 0;
};
}  // namespace detail

class SharedObjects {
 public:
  /// Registers `object` as the one object of type T. Returns false and keeps the first object
  /// when one of that type is already registered (one per type, never replaced).
  template <class T>
  bool put(std::shared_ptr<T> object) {
    return put_erased(&detail::SharedKey<T>::id, std::shared_ptr<void>(std::move(object)));
  }

  /// Registers `part`, a member of `owner`, as the object of type Part. It keeps the owner alive
  /// for as long as anyone holds the part.
  template <class Part, class Owner>
  bool put_part(const std::shared_ptr<Owner>& owner, Part& part) {
    return put(std::shared_ptr<Part>(owner, &part));
  }

  /// The object of type T, or nullptr when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(get_erased(&detail::SharedKey<T>::id));
  }

 private:
  bool put_erased(const void* key, std::shared_ptr<void> object);
  std::shared_ptr<void> get_erased(const void* key) const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<const void*, std::shared_ptr<void>> objects_;
};

}  // namespace orvex::contract

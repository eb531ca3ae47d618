// Insertion-ordered map and set used by every structure of the layered layout. Keys are listed
// in the order of their first insertion; replacing a value keeps the key's place, removing a key
// keeps the order of the others, and a key removed and inserted again goes to the end. The
// layout takes all its tie-breaks from this order, so equal inputs give equal drawings.
//
// Small maps are searched in order, larger ones through a hash index; references to stored
// values stay valid until their key is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex::layout {

namespace detail {
// A hash for the short names the layout uses, eight bytes at a time. Its call is left without
// noexcept so that the index keeps each key's hash, and does not hash again to walk a bucket.
struct TextHash {
  std::size_t operator()(std::string_view text) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ text.size();
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      h = (h ^ word) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    }
    if (n != 0) {
      std::uint64_t word = 0;
      for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
      h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};

// The index refers to the key held in the list node, so text keys are stored once.
template <class K>
struct IndexKey {
  using type = K;
  using hash = std::hash<K>;
};
template <>
struct IndexKey<std::string> {
  using type = std::string_view;
  using hash = TextHash;
};
}  // namespace detail

template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<const K, V>;
  using List = std::list<value_type>;
  using iterator = typename List::iterator;
  using const_iterator = typename List::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other) : items_(other.items_) { reindex(); }
  OrderedMap(OrderedMap&& other) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      items_ = other.items_;
      reindex();
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&& other) noexcept = default;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(const K& key) const { return locate(key) != items_.end(); }

  /// The value stored under `key`, or nullptr.
  V* find(const K& key) {
    auto it = locate(key);
    return it == items_.end() ? nullptr : &it->second;
  }
  const V* find(const K& key) const {
    auto it = locate(key);
    return it == items_.end() ? nullptr : &it->second;
  }

  /// The value under `key`, inserted (default-constructed, at the end) when missing.
  V& operator[](const K& key) {
    if (V* found = find(key)) return *found;
    return append(key, V{});
  }

  /// Stores `value` under `key`: a present key keeps its place, a new one goes to the end.
  V& set(const K& key, V value) {
    if (V* found = find(key)) {
      *found = std::move(value);
      return *found;
    }
    return append(key, std::move(value));
  }

  /// Adds `key` with `value` at the end when it is missing; returns false (changing nothing)
  /// when it is present.
  bool try_add(const K& key, V value) {
    if (locate(key) != items_.end()) return false;
    append(key, std::move(value));
    return true;
  }

  /// Adds a key the caller knows to be missing, at the end.
  V& add_new(const K& key, V value) { return append(key, std::move(value)); }
  V& add_new(K&& key, V value) { return append(std::move(key), std::move(value)); }
  /// The same, the value built in place from `args`.
  template <class KeyArg, class... Args>
  V& emplace_new(KeyArg&& key, Args&&... args) {
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<KeyArg>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    return indexed_last();
  }

  /// Removes `key`; returns false when it was not present.
  bool erase(const K& key) {
    if (index_) {
      // One search of the index finds both the entry and the item it points at.
      auto found = index_->find(IndexKeyOf(key));
      if (found == index_->end()) return false;
      const iterator it = found->second;
      index_->erase(found);
      items_.erase(it);
      return true;
    }
    auto it = locate(key);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }

  void clear() {
    index_.reset();
    items_.clear();
  }

  const value_type& front() const { return items_.front(); }
  const value_type& back() const { return items_.back(); }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.first);
    return out;
  }

  /// Equal when both hold the same keys in the same order with equal values.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  using Key = typename detail::IndexKey<K>::type;
  using Index = std::unordered_map<Key, iterator, typename detail::IndexKey<K>::hash>;
  // Small maps (most adjacency lists) are searched in order; larger ones get a hash index.
  static constexpr std::size_t kIndexFrom = 8;

  static Key IndexKeyOf(const K& key) { return Key(key); }

  iterator locate(const K& key) {
    if (index_) {
      auto it = index_->find(IndexKeyOf(key));
      return it == index_->end() ? items_.end() : it->second;
    }
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key) return it;
    }
    return items_.end();
  }
  const_iterator locate(const K& key) const { return const_cast<OrderedMap*>(this)->locate(key); }

  template <class KeyArg>
  V& append(KeyArg&& key, V value) {
    items_.emplace_back(std::forward<KeyArg>(key), std::move(value));
    return indexed_last();
  }

  // Files the last item in the index (building the index once the map grows past kIndexFrom).
  V& indexed_last() {
    auto last = std::prev(items_.end());
    if (index_) {
      index_->emplace(IndexKeyOf(last->first), last);
    } else if (items_.size() > kIndexFrom) {
      reindex();
    }
    return last->second;
  }

  void reindex() {
    if (items_.size() <= kIndexFrom) {
      index_.reset();
      return;
    }
    index_ = std::make_unique<Index>();
    index_->reserve(items_.size() * 2);
    for (auto it = items_.begin(); it != items_.end(); ++it) index_->emplace(IndexKeyOf(it->first), it);
  }

  List items_;
  std::unique_ptr<Index> index_;
};

/// Insertion-ordered set with the same rules as OrderedMap.
template <class K>
class OrderedSet {
 public:
  class const_iterator {
   public:
    using inner = typename OrderedMap<K, char>::const_iterator;
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    using reference = const K&;
    using pointer = const K*;
    using iterator_category = std::bidirectional_iterator_tag;
    const_iterator() = default;
    explicit const_iterator(inner it) : it_(it) {}
    const K& operator*() const { return it_->first; }
    const K* operator->() const { return &it_->first; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++it_;
      return copy;
    }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }
    bool operator!=(const const_iterator& o) const { return it_ != o.it_; }

   private:
    inner it_;
  };

  const_iterator begin() const { return const_iterator(map_.begin()); }
  const_iterator end() const { return const_iterator(map_.end()); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool contains(const K& key) const { return map_.contains(key); }
  /// Adds `key` at the end; returns false (and keeps its place) when it was present.
  bool insert(const K& key) { return map_.try_add(key, 0); }
  bool erase(const K& key) { return map_.erase(key); }
  void clear() { map_.clear(); }
  std::vector<K> values() const { return map_.keys(); }
  friend bool operator==(const OrderedSet& a, const OrderedSet& b) { return a.map_ == b.map_; }

 private:
  OrderedMap<K, char> map_;
};

}  // namespace orvex::layout

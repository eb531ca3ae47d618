// Questions about types that the kit's generic code asks at compile time: the JSON record
// readers, the command table's argument descriptions and the SQLite binders all treat optional
// values, lists and string-keyed maps by their shape.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace orvex {

/// std::optional<V>.
template <class T> struct is_optional : std::false_type {};
template <class V> struct is_optional<std::optional<V>> : std::true_type {};

/// std::vector<V>.
template <class T> struct is_vector : std::false_type {};
template <class V, class A> struct is_vector<std::vector<V, A>> : std::true_type {};

/// std::map with std::string keys.
template <class T> struct is_string_map : std::false_type {};
template <class V, class C, class A> struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

/// False, but only once a template is instantiated: for a static_assert in the last branch of an
/// `if constexpr` chain.
template <class> inline constexpr bool dependent_false = false;

}  // namespace orvex

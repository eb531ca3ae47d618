// The strict record reader. A record type is described once, as a list of fields in declaration
// order, and that description reads it from an object (keys matched exactly, aliases, unknown
// keys ignored, refused or kept) or from a positional array, failing with the fixed message
// texts below. The same reader serves parsed values (page arguments, loopback bodies: members
// are met in ascending byte order of their keys, no positions) and texts (stored records,
// replies: members in document order, every message followed by " at line L column C").
//
// Messages (the Error carries the marker json::JsonError):
//   missing field `key`                                     (after the last member, first missing
//                                                            required field in declaration order)
//   duplicate field `key`                                   (the field's main key, also via alias)
//   invalid type: {found}, expected {expected}
//   invalid value: {found}, expected {expected}             (integer out of range, bad enum map)
//   invalid length {n}, expected struct {Name} with {N} elements   ("with 1 element" for one)
//   invalid length {n}, expected fewer elements in array
//   unknown variant `x`, expected `a` | `a` or `b` | one of `a`, `b`, `c`
//   unknown field `x`, expected `a` | `a` or `b` | one of `a`, `b`, `c`
//   data did not match any variant of untagged enum {Name}
// {found} is null, boolean `true`, integer `5`, floating point `10.0`, string "x", sequence or
// map. {expected} is "a string", "a boolean", "a sequence", "a map", "i64", "i32", "u64", "u32",
// "u16", "u8", "f64", "struct {Name}", "enum {Name}" or "null" (the member of an enum map).
//
// A decoder for a record:
//
//   const json::RecordSpec<CodexThreadItemsRequest>& thread_items_spec() {
//     using R = CodexThreadItemsRequest;
//     static const json::RecordSpec<R> spec = json::RecordSpec<R>("CodexThreadItemsRequest")
//         .field("sessionId", &R::session_id)     // std::string: required
//         .field("threadId", &R::thread_id)
//         .defaulted("cursor", &R::cursor)        // std::optional<std::string>, may be left out
//         .defaulted("limit", &R::limit);         //   also at the end of an array
//     return spec;
//   }
//   void from_json(const nlohmann::json& j, CodexThreadItemsRequest& r) { r = thread_items_spec().read(j); }
//
// How the member type decides the value rules: std::string, bool, std::int64_t, std::int32_t,
// std::uint64_t, std::uint32_t, std::uint16_t, std::uint8_t, double (integers accepted; integer
// types refuse 10.0 and 1e3), nlohmann::json (any value, null included, keys sorted);
// std::optional<X> accepts null as none and may be left out of an object; std::vector<X> needs
// an array; std::map<std::string, X> needs an object. Record, enum and custom element types
// take a reader as third argument: a RecordSpec, an EnumSpec, or any callable X(const Input&).
// A record starts as T{}, so a field that is left out keeps the value of its initializer.
// A custom reader reports a bad value with in.fail(...) or in.invalid_type(...), so that the
// message gets its position when reading a text. Descriptions are immutable once built and may
// be shared between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/type_traits.h"

namespace orvex::json {

struct Member;

/// A read-only view of one JSON value being decoded: a parsed value, or a document with or
/// without positions. Cheap to copy; it refers to the value, which must outlive it.
class Input {
 public:
  enum class Kind { null, boolean, integer, floating, string, array, object };

  explicit Input(const nlohmann::json& value) : value_(&value) {}
  explicit Input(const nlohmann::ordered_json& value, const SourceNode* source = nullptr)
      : ordered_(&value), source_(source) {}
  explicit Input(const Document& document) : Input(document.value(), document.source()) {}

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  /// The string of a string value (precondition: is_string()).
  const std::string& text() const;
  /// The value of a boolean (precondition: kind() == Kind::boolean).
  bool boolean() const;
  /// An integer value that fits the type, else nullopt (also for non-integers).
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  /// Any number as a double, else nullopt.
  std::optional<double> as_f64() const;

  /// Element count of an array, member count of an object, 0 otherwise.
  size_t size() const;
  /// Element i of an array (precondition: is_array() and i < size()).
  Input element(size_t i) const;
  /// Visits the members of an object: in ascending byte order of key for a parsed value, in
  /// document order for a document. Does nothing for other values.
  void for_each_member(const std::function<void(const Member&)>& visit) const;
  /// The member under `key`, or nullopt (also when this is not an object).
  std::optional<Input> find(std::string_view key) const;

  /// A copy of the value with sorted keys (an ordered document is converted).
  nlohmann::json to_value() const;

  /// The {found} text of the message forms: null, boolean `true`, integer `5`, ...
  std::string found() const;
  /// Where the value starts and ends in its text; nullopt without positions.
  std::optional<Position> start() const;
  std::optional<Position> end() const;

  /// Throws the decoding Error for this value, positioned at its start.
  [[noreturn]] void fail(std::string message) const;
  /// The same, positioned at its end (the closing bracket of an object or array).
  [[noreturn]] void fail_at_end(std::string message) const;
  /// "invalid type: {found}, expected {expected}" and "invalid value: ..." for this value.
  [[noreturn]] void invalid_type(std::string_view expected) const;
  [[noreturn]] void invalid_value(std::string_view expected) const;

  /// The underlying value: exactly one of the two is non-null.
  const nlohmann::json* value() const { return value_; }
  const nlohmann::ordered_json* ordered() const { return ordered_; }

 private:
  const nlohmann::json* value_ = nullptr;
  const nlohmann::ordered_json* ordered_ = nullptr;
  const SourceNode* source_ = nullptr;
};

/// One member of an object, as for_each_member presents it.
struct Member {
  std::string_view key;
  Input value;
  std::optional<Position> key_position;
  /// Throws the decoding Error positioned at the member's key.
  [[noreturn]] void fail(std::string message) const { json::fail(std::move(message), key_position); }
};

// --- value readers ----------------------------------------------------------------------------
// Each returns the value or throws the decoding Error with the message forms above.

std::string read_string(const Input& in);
bool read_bool(const Input& in);
int64_t read_i64(const Input& in);
int32_t read_i32(const Input& in);
uint64_t read_u64(const Input& in);
uint32_t read_u32(const Input& in);
uint16_t read_u16(const Input& in);
uint8_t read_u8(const Input& in);
double read_f64(const Input& in);
/// Any JSON value, null included, with sorted keys.
nlohmann::json read_any(const Input& in);
/// A JSON object ("expected a map" otherwise), with sorted keys.
nlohmann::json read_map(const Input& in);

// --- message texts ----------------------------------------------------------------------------

/// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`"; `none` when empty
/// ("there are no variants" / "there are no fields").
std::string expected_names(const std::vector<std::string>& names, std::string_view none);
/// "unknown variant `x`, expected ..." and "unknown field `x`, expected ...".
std::string unknown_variant(std::string_view text, const std::vector<std::string>& names);
std::string unknown_field(std::string_view key, const std::vector<std::string>& names);
/// "data did not match any variant of untagged enum {name}".
std::string untagged_mismatch(std::string_view name);

/// Base of the reader descriptions (RecordSpec, EnumSpec). A description used as a field's
/// reader is held by reference, so it must outlive the record's description: keep descriptions
/// in function-local statics.
struct SpecTag {};

/// The default reader, chosen by the member type (see the top of this file).
struct DefaultReader {};

/// What a record does with keys that are none of its keys or aliases.
enum class UnknownKeys { ignore, refuse, keep };

namespace detail {

struct FieldDef {
  std::string key;
  std::vector<std::string> aliases;
  bool optional = false;   // null reads as none and the key may be left out of an object
  bool defaulted = false;  // may be left out of an object and off the end of an array
  bool keyed = false;      // read from an object only: no position in the array form
  std::function<void(void* record, const Input& value)> read;
};

struct RecordDef {
  std::string name;
  std::vector<FieldDef> fields;
  UnknownKeys unknown = UnknownKeys::ignore;
  std::function<void(void* record, std::string_view key, const Input& value)> keep;
  bool object_only = false;
};

void read_record(const RecordDef& def, const Input& in, void* record);
/// "experimentId" -> "experiment_id": an underscore before each ASCII capital, which is lowered.
std::string snake_case(std::string_view key);
size_t read_variant(const Input& in, const std::string& name, const std::vector<std::string>& words);
[[noreturn]] void reject_argument(std::string_view key, std::string_view command, std::string_view reason);
const nlohmann::json* argument_member(const nlohmann::json& args, std::string_view key);

inline std::string read_leaf(const Input& in, std::type_identity<std::string>) { return read_string(in); }
inline bool read_leaf(const Input& in, std::type_identity<bool>) { return read_bool(in); }
inline int64_t read_leaf(const Input& in, std::type_identity<int64_t>) { return read_i64(in); }
inline int32_t read_leaf(const Input& in, std::type_identity<int32_t>) { return read_i32(in); }
inline uint64_t read_leaf(const Input& in, std::type_identity<uint64_t>) { return read_u64(in); }
inline uint32_t read_leaf(const Input& in, std::type_identity<uint32_t>) { return read_u32(in); }
inline uint16_t read_leaf(const Input& in, std::type_identity<uint16_t>) { return read_u16(in); }
inline uint8_t read_leaf(const Input& in, std::type_identity<uint8_t>) { return read_u8(in); }
inline double read_leaf(const Input& in, std::type_identity<double>) { return read_f64(in); }
inline nlohmann::json read_leaf(const Input& in, std::type_identity<nlohmann::json>) { return read_any(in); }

// A reader as a field keeps it: descriptions by address, callables by value.
template <class R>
auto hold(const R& reader) {
  if constexpr (std::is_base_of_v<SpecTag, R>) {
    return [spec = &reader](const Input& in) { return (*spec)(in); };
  } else {
    return std::decay_t<const R&>(reader);
  }
}

template <class V, class R>
V read_value(const Input& in, const R& reader);

template <class V, class R>
V read_container(const Input& in, const R& reader) {
  if constexpr (is_optional<V>::value) {
    if (in.is_null()) return V();
    return V(read_value<typename V::value_type>(in, reader));
  } else if constexpr (is_vector<V>::value) {
    if (!in.is_array()) in.invalid_type("a sequence");
    V out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) out.push_back(read_value<typename V::value_type>(in.element(i), reader));
    return out;
  } else if constexpr (is_string_map<V>::value) {
    if (!in.is_object()) in.invalid_type("a map");
    V out;
    in.for_each_member([&](const Member& m) {
      out.insert_or_assign(std::string(m.key), read_value<typename V::mapped_type>(m.value, reader));
    });
    return out;
  } else if constexpr (std::is_same_v<R, DefaultReader>) {
    return read_leaf(in, std::type_identity<V>{});
  } else {
    return V(reader(in));
  }
}

template <class V, class R>
V read_value(const Input& in, const R& reader) {
  if constexpr (std::is_same_v<R, DefaultReader>) {
    return read_container<V>(in, reader);
  } else {
    using Out = std::remove_cvref_t<std::invoke_result_t<const R&, const Input&>>;
    if constexpr (std::is_same_v<Out, V>) {
      return reader(in);
    } else {
      return read_container<V>(in, reader);
    }
  }
}

}  // namespace detail

/// Reads a value of type V with the default reader or the given one.
template <class V, class R = DefaultReader>
V read(const Input& in, const R& reader = {}) {
  return detail::read_value<V>(in, detail::hold(reader));
}
/// The same from a parsed value (value mode).
template <class V, class R = DefaultReader>
V read(const nlohmann::json& value, const R& reader = {}) {
  return read<V>(Input(value), reader);
}
/// The same from a text (document mode: document order, repeated keys refused, positions).
template <class V, class R = DefaultReader>
V read_text(std::string_view text, const R& reader = {}) {
  Document document = parse_document_with_positions(text);
  return read<V>(Input(document), reader);
}

/// The description of a record type T (default-constructible), fields in declaration order.
/// Build it once (a function-local static) with the chained calls below.
template <class T>
class RecordSpec : public SpecTag {
 public:
  explicit RecordSpec(std::string name) { def_.name = std::move(name); }

  /// A field under `key`. Required unless the member is a std::optional (then it may be left
  /// out of an object, but a positional array still needs its element).
  template <class M>
  RecordSpec& field(std::string key, M T::*member) {
    return add(std::move(key), member, DefaultReader{}, false);
  }
  template <class M, class R>
  RecordSpec& field(std::string key, M T::*member, const R& reader) {
    return add(std::move(key), member, reader, false);
  }
  /// A field that may be left out (of an object, and off the end of an array): it then keeps
  /// the member's initial value. Null is accepted only when the member type accepts it.
  template <class M>
  RecordSpec& defaulted(std::string key, M T::*member) {
    return add(std::move(key), member, DefaultReader{}, true);
  }
  template <class M, class R>
  RecordSpec& defaulted(std::string key, M T::*member, const R& reader) {
    return add(std::move(key), member, reader, true);
  }
  /// A field that only an object carries: it may be left out and takes no position in the
  /// array form, so a record can gain it without changing the arrays it reads.
  template <class M>
  RecordSpec& keyed(std::string key, M T::*member) {
    add(std::move(key), member, DefaultReader{}, true);
    def_.fields.back().keyed = true;
    return *this;
  }
  // A description given as a temporary would dangle.
  template <class M, class R>
    requires std::is_base_of_v<SpecTag, R>
  RecordSpec& field(std::string, M T::*, const R&&) = delete;
  template <class M, class R>
    requires std::is_base_of_v<SpecTag, R>
  RecordSpec& defaulted(std::string, M T::*, const R&&) = delete;

  /// Another key accepted for the last field added; meeting two names of one field fails with
  /// "duplicate field" naming the main key.
  RecordSpec& alias(std::string other) {
    if (def_.fields.empty()) throw std::logic_error("alias before any field of " + def_.name);
    def_.fields.back().aliases.push_back(std::move(other));
    return *this;
  }
  /// Unknown keys fail with "unknown field `k`, expected ..." listing the main keys.
  RecordSpec& refuse_unknown() {
    def_.unknown = UnknownKeys::refuse;
    return *this;
  }
  /// Unknown members are kept, with their names, in `extra` (nlohmann::json or a std::map of
  /// string to nlohmann::json). Such a record is read from an object only.
  template <class M>
  RecordSpec& keep_unknown(M T::*extra) {
    def_.unknown = UnknownKeys::keep;
    def_.object_only = true;
    def_.keep = [extra](void* record, std::string_view key, const Input& value) {
      (static_cast<T*>(record)->*extra)[std::string(key)] = value.to_value();
    };
    return *this;
  }
  /// The same description with each camelCase key also accepted in its snake_case spelling
  /// ("experimentId" as "experiment_id"), as a further alias: loopback bodies carry a tool's
  /// snake_case arguments. Both spellings of one field together fail as a duplicate.
  RecordSpec with_snake_case_aliases() const {
    RecordSpec copy = *this;
    for (detail::FieldDef& f : copy.def_.fields) {
      std::string snake = detail::snake_case(f.key);
      if (snake != f.key && !copy.names(snake)) f.aliases.push_back(std::move(snake));
    }
    return copy;
  }
  /// Refuses the positional array form ("invalid type: sequence, expected struct Name").
  RecordSpec& object_only() {
    def_.object_only = true;
    return *this;
  }

  /// Reads the record; throws the decoding Error.
  T operator()(const Input& in) const {
    T out{};
    detail::read_record(def_, in, &out);
    return out;
  }
  T read(const nlohmann::json& value) const { return (*this)(Input(value)); }
  T read_text(std::string_view text) const {
    Document document = parse_document_with_positions(text);
    return (*this)(Input(document));
  }

  const std::string& name() const { return def_.name; }

 private:
  bool names(std::string_view key) const {
    for (const detail::FieldDef& f : def_.fields) {
      if (f.key == key || std::find(f.aliases.begin(), f.aliases.end(), key) != f.aliases.end()) return true;
    }
    return false;
  }
  template <class M, class R>
  RecordSpec& add(std::string key, M T::*member, const R& reader, bool defaulted) {
    detail::FieldDef f;
    f.key = std::move(key);
    f.optional = is_optional<M>::value;
    f.defaulted = defaulted;
    f.read = [member, held = detail::hold(reader)](void* record, const Input& value) {
      static_cast<T*>(record)->*member = detail::read_value<M>(value, held);
    };
    def_.fields.push_back(std::move(f));
    return *this;
  }

  detail::RecordDef def_;
};

/// The description of an enumeration read from its word: an exact string, or an object whose
/// only member is the word with the value null. Words in declaration order (the order the
/// unknown-variant message lists them in).
template <class E>
class EnumSpec : public SpecTag {
 public:
  EnumSpec(std::string name, std::initializer_list<std::pair<std::string, E>> words) : name_(std::move(name)) {
    for (const auto& [word, value] : words) {
      words_.push_back(word);
      values_.push_back(value);
    }
  }

  E operator()(const Input& in) const { return values_[detail::read_variant(in, name_, words_)]; }
  E read(const nlohmann::json& value) const { return (*this)(Input(value)); }

  /// The value whose word is exactly `word`, or nullopt.
  std::optional<E> parse(std::string_view word) const {
    for (size_t i = 0; i < words_.size(); ++i) {
      if (words_[i] == word) return values_[i];
    }
    return std::nullopt;
  }
  /// The word of a value (the first one listed for it).
  const std::string& word(E value) const {
    for (size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == value) return words_[i];
    }
    throw std::out_of_range("enum " + name_ + " has no word for this value");
  }

  const std::string& name() const { return name_; }
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::string name_;
  std::vector<std::string> words_;
  std::vector<E> values_;
};

/// Tries each shape in turn and returns the first that reads; when none does, fails with
/// "data did not match any variant of untagged enum {name}" (the shapes' own messages are
/// dropped).
template <class V>
V read_untagged(const Input& in, std::string_view name, std::initializer_list<std::function<V(const Input&)>> shapes) {
  for (const auto& shape : shapes) {
    try {
      return shape(in);
    } catch (const Error&) {
    }
  }
  in.fail(untagged_mismatch(name));
}

// --- page command arguments -------------------------------------------------------------------

/// Marker of an Error whose message is the rejection text of a page command's arguments.
struct ArgumentRejected {};

/// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
/// "command {command} missing required key {key}".
std::string missing_key(std::string_view command, std::string_view key);
/// "command {command} expected a value for key {key} but the IPC call used a bytes payload".
std::string bytes_payload(std::string_view command, std::string_view key);

/// Reads the argument `key` of a page command from its argument object (anything but an object
/// counts as an object without members). An absent key gives none for a std::optional V and the
/// missing-key reason otherwise; a present value is read as V (null is none for std::optional).
/// Throws Error (ArgumentRejected) whose message is the wrapped rejection text.
template <class V, class R = DefaultReader>
V read_argument(const nlohmann::json& args, std::string_view command, std::string_view key, const R& reader = {}) {
  const nlohmann::json* member = detail::argument_member(args, key);
  if (!member) {
    if constexpr (is_optional<V>::value) {
      return V();
    } else {
      detail::reject_argument(key, command, missing_key(command, key));
    }
  }
  try {
    return read<V>(Input(*member), reader);
  } catch (const Error& e) {
    detail::reject_argument(key, command, e.message());
  }
}

}  // namespace orvex::json

/*
 * Turns JSON into typed values by asking an Input, a view of a parsed value or of an ordered
 * document, for its kind and content. Mismatches are reported through the view, which adds a
 * position when it has a source node. For records, read_record sends objects to a by-key reader
 * and arrays to a by-position reader, and both pass a field's value to the callback stored in its
 * FieldDef. The first failure ends the reading with an Error, so a record may be partly written by
 * then. No state is kept between calls.
 */
#include "core/json_reader.h"

#include <limits>

#include "core/json_source.h"

namespace orvex::json {

namespace {

using nlohmann::detail::value_t;

// decltype(auto) lets a reference result through, which text() relies on. The callable must return
// the same type for both JSON types, since one function cannot have two return types.
template <class F>
decltype(auto) visit(const Input& in, F&& f) {
  if (in.value()) return f(*in.value());
  return f(*in.ordered());
}

// nlohmann stores an integer as signed or unsigned; both map to one kind, so readers do not depend
// on that choice. The default covers null and also the library's binary and discarded types.
Input::Kind kind_of(value_t type) {
  switch (type) {
    case value_t::boolean: return Input::Kind::boolean;
    case value_t::number_integer:
    case value_t::number_unsigned: return Input::Kind::integer;
    case value_t::number_float: return Input::Kind::floating;
    case value_t::string: return Input::Kind::string;
    case value_t::array: return Input::Kind::array;
    case value_t::object: return Input::Kind::object;
    default: return Input::Kind::null;
  }
}

}  // namespace

// --- Input ------------------------------------------------------------------------------------

Input::Kind Input::kind() const {
  return visit(*this, [](const auto& j) { return kind_of(j.type()); });
}

const std::string& Input::text() const {
  // Without the explicit return type the lambda would return a copy, and the caller would get a
  // reference to a dead temporary.
  return visit(*this, [](const auto& j) -> const std::string& { return j.template get_ref<const std::string&>(); });
}

bool Input::boolean() const {
  return visit(*this, [](const auto& j) { return j.template get<bool>(); });
}

std::optional<int64_t> Input::as_i64() const {
  return visit(*this, [](const auto& j) -> std::optional<int64_t> {
    // Unsigned is tested first because is_number_integer() is true for unsigned numbers too;
    // reading a large one as int64_t would wrap.
    if (j.is_number_unsigned()) {
      uint64_t u = j.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    if (j.is_number_integer()) return j.template get<int64_t>();
    return std::nullopt;
  });
}

std::optional<uint64_t> Input::as_u64() const {
  return visit(*this, [](const auto& j) -> std::optional<uint64_t> {
    if (j.is_number_unsigned()) return j.template get<uint64_t>();
    if (j.is_number_integer()) {
      // Only signed storage gets here, and it may still hold a non-negative value, such as one
      // built in code from an int.
      int64_t v = j.template get<int64_t>();
      if (v < 0) return std::nullopt;
      return static_cast<uint64_t>(v);
    }
    return std::nullopt;
  });
}

std::optional<double> Input::as_f64() const {
  return visit(*this, [](const auto& j) -> std::optional<double> {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (j.is_number_unsigned()) return static_cast<double>(j.template get<uint64_t>());
    if (j.is_number_integer()) return static_cast<double>(j.template get<int64_t>());
    if (j.is_number_float()) return j.template get<double>();
    return std::nullopt;
  });
}

size_t Input::size() const {
  return visit(*this, [](const auto& j) -> size_t { return j.is_array() || j.is_object() ? j.size() : 0; });
}

Input Input::element(size_t i) const {
  if (value_) return Input((*value_)[i]);
  // The child node goes along with the element, so errors deeper inside still find their position.
  return Input((*ordered_)[i], source_ ? &source_->children[i] : nullptr);
}

void Input::for_each_member(const std::function<void(const Member&)>& visit_member) const {
  if (value_) {
    if (!value_->is_object()) return;
    for (const auto& [key, member] : value_->items()) visit_member(Member{key, Input(member), std::nullopt});
    return;
  }
  if (!ordered_->is_object()) return;
  // The parser adds one key position and one child per member and refuses repeated keys in
  // documents, so index i names the same member in the object, `keys` and `children`.
  size_t i = 0;
  for (auto it = ordered_->begin(); it != ordered_->end(); ++it, ++i) {
    if (source_) {
      visit_member(Member{it.key(), Input(it.value(), &source_->children[i]), source_->keys[i]});
    } else {
      visit_member(Member{it.key(), Input(it.value()), std::nullopt});
    }
  }
}

std::optional<Input> Input::find(std::string_view key) const {
  if (value_) {
    if (!value_->is_object()) return std::nullopt;
    auto it = value_->find(key);
    if (it == value_->end()) return std::nullopt;
    return Input(*it);
  }
  if (!ordered_->is_object()) return std::nullopt;
  size_t i = 0;
  // Walks the members instead of using the object's own find, because the index is needed to pick
  // the matching child node.
  for (auto it = ordered_->begin(); it != ordered_->end(); ++it, ++i) {
    if (it.key() == key) return Input(it.value(), source_ ? &source_->children[i] : nullptr);
  }
  return std::nullopt;
}

nlohmann::json Input::to_value() const {
  if (value_) return *value_;
  return json::to_value(*ordered_);
}

std::string Input::found() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::integer: {
      auto s = as_i64();
      // as_i64() is empty here only for a value above the int64 maximum, which is stored unsigned,
      // so as_u64() then has a value.
      return "integer `" + (s ? std::to_string(*s) : std::to_string(*as_u64())) + "`";
    }
    case Kind::floating: return "floating point `" + format_float(*as_f64(), kFloatMessage) + "`";
    case Kind::string: return "string " + quote(text());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

std::optional<Position> Input::start() const {
  if (!source_) return std::nullopt;
  return source_->start;
}

std::optional<Position> Input::end() const {
  if (!source_) return std::nullopt;
  return source_->end;
}

// start() is empty without a source node, and the message then goes out with no position.
void Input::fail(std::string message) const { json::fail(std::move(message), start()); }
void Input::fail_at_end(std::string message) const { json::fail(std::move(message), end()); }

void Input::invalid_type(std::string_view expected) const {
  fail("invalid type: " + found() + ", expected " + std::string(expected));
}

void Input::invalid_value(std::string_view expected) const {
  fail("invalid value: " + found() + ", expected " + std::string(expected));
}

// --- value readers ----------------------------------------------------------------------------

namespace {

template <class I>
I read_integer(const Input& in, std::string_view name) {
  // A float such as 5.0 is a wrong type, not a wrong value, even though it is whole.
  if (in.kind() != Input::Kind::integer) in.invalid_type(name);
  // Negative values are settled here: a signed type accepts them down to its minimum, an unsigned
  // type refuses them all. So -1 read as u8 fails with "invalid value: integer `-1`, expected u8".
  if (auto s = in.as_i64(); s && *s < 0) {
    if constexpr (std::is_signed_v<I>) {
      if (*s >= std::numeric_limits<I>::min()) return static_cast<I>(*s);
    }
    in.invalid_value(name);
  }
  // The value is now an integer of zero or more, so as_u64() has a value, including numbers above
  // the int64 maximum. Comparing as uint64_t works for every target type: 256 is refused for u8,
  // 255 passes.
  uint64_t u = *in.as_u64();
  if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) in.invalid_value(name);
  return static_cast<I>(u);
}

}  // namespace

std::string read_string(const Input& in) {
  // invalid_type() does not return, so text() is reached only for a string.
  if (!in.is_string()) in.invalid_type("a string");
  return in.text();
}

bool read_bool(const Input& in) {
  if (in.kind() != Input::Kind::boolean) in.invalid_type("a boolean");
  return in.boolean();
}

int64_t read_i64(const Input& in) { return read_integer<int64_t>(in, "i64"); }
int32_t read_i32(const Input& in) { return read_integer<int32_t>(in, "i32"); }
uint64_t read_u64(const Input& in) { return read_integer<uint64_t>(in, "u64"); }
uint32_t read_u32(const Input& in) { return read_integer<uint32_t>(in, "u32"); }
uint16_t read_u16(const Input& in) { return read_integer<uint16_t>(in, "u16"); }
uint8_t read_u8(const Input& in) { return read_integer<uint8_t>(in, "u8"); }

double read_f64(const Input& in) {
  auto v = in.as_f64();
  // Integers pass as well: 5 reads as 5.0.
  if (!v) in.invalid_type("f64");
  return *v;
}

nlohmann::json read_any(const Input& in) { return in.to_value(); }

nlohmann::json read_map(const Input& in) {
  if (!in.is_object()) in.invalid_type("a map");
  return in.to_value();
}

// --- message texts ----------------------------------------------------------------------------

std::string expected_names(const std::vector<std::string>& names, std::string_view none) {
  auto tick = [](const std::string& name) { return "`" + name + "`"; };
  switch (names.size()) {
    case 0: return std::string(none);
    case 1: return "expected " + tick(names[0]);
    case 2: return "expected " + tick(names[0]) + " or " + tick(names[1]);
    default: {
      std::string out = "expected one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
      }
      return out;
    }
  }
}

std::string unknown_variant(std::string_view text, const std::vector<std::string>& names) {
  return "unknown variant `" + std::string(text) + "`, " + expected_names(names, "there are no variants");
}

std::string unknown_field(std::string_view key, const std::vector<std::string>& names) {
  return "unknown field `" + std::string(key) + "`, " + expected_names(names, "there are no fields");
}

std::string untagged_mismatch(std::string_view name) {
  return "data did not match any variant of untagged enum " + std::string(name);
}

// --- records and enumerations -----------------------------------------------------------------

namespace detail {

// Each capital is treated alone, also at the start or in a row: "threadID" becomes "thread_i_d"
// and "Id" becomes "_id".
std::string snake_case(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Matches exactly, case included, and returns the first field in declaration order whose key or
// alias fits, or -1. Main key and aliases give the same index, which is how read_object notices
// two names of one field.
int find_field(const RecordDef& def, std::string_view key) {
  for (size_t i = 0; i < def.fields.size(); ++i) {
    const FieldDef& f = def.fields[i];
    if (f.key == key) return static_cast<int>(i);
    for (const auto& alias : f.aliases) {
      if (alias == key) return static_cast<int>(i);
    }
  }
  return -1;
}

void read_object(const RecordDef& def, const Input& in, void* record) {
  // One flag per field, by index in def.fields, set when the field is met under any of its names.
  std::vector<bool> seen(def.fields.size());
  in.for_each_member([&](const Member& m) {
    int index = find_field(def, m.key);
    if (index < 0) {
      if (def.unknown == UnknownKeys::refuse) {
        std::vector<std::string> keys;
        for (const auto& f : def.fields) keys.push_back(f.key);
        m.fail(unknown_field(m.key, keys));
      }
      // The ignore mode does nothing and goes on to the next member.
      if (def.unknown == UnknownKeys::keep) def.keep(record, m.key, m.value);
      return;
    }
    const FieldDef& field = def.fields[index];
    // An object holds a key only once, so a repeat here means two names of one field, such as
    // "experimentId" beside "experiment_id".
    if (seen[index]) m.fail("duplicate field `" + field.key + "`");
    seen[index] = true;
    field.read(record, m.value);
  });
  // Runs after all members have been read, so a bad value in a present member is reported before a
  // missing field. A member given as null counts as seen; whether null is accepted was up to its
  // reader.
  for (size_t i = 0; i < def.fields.size(); ++i) {
    const FieldDef& f = def.fields[i];
    if (!seen[i] && !f.optional && !f.defaulted) in.fail_at_end("missing field `" + f.key + "`");
  }
}

void read_array(const RecordDef& def, const Input& in, void* record) {
  // Keyed fields take no position.
  const size_t count = static_cast<size_t>(
      std::count_if(def.fields.begin(), def.fields.end(), [](const FieldDef& f) { return !f.keyed; }));
  const size_t length = in.size();
  // Counts positions, not fields: keyed fields are skipped without raising it, so they can stand
  // anywhere in the list without shifting the others.
  size_t i = 0;
  for (const FieldDef& f : def.fields) {
    if (f.keyed) continue;
    if (i < length) {
      f.read(record, in.element(i));
    } else if (!f.defaulted) {
      in.fail_at_end("invalid length " + std::to_string(i) + ", expected struct " + def.name + " with " +
                     std::to_string(count) + (count == 1 ? " element" : " elements"));
    }
    ++i;
  }
  // Checked after the fields are read, so a bad element among the expected ones is reported first.
  // The error points at the first surplus element, whose index is `count`.
  if (length > count) {
    in.element(count).fail("invalid length " + std::to_string(length) + ", expected fewer elements in array");
  }
}

}  // namespace

void read_record(const RecordDef& def, const Input& in, void* record) {
  if (in.is_object()) return read_object(def, in, record);
  // An object_only record given an array falls through to the type error, as do scalars and null.
  if (in.is_array() && !def.object_only) return read_array(def, in, record);
  in.invalid_type("struct " + def.name);
}

// Returns an index into `words`. EnumSpec uses it on its parallel list of values, so the result
// must always be a valid index; every other outcome throws.
size_t read_variant(const Input& in, const std::string& name, const std::vector<std::string>& words) {
  auto index_of = [&](std::string_view word) -> std::optional<size_t> {
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return i;
    }
    return std::nullopt;
  };
  if (in.is_string()) {
    if (auto i = index_of(in.text())) return *i;
    in.fail(unknown_variant(in.text(), words));
  }
  if (!in.is_object()) in.invalid_type("enum " + name);
  // With exactly one member the callback below runs once, so `found` is set whenever the visit
  // returns.
  if (in.size() != 1) in.invalid_value("map with a single key");
  size_t found = 0;
  in.for_each_member([&](const Member& m) {
    auto i = index_of(m.key);
    // The word is checked before its value, so {"x":1} with an unknown x complains about x, at the
    // key.
    if (!i) m.fail(unknown_variant(m.key, words));
    if (!m.value.is_null()) m.value.invalid_type("null");
    found = *i;
  });
  return found;
}

// Returns a pointer into `args`. A member that is null gives a non-null pointer, which lets
// read_argument tell a null argument from an absent one.
const nlohmann::json* argument_member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

void reject_argument(std::string_view key, std::string_view command, std::string_view reason) {
  // The ArgumentRejected marker takes the place of the reader's JsonError; from the inner error
  // only the text survives, as `reason`.
  throw Error::typed(ArgumentRejected{}, invalid_args(key, command, reason));
}

}  // namespace detail

// --- page command arguments -------------------------------------------------------------------

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// Gives only the reason; read_argument has it wrapped by invalid_args, so the command appears
// twice: "invalid args `id` for command `open`: command open missing required key id".
std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

}  // namespace orvex::json

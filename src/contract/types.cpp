/*
 * Describes the types that commands exchange and writes those descriptions as notation or JSON. A
 * TypeDesc is a small tree, built by the factory functions or parsed from notation, in which
 * optionals, lists and maps hold one inner type. NamedTypeBuilder fills in structures and
 * enumerations field by field, parsing each field's notation on the way, and its calls depend on
 * order because several act on the last field or variant added. TypeCatalog keeps the named types,
 * unique by identity and by name.
 */
#include "contract/types.h"

#include <cctype>
#include <stdexcept>

namespace orvex::contract {

// Drops underscores and capitalises the character after each inner run of them: _after__sequence
// becomes afterSequence. The first kept character is left as it is, and a digit passes unchanged,
// so utf_8 becomes utf8.
std::string camel_case(std::string_view declared) {
  size_t start = declared.find_first_not_of('_');
  std::string out;
  // Nothing but underscores, or an empty name, gives an empty key, which check_row refuses for
  // arguments.
  if (start == std::string_view::npos) return out;
  bool upper_next = false;
  for (char c : declared.substr(start)) {
    if (c == '_') {
      upper_next = true;
    } else {
      // The cast matters because std::toupper is undefined for negative char values.
      out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper_next = false;
    }
  }
  return out;
}

// --- TypeDesc ---------------------------------------------------------------------------------

TypeDesc TypeDesc::integer(int bits, bool is_signed) {
  TypeDesc t(Kind::integer);
  t.bits_ = bits;
  t.signed_ = is_signed;
  return t;
}

// Shares Kind::opaque with free-form JSON. The non-zero width is what lets notation() write "int"
// or "uint" instead of "json".
TypeDesc TypeDesc::opaque_integer(bool is_signed) {
  TypeDesc t(Kind::opaque);
  t.bits_ = 64;
  t.signed_ = is_signed;
  return t;
}

TypeDesc TypeDesc::named(std::string name) {
  TypeDesc t(Kind::named);
  t.name_ = std::move(name);
  return t;
}

TypeDesc TypeDesc::optional(TypeDesc inner) {
  TypeDesc t(Kind::optional);
  // A type cannot contain itself by value, so the inner one sits behind a pointer. It is const,
  // which lets copies of the description share it.
  t.inner_ = std::make_shared<const TypeDesc>(std::move(inner));
  return t;
}

TypeDesc TypeDesc::list(TypeDesc inner) {
  TypeDesc t(Kind::list);
  t.inner_ = std::make_shared<const TypeDesc>(std::move(inner));
  return t;
}

TypeDesc TypeDesc::map(TypeDesc inner) {
  TypeDesc t(Kind::map);
  t.inner_ = std::make_shared<const TypeDesc>(std::move(inner));
  return t;
}

namespace {

// A recursive-descent parser: read() handles the "?" suffixes, read_base() a word or a bracketed
// type. "[AppEvent?]?" becomes an optional list of optional AppEvent. Spaces are not skipped, so
// "[ text ]" is refused.
class NotationReader {
 public:
  explicit NotationReader(std::string_view text) : text_(text) {}

  TypeDesc read_all() {
    TypeDesc t = read();
    // Refuses leftovers: "text]" parses as text and then stops one character short of the end.
    if (pos_ != text_.size()) fail();
    return t;
  }

 private:
  TypeDesc read() {
    TypeDesc t = read_base();
    while (pos_ < text_.size() && text_[pos_] == '?') {
      ++pos_;
      t = TypeDesc::optional(std::move(t));
    }
    return t;
  }

  TypeDesc read_base() {
    if (pos_ >= text_.size()) fail();
    char c = text_[pos_];
    if (c == '[' || c == '{') {
      ++pos_;
      TypeDesc inner = read();
      // The closing bracket must match the opening one; "[text}" fails here.
      expect(c == '[' ? ']' : '}');
      return c == '[' ? TypeDesc::list(std::move(inner)) : TypeDesc::map(std::move(inner));
    }
    size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    std::string_view word = text_.substr(start, pos_ - start);
    if (word.empty()) fail();
    // A capital first letter alone marks a named type. The catalog is not consulted, so an
    // undescribed name parses too.
    if (std::isupper(static_cast<unsigned char>(word[0]))) return TypeDesc::named(std::string(word));
    if (word == "text") return TypeDesc::text();
    if (word == "bool") return TypeDesc::boolean();
    if (word == "f64") return TypeDesc::number();
    if (word == "nothing") return TypeDesc::unit();
    if (word == "json") return TypeDesc::opaque();
    if (word == "int") return TypeDesc::opaque_integer(true);
    if (word == "uint") return TypeDesc::opaque_integer(false);
    // Only these four widths exist: "u16" gives an unsigned 16-bit integer, while "i24" matches
    // nothing and fails.
    for (int bits : {8, 16, 32, 64}) {
      if (word == "i" + std::to_string(bits)) return TypeDesc::integer(bits, true);
      if (word == "u" + std::to_string(bits)) return TypeDesc::integer(bits, false);
    }
    fail();
  }

  void expect(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) fail();
    ++pos_;
  }

  // Being noreturn lets read_base() end with this call without returning a value.
  [[noreturn]] void fail() const {
    throw std::invalid_argument("bad type notation `" + std::string(text_) + "`");
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

TypeDesc TypeDesc::parse(std::string_view notation) { return NotationReader(notation).read_all(); }

// The inverse of parse(): an optional list of unsigned 16-bit integers is written "[u16]?" and
// parses back to an equal description.
std::string TypeDesc::notation() const {
  switch (kind_) {
    case Kind::text: return "text";
    case Kind::boolean: return "bool";
    case Kind::integer: return (signed_ ? "i" : "u") + std::to_string(bits_);
    case Kind::number: return "f64";
    case Kind::optional: return inner_->notation() + "?";
    case Kind::list: return "[" + inner_->notation() + "]";
    case Kind::map: return "{" + inner_->notation() + "}";
    case Kind::unit: return "nothing";
    case Kind::opaque: return bits_ == 0 ? "json" : (signed_ ? "int" : "uint");
    case Kind::named: return name_;
  }
  return {};
}

nlohmann::ordered_json TypeDesc::to_json() const {
  // Indexed by the numeric value of Kind, so this list must keep the enumeration's order; a
  // reordering there would compile and export wrong words.
  static const char* const kinds[] = {"text", "boolean", "integer", "number", "optional",
                                      "list", "map",     "unit",    "opaque", "named"};
  nlohmann::ordered_json j;
  j["kind"] = kinds[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::integer:
      j["bits"] = bits_;
      j["signed"] = signed_;
      break;
    case Kind::optional:
    case Kind::list:
    case Kind::map:
      j["of"] = inner_->to_json();
      break;
    case Kind::named:
      j["name"] = name_;
      break;
    default:
      break;
  }
  return j;
}

// Appends without removing duplicates and follows the inner types, so "[AppEvent?]" adds AppEvent
// once.
void TypeDesc::collect_names(std::vector<std::string>& names) const {
  if (kind_ == Kind::named) names.push_back(name_);
  if (inner_) inner_->collect_names(names);
}

// Compares by structure and not by pointer, so two descriptions parsed separately from the same
// notation are equal.
bool TypeDesc::operator==(const TypeDesc& other) const {
  if (kind_ != other.kind_ || bits_ != other.bits_ || signed_ != other.signed_ || name_ != other.name_) return false;
  // Settles the cases where either side has no inner type before both pointers are dereferenced
  // below.
  if (!inner_ || !other.inner_) return !inner_ && !other.inner_;
  return *inner_ == *other.inner_;
}

// --- named types ------------------------------------------------------------------------------

namespace {

nlohmann::ordered_json fields_json(const std::vector<FieldDesc>& fields) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const FieldDesc& f : fields) {
    nlohmann::ordered_json j;
    j["name"] = f.name;
    j["key"] = f.key;
    j["type"] = f.type.to_json();
    j["optional"] = f.optional;
    j["docs"] = f.docs;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json NamedType::to_json() const {
  nlohmann::ordered_json j;
  j["identity"] = identity;
  j["name"] = name;
  j["docs"] = docs;
  if (kind == Kind::structure) {
    j["kind"] = "struct";
    j["fields"] = fields_json(fields);
  } else {
    j["kind"] = "enum";
    if (!tag.empty()) j["tag"] = tag;
    nlohmann::ordered_json variants_json = nlohmann::ordered_json::array();
    for (const VariantDesc& v : variants) {
      nlohmann::ordered_json vj;
      vj["word"] = v.word;
      // With a tag, a variant without fields still gets an empty fields array. Without one, a bare
      // word carries no fields entry at all.
      if (!v.fields.empty() || !tag.empty()) vj["fields"] = fields_json(v.fields);
      variants_json.push_back(std::move(vj));
    }
    j["variants"] = std::move(variants_json);
  }
  return j;
}

// Lists names in field order, repeats included; a type used by two fields appears twice.
std::vector<std::string> NamedType::referenced_names() const {
  std::vector<std::string> names;
  for (const FieldDesc& f : fields) f.type.collect_names(names);
  for (const VariantDesc& v : variants) {
    for (const FieldDesc& f : v.fields) f.type.collect_names(names);
  }
  return names;
}

NamedTypeBuilder& NamedTypeBuilder::docs(std::string text) {
  type_.docs = std::move(text);
  return *this;
}

// Affects only fields added afterwards; earlier ones keep the key they were given.
NamedTypeBuilder& NamedTypeBuilder::declared_keys() {
  declared_keys_ = true;
  return *this;
}

NamedTypeBuilder& NamedTypeBuilder::add_field(std::string name, std::string_view type, bool optional) {
  std::vector<FieldDesc>* fields = &type_.fields;
  if (type_.kind == NamedType::Kind::enumeration) {
    // Only variant() opens a place for fields. After word(), or before any variant, there is none
    // to add to.
    if (!in_variant_) throw std::logic_error("field of enumeration " + type_.name + " outside a variant");
    fields = &type_.variants.back().fields;
  }
  // Taken before the name is moved below. after_sequence gets the key afterSequence, or stays
  // after_sequence once declared_keys() was called.
  std::string key = declared_keys_ ? name : camel_case(name);
  // The optional flag is kept apart from the type: optional_field() with "text" sets the flag,
  // while field() with "text?" makes the type itself optional.
  fields->push_back(FieldDesc{std::move(name), std::move(key), TypeDesc::parse(type), optional, {}});
  return *this;
}

NamedTypeBuilder& NamedTypeBuilder::field(std::string name, std::string_view type) {
  return add_field(std::move(name), type, false);
}

NamedTypeBuilder& NamedTypeBuilder::optional_field(std::string name, std::string_view type) {
  return add_field(std::move(name), type, true);
}

// Replaces the key of the field added last. On an enumeration after word() it looks at the type's
// own fields, which add_field() leaves empty there, and so throws.
NamedTypeBuilder& NamedTypeBuilder::key(std::string wire_key) {
  std::vector<FieldDesc>& fields = in_variant_ ? type_.variants.back().fields : type_.fields;
  if (fields.empty()) throw std::logic_error("key() before any field of " + type_.name);
  fields.back().key = std::move(wire_key);
  return *this;
}

NamedTypeBuilder& NamedTypeBuilder::field_docs(std::string text) {
  std::vector<FieldDesc>& fields = in_variant_ ? type_.variants.back().fields : type_.fields;
  if (fields.empty()) throw std::logic_error("field_docs() before any field of " + type_.name);
  fields.back().docs = std::move(text);
  return *this;
}

NamedTypeBuilder& NamedTypeBuilder::word(std::string word) {
  if (type_.kind != NamedType::Kind::enumeration) throw std::logic_error(type_.name + " is not an enumeration");
  type_.variants.push_back(VariantDesc{std::move(word), {}});
  // Closes the previous variant, so that a following field() is refused instead of landing in this
  // bare word.
  in_variant_ = false;
  return *this;
}

NamedTypeBuilder& NamedTypeBuilder::variant(std::string word) {
  // The parameter hides the method of the same name, hence this->. The flag is set after the call
  // because word() clears it.
  this->word(std::move(word));
  in_variant_ = true;
  return *this;
}

NamedTypeBuilder& NamedTypeBuilder::tag(std::string key) {
  if (type_.kind != NamedType::Kind::enumeration) throw std::logic_error(type_.name + " is not an enumeration");
  type_.tag = std::move(key);
  return *this;
}

// --- catalog ----------------------------------------------------------------------------------

NamedType& TypeCatalog::add(NamedType type) {
  // Both checks come before either map changes, so a refused type leaves the catalog as it was.
  if (types_.count(type.identity)) throw std::logic_error("type " + type.identity + " is described twice");
  if (identity_by_name_.count(type.name)) {
    throw std::logic_error("two described types are named " + type.name + ": " + identity_by_name_.find(type.name)->second +
                           " and " + type.identity);
  }
  identity_by_name_.emplace(type.name, type.identity);
  // A copy of its own for the map key, as the type holding the identity is moved in the same call.
  std::string identity = type.identity;
  return types_.emplace(identity, std::move(type)).first->second;
}

const NamedType* TypeCatalog::find(std::string_view name) const {
  auto it = identity_by_name_.find(name);
  if (it == identity_by_name_.end()) return nullptr;
  // add() fills both maps together, so an identity found by name has its type here.
  return &types_.at(it->second);
}

}  // namespace orvex::contract

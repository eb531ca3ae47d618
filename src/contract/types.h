// Type descriptions for the command contract: the wire shape of every command's arguments and
// result, and the catalog of named record types those reach. They feed only the exported
// description from which the page's bindings are generated; the dispatcher never reads them.
//
// Types are written in a short notation, the same one the command table uses:
//   text, bool, i8 i16 i32 i64 u8 u16 u32 u64, f64   scalars
//   int, uint, json                                  opaque values (OpaqueInteger, OpaqueJson)
//   nothing                                          no value (null on the wire)
//   [T]  list of T      {T}  map from text to T      T?  T or null
//   Name                                             a named record type of the catalog
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::contract {

/// The camelCase wire key of a declared snake_case name, leading underscores dropped:
/// "after_sequence" -> "afterSequence", "_receipt_digest" -> "receiptDigest".
std::string camel_case(std::string_view declared);

/// One type description. A small immutable value; copies share their inner parts.
class TypeDesc {
 public:
  enum class Kind { text, boolean, integer, number, optional, list, map, unit, opaque, named };

  static TypeDesc text() { return TypeDesc(Kind::text); }
  static TypeDesc boolean() { return TypeDesc(Kind::boolean); }
  static TypeDesc integer(int bits, bool is_signed);
  static TypeDesc number() { return TypeDesc(Kind::number); }
  static TypeDesc unit() { return TypeDesc(Kind::unit); }
  /// Any JSON value (OpaqueJson).
  static TypeDesc opaque() { return TypeDesc(Kind::opaque); }
  /// A 64-bit integer carried as the opaque value (OpaqueInteger, signed or unsigned). It is
  /// described as the opaque value; the notation keeps "int" and "uint" apart.
  static TypeDesc opaque_integer(bool is_signed);
  static TypeDesc named(std::string name);
  static TypeDesc optional(TypeDesc inner);
  static TypeDesc list(TypeDesc inner);
  static TypeDesc map(TypeDesc inner);

  /// Reads the notation above. Throws std::invalid_argument naming the bad notation.
  static TypeDesc parse(std::string_view notation);

  Kind kind() const { return kind_; }
  int bits() const { return bits_; }
  bool is_signed() const { return signed_; }
  /// The element of a list, the value of a map, the inner type of an optional.
  const TypeDesc& inner() const { return *inner_; }
  /// The name of a named type.
  const std::string& name() const { return name_; }

  /// Writes the type back in the notation.
  std::string notation() const;
  /// {"kind": ...} with "bits" and "signed" for integers, "of" for containers, "name" for
  /// named types.
  nlohmann::ordered_json to_json() const;
  /// Appends the names of the named types this type refers to.
  void collect_names(std::vector<std::string>& names) const;

  bool operator==(const TypeDesc& other) const;

 private:
  explicit TypeDesc(Kind kind) : kind_(kind) {}

  Kind kind_;
  int bits_ = 0;
  bool signed_ = false;
  std::shared_ptr<const TypeDesc> inner_;
  std::string name_;
};

/// A field of a structure or of an enumeration's variant.
struct FieldDesc {
  std::string name;  ///< declared name
  std::string key;   ///< the key on the wire
  TypeDesc type;
  bool optional = false;  ///< the key may be absent
  std::string docs;
};

/// A variant of an enumeration: a bare word, or a word with fields.
struct VariantDesc {
  std::string word;
  std::vector<FieldDesc> fields;
};

/// A named record type of the catalog.
struct NamedType {
  enum class Kind { structure, enumeration };

  std::string identity;  ///< module path and name, the catalog's key ("orvex::storage::CoreDiagnostics")
  std::string name;      ///< the plain name the bindings use ("CoreDiagnostics")
  std::string docs;
  Kind kind = Kind::structure;
  std::vector<FieldDesc> fields;      ///< structure
  std::vector<VariantDesc> variants;  ///< enumeration
  /// For an enumeration whose variants are objects: the key that names the variant inside the
  /// object. Empty for bare words and for variants written as {"word": {fields}}.
  std::string tag;

  nlohmann::ordered_json to_json() const;
  /// The names of the named types its fields refer to.
  std::vector<std::string> referenced_names() const;
};

/// Builds one NamedType with chained calls:
///
///   registry.structure("CoreDiagnostics", "orvex::storage")
///       .field("database_path", "text")
///       .field("schema_version", "i64");
///   registry.enumeration("WorkspaceAccessMode", "orvex::approvals").word("read_only").word("read_write");
///
/// Keys are the camelCase forms of the declared names unless declared_keys() is called first.
/// Fields given after variant() belong to that variant.
class NamedTypeBuilder {
 public:
  explicit NamedTypeBuilder(NamedType& type) : type_(type) {}

  NamedTypeBuilder& docs(std::string text);
  /// Keys are the declared names as they are (snake_case records).
  NamedTypeBuilder& declared_keys();
  /// A field whose key is always present (its type may still be T?, present as null).
  NamedTypeBuilder& field(std::string name, std::string_view type);
  /// A field whose key may be left out.
  NamedTypeBuilder& optional_field(std::string name, std::string_view type);
  /// Renames the key of the last field.
  NamedTypeBuilder& key(std::string wire_key);
  /// The doc text of the last field.
  NamedTypeBuilder& field_docs(std::string text);
  /// A bare-word variant of an enumeration.
  NamedTypeBuilder& word(std::string word);
  /// A variant with fields; the fields that follow are its own.
  NamedTypeBuilder& variant(std::string word);
  /// Variants are objects carrying their word under `key`.
  NamedTypeBuilder& tag(std::string key);

 private:
  NamedTypeBuilder& add_field(std::string name, std::string_view type, bool optional);

  NamedType& type_;
  bool declared_keys_ = false;
  bool in_variant_ = false;
};

/// The named record types that commands reach, keyed by identity. Names must be distinct.
class TypeCatalog {
 public:
  /// Adds a type; throws std::logic_error when its identity or its name is already there.
  NamedType& add(NamedType type);
  /// The type of that name, or nullptr.
  const NamedType* find(std::string_view name) const;
  const std::map<std::string, NamedType>& types() const { return types_; }

 private:
  std::map<std::string, NamedType> types_;
  std::map<std::string, std::string, std::less<>> identity_by_name_;
};

}  // namespace orvex::contract

// A small YAML document reader for front matter. It reads one document through yaml-cpp's event
// parser into a plain value tree, resolving plain scalars by the YAML 1.2 core schema. Because the
// text comes from diagram authors, it refuses anchors and aliases, duplicate mapping keys, more
// than one document and nesting deeper than a fixed bound.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::diagram {

struct YamlEntry;

struct YamlValue {
  enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };

  Kind kind = Kind::Null;
  bool boolean = false;  ///< Bool
  double number = 0;     ///< Float; Int as well when it fits
  /// String: the text. Int: the decimal digits with a "-" when negative. Float: unused.
  /// Tagged: the tag.
  std::string text;
  std::vector<YamlValue> items;  ///< Sequence items; Tagged: the one inner value
  std::vector<YamlEntry> entries;  ///< Mapping, in document order
};

/// One key and its value in a mapping.
struct YamlEntry {
  YamlValue key;
  YamlValue value;
};

/// Deepest nesting of collections accepted in one document.
inline constexpr int kYamlMaxDepth = 32;

/// The document's value: Null for a text without a document, nothing when the text is not
/// valid YAML or breaks one of the rules above.
std::optional<YamlValue> parse_yaml_document(std::string_view text);

}  // namespace orvex::diagram

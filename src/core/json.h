// JSON text in and out. Parsing comes in two modes: a value (objects keep their keys sorted by
// bytes, a repeated key keeps its last value), used for page arguments, loopback bodies and stored
// JSON columns; and a document (keys in the order written, a repeated key is an error), used for
// records stored or received as text. Writing always goes through our own serializer, so that
// numbers and strings come out the same way everywhere (digests depend on it).
//
// Numbers: a literal without fraction or exponent is an integer (unsigned when non-negative,
// signed when negative; one outside both 64-bit ranges becomes a float); any literal with a
// fraction or exponent is a float, so 3.0 stays a float.
//
// Syntax errors throw orvex::Error carrying the marker json::JsonError, with one of these texts
// followed by " at line L column C" (both counted from 1; columns count bytes; the position is the
// offending byte, or the end of the text):
//   "EOF while parsing a value"        (also for empty or blank input)
//   "EOF while parsing a string" / "EOF while parsing an object" / "EOF while parsing a list"
//   "expected value"                   (no value starts here, or a misspelt true/false/null)
//   "expected `:`" / "expected `,` or `}`" / "expected `,` or `]`"
//   "key must be a string"
//   "trailing comma"
//   "trailing characters"              (anything but white space after the value)
//   "invalid number" / "number out of range"
//   "invalid escape" / "invalid unicode code point"
//   "control character (\u0000-\u001F) found while parsing a string"
//   "recursion limit exceeded"         (more than 128 nested arrays and objects)
//   "duplicate field `k`"              (document mode only)
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::json {

/// A place in a JSON text: line and column, both from 1; the column counts bytes.
struct Position {
  size_t line = 1;
  size_t column = 1;
  bool operator==(const Position&) const = default;
};

/// Marker carried by every JSON failure (syntax and decoding). `message` is the text without the
/// position; `position` is set when the failure was found in a text. The Error's display text is
/// the message followed by " at line L column C" when there is a position.
struct JsonError {
  std::string message;
  std::optional<Position> position;
};

/// Throws the Error for a JSON failure, adding the position suffix when there is one.
[[noreturn]] void fail(std::string message, std::optional<Position> position = std::nullopt);

/// The deepest nesting of arrays and objects that the parser accepts.
inline constexpr int kMaxDepth = 128;

/// Parses one JSON value (value mode). Throws Error (JsonError) on malformed text.
nlohmann::json parse_value(std::string_view text);

/// Parses one JSON value in value mode; nullopt when the text is not exactly one JSON value.
/// For stored columns that fall back to a default on bad text.
std::optional<nlohmann::json> try_parse_value(std::string_view text);

/// Parses one JSON document (document mode): keys in document order, a repeated key fails with
/// "duplicate field `k`" and its position. Throws Error (JsonError).
nlohmann::ordered_json parse_document(std::string_view text);

struct SourceNode;  // positions of the values of a parsed text (json_source.h)

/// A document parsed together with the position of each of its values, so that decoding
/// failures can name the line and column. Move-only; the positions belong to the value it holds.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const nlohmann::ordered_json& value() const { return value_; }
  const SourceNode* source() const { return source_.get(); }

 private:
  friend Document parse_document_with_positions(std::string_view text);
  Document();
  nlohmann::ordered_json value_;
  std::unique_ptr<SourceNode> source_;
};

/// parse_document, keeping the position of every value.
Document parse_document_with_positions(std::string_view text);

/// Options of the float formatter. Every style writes the shortest digits that read back to the
/// same double. Non-finite values are written "NaN", "inf" and "-inf" (the JSON writers write
/// them as null).
struct FloatFormat {
  /// Exponent form ("1e16", "1.5e-7", no plus sign) for magnitudes outside [1e-5, 1e16);
  /// otherwise always plain decimal digits ("1000000000000000000000", "0.0000001").
  bool exponent = true;
  /// Integral values in plain notation keep a fraction ".0" (2.0, -0.0); otherwise "2", "-0".
  bool point_zero = true;
};

/// JSON numbers, digests and canonical JSON: 1.0, 0.001, 100.5, 1e16, 1.5e-7, 1e21, -0.0.
inline constexpr FloatFormat kFloatJson{true, true};
/// Display text (SVG and other generated text): 24, -75.5, 0.0000001, -0; never an exponent.
inline constexpr FloatFormat kFloatPlain{false, false};
/// The number shown in decoding messages ("floating point `10.0`"): no exponent, ".0" kept.
inline constexpr FloatFormat kFloatMessage{false, true};

/// Formats a double. See FloatFormat; the default is the JSON form.
std::string format_float(double value, FloatFormat format = kFloatJson);

/// A string as a JSON string literal, quotes included. Escapes only the quotation mark, the
/// backslash and the control characters below U+0020 (\b \f \n \r \t, others as \u00XX with
/// lower-case hex); everything else, "/" and non-ASCII included, is written as its UTF-8 bytes.
/// Bytes that are not valid UTF-8 are written as U+FFFD, so the output is always valid JSON.
std::string quote(std::string_view text);

/// Compact JSON: no white space at all. Object members in the value's own order (sorted for
/// nlohmann::json, declaration order for ordered_json); floats through format_float; non-finite
/// floats as null.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

/// Pretty JSON: two spaces per level, ": " after keys, one member or element per line, empty
/// containers as "{}" and "[]", no final line feed.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

/// Canonical JSON: compact, every object's keys in ascending byte order at every depth,
/// followed by one line feed when `final_newline` is true (sealed bundle files) and by nothing
/// otherwise (recorded digests).
std::string canonical(const nlohmann::json& value, bool final_newline);
std::string canonical(const nlohmann::ordered_json& value, bool final_newline);

/// The same value with sorted keys, and the same value with an ordered object type.
nlohmann::json to_value(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_document(const nlohmann::json& value);

/// JSON Pointer (RFC 6901) lookup. "" is the whole value; "/a/0" the first element of member a;
/// "~1" stands for "/" and "~0" for "~" in a token. Returns nullptr when the pointer names
/// nothing: a missing member, an index out of range or not written as a plain decimal ("01",
/// "-"), a step into a scalar, or a malformed pointer (no leading "/", a bad "~" escape).
const nlohmann::json* lookup(const nlohmann::json& value, std::string_view pointer);
const nlohmann::ordered_json* lookup(const nlohmann::ordered_json& value, std::string_view pointer);

/// The value as JSON, or null when absent. Converts to either JSON type on assignment.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace orvex::json

// The JSON parser: a recursive descent over the text that builds nlohmann values directly, so
// that number forms, duplicate keys, error texts and positions are ours to decide.
#include <charconv>
#include <cstdint>
#include <unordered_set>

#include "core/error.h"
#include "core/json.h"
#include "core/json_source.h"
#include "core/text.h"

namespace orvex::json {

void fail(std::string message, std::optional<Position> position) {
  // A copy, since `message` itself is moved into the marker below.
  std::string text = message;
  if (position) {
    text += " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
  }
  throw Error::typed(JsonError{std::move(message), position}, std::move(text));
}

namespace {

// Objects at least this large check repeated keys through a hash set instead of a scan.
constexpr size_t kScanLimit = 16;

// kDocument picks the rule for repeated keys: true refuses them, false lets the last value win.
// All methods share the cursor pos_: value, object, array, number and string start on their first
// byte and leave it just past their last. A failure leaves by exception, so no half-built value
// reaches the caller. The text is only viewed and must outlive the parser.
template <class J, bool kDocument>
class Parser {
 public:
  Parser(std::string_view text, SourceNode* root) : text_(text), root_(root) {}

  J parse() {
    skip_space();
    J out = value(0, root_);
    skip_space();
    // A text holds one value: `1 2` fails at the 2.
    if (pos_ < text_.size()) error("trailing characters");
    return out;
  }

 private:
  // --- positions and errors -------------------------------------------------------------

  // The position of a byte that the parser has read up to: the line count kept by skip_space is
  // exact there, since line feeds occur only between tokens.
  Position position_of(size_t offset) const {
    // Columns count bytes from 1: on a line that starts at offset 10, offset 12 is column 3. The
    // test keeps the unsigned subtraction from wrapping for an offset on an earlier line.
    if (offset >= line_start_) return Position{line_, offset - line_start_ + 1};
    return counted_position(offset);
  }

  // The position of any offset, counting lines from the start; for failures, which may lie past
  // bytes the parser skipped without reading (the end of a text cut inside an escape).
  Position counted_position(size_t offset) const {
    Position p;
    size_t start = 0;
    // An offset equal to the text length is allowed and gives the column just past the last byte.
    for (size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++p.line;
        start = i + 1;
      }
    }
    p.column = offset - start + 1;
    return p;
  }

  [[noreturn]] void error_at(std::string message, size_t offset) const {
    fail(std::move(message), counted_position(offset));
  }
  [[noreturn]] void error(std::string message) const { error_at(std::move(message), pos_); }

  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check of its own: callers rule out at_end() first.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        // line_ advances nowhere else. That is enough because string() refuses raw control
        // characters, so no line feed can pass uncounted inside a token.
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  // --- values ---------------------------------------------------------------------------

  J value(int depth, SourceNode* node) {
    // Also reached when the text stops after a colon, or after a comma in an array.
    if (at_end()) error("EOF while parsing a value");
    size_t start = pos_;
    // Start and end are recorded here for every kind of value, so object() and array() add only
    // keys and children to the node.
    if (node) node->start = position_of(start);
    J out;
    switch (peek()) {
      case '{':
        out = object(depth + 1, node);
        break;
      case '[':
        out = array(depth + 1, node);
        break;
      case '"':
        out = string();
        break;
      case 't':
        literal("true", start);
        out = true;
        break;
      case 'f':
        literal("false", start);
        out = false;
        break;
      case 'n':
        literal("null", start);
        out = nullptr;
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          out = number();
          break;
        }
        error("expected value");
    }
    // pos_ is already one past the value. For `[1]` at the start of a text pos_ is 3, so the end
    // is offset 2, column 3.
    if (node) node->end = position_of(pos_ - 1);
    return out;
  }

  void literal(std::string_view word, size_t start) {
    // What follows the word is not looked at: `truex` passes here and fails in the caller at the
    // x. substr shortens at the end of the text, so `tru` is a plain mismatch, reported at its
    // first letter.
    if (text_.substr(pos_, word.size()) != word) error_at("expected value", start);
    pos_ += word.size();
  }

  J object(int depth, SourceNode* node) {
    // Depth counts the open containers, the outermost being 1, so kMaxDepth nested ones pass and
    // the next fails at its opening bracket. This bounds the native call stack that the recursion
    // through value() uses.
    if (depth > kMaxDepth) error("recursion limit exceeded");
    ++pos_;  // '{'
    J out = J::object();
    auto& members = out.template get_ref<typename J::object_t&>();
    std::unordered_set<std::string> seen;  // used once an object outgrows a plain scan
    skip_space();
    if (at_end()) error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return out;
    }
    while (true) {
      if (at_end()) error("EOF while parsing an object");
      if (peek() != '"') error("key must be a string");
      size_t key_offset = pos_;
      std::string key = string();
      Position key_position = position_of(key_offset);  // before any line break moves on
      skip_space();
      if (at_end()) error("EOF while parsing an object");
      if (peek() != ':') error("expected `:`");
      ++pos_;
      skip_space();
      SourceNode* child = nullptr;
      if (node) {
        node->keys.push_back(key_position);
        // The pointer stays usable during value(): the recursion adds to the child's own children,
        // and node->children grows again only for the next member.
        child = &node->children.emplace_back();
      }
      if constexpr (kDocument) {
        // Checked before the value is read, so a repeated key is reported at the key even when its
        // value is malformed as well.
        if (repeated(members, seen, key)) fail("duplicate field `" + key + "`", key_position);
        J item = value(depth, child);
        members.emplace(std::move(key), std::move(item));
      } else {
        J item = value(depth, child);
        // `{"a":1,"a":2}` ends with a = 2.
        members.insert_or_assign(std::move(key), std::move(item));
      }
      skip_space();
      if (at_end()) error("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return out;
      }
      if (peek() != ',') error("expected `,` or `}`");
      ++pos_;
      skip_space();
      // When the text ends after the comma nothing is reported here; the top of the loop then
      // gives the EOF message.
      if (!at_end() && peek() == '}') error("trailing comma");
    }
  }

  // Below kScanLimit members the object itself is searched and `seen` stays empty. The 17th key
  // meets 16 members: their keys are copied into the set once, and from then on the insert both
  // tests and records a key. The caller must therefore add the member after each negative answer,
  // or the set and the object drift apart.
  static bool repeated(const typename J::object_t& members, std::unordered_set<std::string>& seen,
                       const std::string& key) {
    if (members.size() < kScanLimit) return members.find(key) != members.end();
    if (seen.empty()) {
      for (const auto& member : members) seen.insert(member.first);
    }
    return !seen.insert(key).second;
  }

  J array(int depth, SourceNode* node) {
    if (depth > kMaxDepth) error("recursion limit exceeded");
    ++pos_;  // '['
    J out = J::array();
    auto& elements = out.template get_ref<typename J::array_t&>();
    skip_space();
    if (at_end()) error("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return out;
    }
    while (true) {
      // A node is added for every element before it is read, so children[i] describes element i.
      SourceNode* child = node ? &node->children.emplace_back() : nullptr;
      elements.push_back(value(depth, child));
      skip_space();
      if (at_end()) error("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return out;
      }
      if (peek() != ',') error("expected `,` or `]`");
      ++pos_;
      skip_space();
      // `[1,]` fails here, at the bracket. If the text ends after the comma, the next value()
      // reports the EOF.
      if (!at_end() && peek() == ']') error("trailing comma");
    }
  }

  // --- numbers --------------------------------------------------------------------------

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand first, because std::from_chars is more lenient and would take
  // `01` or `1.` whole. Only then is the matched slice converted: to int64 with a minus sign, to
  // uint64 without one, and to double for the rest.
  J number() {
    size_t start = pos_;
    bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end() || !digit(peek())) error("invalid number");
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone before the point: `0` and `0.5` pass, `01` fails at the 1.
      if (!at_end() && digit(peek())) error("invalid number");
    } else {
      while (!at_end() && digit(peek())) ++pos_;
    }
    // The spelling decides, not the value: `10.0` and `1e3` become floats although they are whole,
    // and the integer readers refuse them for that.
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end() || !digit(peek())) error("invalid number");
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !digit(peek())) error("invalid number");
      while (!at_end() && digit(peek())) ++pos_;
    }
    std::string_view literal = text_.substr(start, pos_ - start);
    const char* first = literal.data();
    const char* last = first + literal.size();
    if (integral) {
      if (negative) {
        int64_t v = 0;
        // `-0` becomes the integer 0 here. `-9223372036854775809` sets r.ec and falls through to
        // the double conversion.
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return J(v);
      } else {
        uint64_t v = 0;
        // 18446744073709551615 still fits; one more falls through and is held as a float.
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return J(v);
      }
      // Outside both 64-bit ranges: held as a float, like any other number that big.
    }
    double v = 0;
    auto r = std::from_chars(first, last, v);
    // from_chars gives the same error for too large and too small. `1e-400` becomes 0.0 and
    // `-1e-400` becomes -0.0, while `1e400` is refused.
    if (r.ec == std::errc::result_out_of_range) {
      if (underflows(literal)) return J(negative ? -0.0 : 0.0);
      error_at("number out of range", start);
    }
    if (r.ec != std::errc() || r.ptr != last) error_at("invalid number", start);
    return J(v);
  }

  // True when an out-of-range literal is too small rather than too large.
  static bool underflows(std::string_view literal) {
    // Decimal exponent of the first non-zero digit: digits before the point, minus leading
    // zeros after it, plus the written exponent.
    long magnitude = 0;
    bool seen_nonzero = false, after_point = false;
    size_t i = 0;
    if (i < literal.size() && literal[i] == '-') ++i;
    for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
      char c = literal[i];
      if (c == '.') {
        after_point = true;
      } else if (!seen_nonzero && c == '0') {
        if (after_point) --magnitude;
      } else {
        // After the point the count drops once for each leading zero and once more at the first
        // non-zero digit, so 0.001 gives -3. Before the point every digit from the first non-zero
        // one adds one, so 12.5 gives 2.
        if (!seen_nonzero && after_point) --magnitude;
        if (!after_point) ++magnitude;
        seen_nonzero = true;
      }
    }
    // Zeros alone are zero whatever the exponent says.
    if (!seen_nonzero) return true;
    long exponent = 0;
    if (i < literal.size()) {
      std::string_view e = literal.substr(i + 1);
      bool minus = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
      // Stops adding digits once the exponent is above 100000, so a very long one cannot overflow;
      // by then it far exceeds the range of a double.
      for (char c : e) exponent = exponent > 100000 ? exponent : exponent * 10 + (c - '0');
      if (minus) exponent = -exponent;
    }
    // `1e-400` gives 1 - 400 = -399, too small; `1e400` gives 401, too large. The sign is enough,
    // because doubles leave their range hundreds of powers of ten away from 1.
    return magnitude + exponent < 0;
  }

  // --- strings --------------------------------------------------------------------------

  int hex4() {
    // pos_ never passes the size, so the subtraction cannot wrap. Moving pos_ to the end places
    // the error where the text stops, even if one of the bytes left is no hex digit.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      error("EOF while parsing a string");
    }
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else error("invalid escape");
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // Entered with pos_ on the backslash and left with pos_ past the whole escape, which is 12 bytes
  // for a surrogate pair.
  void escape(std::string& out) {
    size_t start = pos_;
    ++pos_;  // backslash
    if (at_end()) error("EOF while parsing a string");
    char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: error_at("invalid escape", pos_ - 1);
    }
    uint32_t cp = hex4();
    // A low surrogate is valid only right after a high one, where the branch below consumes it.
    // Surrogate errors point at the backslash in `start`, not at the digits.
    if (cp >= 0xDC00 && cp <= 0xDFFF) error_at("invalid unicode code point", start);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") error_at("invalid unicode code point", start);
      pos_ += 2;
      uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) error_at("invalid unicode code point", start);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(cp));
  }

  std::string string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      size_t run = pos_;
      // Plain ASCII is gathered into one append; the scan stops at the bytes that need a decision:
      // quote, backslash, control character or non-ASCII.
      while (pos_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        escape(out);
      } else if (c < 0x20) {
        error("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        // A non-ASCII sequence is copied unchanged and whole; length 0 means it is not valid, and
        // the error points at its first byte.
        size_t n = utf8_sequence_length(text_, pos_);
        if (n == 0) error("invalid unicode code point");
        out.append(text_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  std::string_view text_;
  // Not owned. When it is null, every node pointer below it is null too and no positions are
  // stored.
  SourceNode* root_;
  size_t pos_ = 0;
  // The line that pos_ is on, from 1, and below it the offset where that line starts; skip_space
  // moves the two together.
  size_t line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

nlohmann::json parse_value(std::string_view text) {
  return Parser<nlohmann::json, false>(text, nullptr).parse();
}

// Drops the message and position of the Error; exceptions of other types still pass through.
std::optional<nlohmann::json> try_parse_value(std::string_view text) {
  try {
    return parse_value(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

nlohmann::ordered_json parse_document(std::string_view text) {
  return Parser<nlohmann::ordered_json, true>(text, nullptr).parse();
}

// Defined here, where SourceNode is a complete type, as destroying the owned node requires.
Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document parse_document_with_positions(std::string_view text) {
  Document doc;
  // The parser fills this node through a plain pointer. The node lives on the heap, so moving the
  // Document does not move it, and if parsing throws, the partial tree goes with `doc`.
  doc.source_ = std::make_unique<SourceNode>();
  doc.value_ = Parser<nlohmann::ordered_json, true>(text, doc.source_.get()).parse();
  return doc;
}

}  // namespace orvex::json

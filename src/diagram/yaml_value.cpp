/*
 * Turns the events of yaml-cpp's parser into a YamlValue tree. parse_yaml_document feeds the
 * events to a TreeBuilder, which resolves plain scalars through resolve_plain and keeps the open
 * collections on a stack until each is closed and attached to its parent. A broken rule throws
 * Refused from inside an event, which ends the parse at once; parse_yaml_document turns that and
 * the library's own exceptions into an empty result.
 */
#include "diagram/yaml_value.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace orvex::diagram {
namespace {

// Carries no detail, because the caller learns only that the text was refused.
struct Refused {};

// The parser reports "?" for an untagged plain scalar or collection and "!" for a quoted or block
// scalar; neither counts as a tag the author wrote.
bool is_explicit_tag(const std::string& tag) { return !tag.empty() && tag != "?" && tag != "!"; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty run is no number, so a lone "-" or "+" falls through to a string.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    // Digits may be missing on one side of the point but not on both: "1." and ".5" pass, "." does
    // not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over, as in "1.2.3", makes the text a string instead.
  return i == s.size();
}

YamlValue make_float(double v) {
  YamlValue value;
  value.kind = YamlValue::Kind::Float;
  value.number = v;
  return value;
}

// An integer with magnitude `magnitude`; one outside the 64-bit ranges becomes a float.
std::optional<YamlValue> make_int(bool negative, std::string_view digits, int base) {
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ptr != digits.data() + digits.size()) return std::nullopt;
  // A negative magnitude may reach 2^63, one more than the largest positive signed value:
  // -9223372036854775808 stays an Int and -9223372036854775809 becomes a Float. Positive values
  // use the whole unsigned range.
  if (ec == std::errc::result_out_of_range ||
      (negative && magnitude > std::uint64_t{1} << 63)) {
    // Hex and octal digits cannot be reread as a decimal float; the caller then ends up with a
    // string.
    if (base != 10) return std::nullopt;
    double v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return make_float(negative ? -v : v);
  }
  YamlValue value;
  value.kind = YamlValue::Kind::Int;
  // The text is normalised, so "+7", "007" and "0x7" all store "7", and "-0" stores "0". It stays
  // exact where the double in number has to round.
  value.text = (negative && magnitude != 0 ? "-" : "") + std::to_string(magnitude);
  value.number = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
  return value;
}

// Order matters: integers are tried before floats because is_core_float also accepts "12".
// Whatever matches no form becomes a String with its text unchanged.
YamlValue resolve_plain(const std::string& s) {
  YamlValue value;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return value;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
      s == "FALSE") {
    value.kind = YamlValue::Kind::Bool;
    value.boolean = s[0] == 't' || s[0] == 'T';
    return value;
  }
  std::string_view v = s;
  bool negative = false;
  std::string_view unsigned_part = v;
  if (v[0] == '-' || v[0] == '+') {
    negative = v[0] == '-';
    unsigned_part = v.substr(1);
  }
  if (all_of(unsigned_part, is_dec)) {
    if (auto i = make_int(negative, unsigned_part, 10)) return *i;
  }
  // Tested on the whole text, not the part after the sign, so "-0o17" is a string, as is a signed
  // hex number.
  if (v.size() > 2 && v.substr(0, 2) == "0o" && all_of(v.substr(2), is_oct)) {
    if (auto i = make_int(false, v.substr(2), 8)) return *i;
  }
  if (v.size() > 2 && v.substr(0, 2) == "0x" && all_of(v.substr(2), is_hex)) {
    if (auto i = make_int(false, v.substr(2), 16)) return *i;
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return make_float(negative ? -std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::infinity());
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    return make_float(std::numeric_limits<double>::quiet_NaN());
  }
  if (is_core_float(v)) {
    // std::from_chars accepts a leading minus but no plus; with the plus left in, "+1.5" would
    // leave d at 0.
    std::string_view digits = v[0] == '+' ? v.substr(1) : v;
    double d = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), d);
    return make_float(d);
  }
  value.kind = YamlValue::Kind::String;
  value.text = s;
  return value;
}

// A text that tells scalar keys apart for the duplicate-key check; nothing for collections.
std::optional<std::string> key_identity(const YamlValue& key) {
  // The leading letter keeps kinds apart: the number 1 gives "i1" and the quoted "1" gives "s1",
  // so both may be keys of one mapping. The keys 16 and 0x10 both give "i16" and collide.
  switch (key.kind) {
    case YamlValue::Kind::Null: return std::string("n");
    case YamlValue::Kind::Bool: return std::string(key.boolean ? "b1" : "b0");
    case YamlValue::Kind::Int: return "i" + key.text;
    case YamlValue::Kind::String: return "s" + key.text;
    default: return std::nullopt;
  }
}

// Builds the value of a single document. Scalars are attached directly; a collection is pushed by
// open, filled by attach and handed to its parent by close, so the top frame is the innermost open
// collection. Use a fresh builder for each document, since a second root is refused.
class TreeBuilder : public YAML::EventHandler {
 public:
  std::optional<YamlValue> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    refuse_anchor(anchor);
    attach(YamlValue{});
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { throw Refused{}; }
  void OnAnchor(const YAML::Mark&, const std::string&) override { throw Refused{}; }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    refuse_anchor(anchor);
    // A quoted or block scalar skips resolution, so "12" in quotes stays text.
    if (tag == "!") {
      YamlValue value;
      value.kind = YamlValue::Kind::String;
      value.text = text;
      attach(std::move(value));
    } else if (is_explicit_tag(tag)) {
      // The tag is kept, not interpreted: the text is resolved as if plain, even when quoted, and
      // placed inside a Tagged value.
      attach(wrap(tag, resolve_plain(text)));
    } else {
      attach(resolve_plain(text));
    }
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlValue::Kind::Sequence, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlValue::Kind::Mapping, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YamlValue value;
    std::string tag;
    // In a mapping, the key still waiting for its value; it stays set while a nested collection
    // that will be the value is open.
    std::optional<YamlValue> key;
    // Identities of the keys met so far in this mapping alone; nested mappings have their own set.
    std::set<std::string> keys;
  };

  static void refuse_anchor(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) throw Refused{};
  }

  static YamlValue wrap(const std::string& tag, YamlValue inner) {
    YamlValue value;
    value.kind = YamlValue::Kind::Tagged;
    value.text = tag;
    value.items.push_back(std::move(inner));
    return value;
  }

  void open(YamlValue::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    refuse_anchor(anchor);
    // Checked before the push, so 32 collections may be open at once and the 33rd is refused.
    if (static_cast<int>(stack_.size()) >= kYamlMaxDepth) throw Refused{};
    Frame frame;
    frame.value.kind = kind;
    if (is_explicit_tag(tag)) frame.tag = tag;
    stack_.push_back(std::move(frame));
  }

  void close() {
    Frame frame = std::move(stack_.back());
    // The frame must leave the stack before attach runs, or the collection would be attached to
    // itself instead of its parent.
    stack_.pop_back();
    if (frame.key) throw Refused{};  // a key without value cannot be built by the parser
    attach(frame.tag.empty() ? std::move(frame.value) : wrap(frame.tag, std::move(frame.value)));
  }

  // Puts a finished value where it belongs: the root when nothing is open, the next item of a
  // sequence, or in turn the key and the value of a mapping. For "a: 1" the first call stores "a"
  // as key, the second adds the entry and clears the key.
  void attach(YamlValue value) {
    if (stack_.empty()) {
      if (root) throw Refused{};
      root = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.kind == YamlValue::Kind::Sequence) {
      top.value.items.push_back(std::move(value));
    } else if (!top.key) {
      if (auto id = key_identity(value); id && !top.keys.insert(*id).second) throw Refused{};
      top.key = std::move(value);
    } else {
      top.value.entries.push_back(YamlEntry{std::move(*top.key), std::move(value)});
      // Moving out of the key leaves the optional engaged, so without the reset the next key would
      // be taken for a value.
      top.key.reset();
    }
  }

  std::vector<Frame> stack_;
};

}  // namespace

std::optional<YamlValue> parse_yaml_document(std::string_view text) {
  try {
    // The parser reads from this stream, so the stream is declared first and outlives it.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder;
    // No document at all is a valid Null, unlike the empty optional that marks a refusal.
    if (!parser.HandleNextDocument(builder)) return YamlValue{};
    TreeBuilder second;
    // Asking for another document also makes the parser read on past the first, so malformed text
    // there is refused too.
    if (parser.HandleNextDocument(second)) return std::nullopt;
    if (!builder.root) return YamlValue{};
    return std::move(builder.root);
  } catch (const Refused&) {
    return std::nullopt;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace orvex::diagram

// The JSON writer and the float formatter. nlohmann's own dump writes floats its own way
// ("1e+16"), so every JSON text of the system goes through this writer instead.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/json.h"
#include "core/json_source.h"
#include "core/text.h"

namespace orvex::json {

// --- floats ---------------------------------------------------------------------------------

std::string format_float(double value, FloatFormat format) {
  // NaN and the infinities are answered first, because the digit handling below expects a
  // mantissa, an 'e' and an exponent, which to_chars does not give for them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // The sign is written once here and the digits are taken from the absolute value, so the cases
  // below never meet a minus. signbit also sees negative zero, which comes out as "-0.0" or "-0".
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += format.point_zero ? "0.0" : "0";
    return out;
  }
  // Shortest round-trip digits in scientific form: "d.ddde-XX".
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, result.ptr - buf);
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int sci_exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a leading minus but no plus, so "+03" would leave the exponent at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), sci_exponent);

  // The value lies in [10^(e-1), 10^e).
  const long e = sci_exponent + 1;
  const long n = static_cast<long>(digits.size());
  // With exponent allowed, plain notation covers e from -4 to 16: 1e15 has e = 16 and is written
  // out in full, 1e16 has e = 17 and becomes "1e16", 0.00001 has e = -4 and stays plain, 0.000001
  // has e = -5 and becomes "1e-6". With exponent off, every size is written out with its zeros.
  if (format.exponent && (e > 16 || e <= -5)) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(e - 1);
  } else if (e <= 0) {
    // For 0.00123 the digits are "123" and e is -2, so two zeros go between the point and the
    // digits.
    out += "0.";
    out.append(static_cast<size_t>(-e), '0');
    out += digits;
  } else if (n <= e) {
    // A whole number: 1200 has digits "12" and e = 4, so two zeros are added to give "1200", then
    // ".0" if point_zero asks for it.
    out += digits;
    out.append(static_cast<size_t>(e - n), '0');
    if (format.point_zero) out += ".0";
  } else {
    // The point falls inside the digits: 1234.5 has digits "12345" and e = 4, giving "1234" and
    // "5".
    out.append(digits, 0, static_cast<size_t>(e));
    out += '.';
    out.append(digits, static_cast<size_t>(e));
  }
  return out;
}

// --- strings --------------------------------------------------------------------------------

size_t utf8_sequence_length(std::string_view text, size_t i) {
  const Utf8Unit unit = decode_utf8(text, i);
  return unit.valid ? unit.length : 0;
}

namespace {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        // Only one byte is skipped, so a quote or control character right after a broken sequence
        // is still looked at and escaped.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// --- values ---------------------------------------------------------------------------------

struct Layout {
  int indent;        // spaces per level; negative for compact
  bool sort_keys;    // write object members in ascending byte order of their keys
};

void newline(std::string& out, const Layout& layout, int level) {
  out += '\n';
  out.append(static_cast<size_t>(layout.indent * level), ' ');
}

// Appends the text of value to out and recurses for each element or member, so stack use grows
// with nesting depth. level is the depth of the value itself; its children are laid out at level +
// 1 and its closing bracket at level.
template <class J>
void write(std::string& out, const J& value, const Layout& layout, int level) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(value.template get<int64_t>());
      return;
    // Kept apart from signed integers: a value above 9223372036854775807 would turn negative if
    // read as int64_t.
    case value_t::number_unsigned:
      out += std::to_string(value.template get<uint64_t>());
      return;
    case value_t::number_float: {
      double d = value.template get<double>();
      // JSON has no NaN or infinity, so they become null instead of the words format_float gives.
      out += std::isfinite(d) ? format_float(d, kFloatJson) : "null";
      return;
    }
    case value_t::string:
      write_string(out, value.template get_ref<const std::string&>());
      return;
    case value_t::binary:
      throw std::invalid_argument("binary values have no JSON text");
    case value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (layout.indent >= 0) newline(out, layout, level + 1);
        write(out, element, layout, level + 1);
      }
      if (layout.indent >= 0) newline(out, layout, level);
      out += ']';
      return;
    }
    case value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      using Member = std::pair<const std::string*, const J*>;
      // Holds pointers into value, so sorting moves no keys or subtrees; they stay good because
      // value is not changed during the write.
      std::vector<Member> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (layout.sort_keys) {
        std::sort(members.begin(), members.end(),
                  [](const Member& a, const Member& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        if (layout.indent >= 0) newline(out, layout, level + 1);
        write_string(out, *key);
        out += layout.indent >= 0 ? ": " : ":";
        write(out, *member, layout, level + 1);
      }
      if (layout.indent >= 0) newline(out, layout, level);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string dump(const J& value, Layout layout) {
  std::string out;
  out.reserve(128);
  write(out, value, layout, 0);
  return out;
}

// Follows a JSON Pointer one token at a time and returns the place inside root, or null if a step
// fails. "/a~1b/0" takes member "a/b" and then its element 0. The result is valid only while root
// lives and is not restructured.
template <class J>
const J* lookup_in(const J& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const J* at = &root;
  size_t i = 1;
  while (true) {
    size_t end = pointer.find('/', i);
    std::string_view raw = pointer.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    std::string token;
    // Escapes are decoded in a single pass, so "~01" gives "~1" and not "/". A '~' followed by
    // anything but 0 or 1 fails the lookup.
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '~') {
        token += raw[k];
      } else if (k + 1 < raw.size() && (raw[k + 1] == '0' || raw[k + 1] == '1')) {
        token += raw[++k] == '0' ? '~' : '/';
      } else {
        return nullptr;
      }
    }
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An index has one spelling: "0" is accepted, "01" and the empty token are not.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      size_t index = 0;
      auto r = std::from_chars(token.data(), token.data() + token.size(), index);
      // The whole token must be a number within the array, so "1x", "-" and an index too large for
      // size_t all give null.
      if (r.ec != std::errc() || r.ptr != token.data() + token.size() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return at;
    i = end + 1;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  write_string(out, text);
  return out;
}

std::string dump_compact(const nlohmann::json& value) { return dump(value, {-1, false}); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump(value, {-1, false}); }
std::string dump_pretty(const nlohmann::json& value) { return dump(value, {2, false}); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return dump(value, {2, false}); }

// Compact text with keys sorted at every level, so member order does not matter: {"b":1,"a":2}
// gives {"a":2,"b":1}. Array order is kept.
std::string canonical(const nlohmann::json& value, bool final_newline) {
  std::string out = dump(value, {-1, true});
  if (final_newline) out += '\n';
  return out;
}

std::string canonical(const nlohmann::ordered_json& value, bool final_newline) {
  std::string out = dump(value, {-1, true});
  if (final_newline) out += '\n';
  return out;
}

// Member order is lost here, and to_document cannot bring it back: it yields the sorted order.
nlohmann::json to_value(const nlohmann::ordered_json& value) { return nlohmann::json(value); }
nlohmann::ordered_json to_document(const nlohmann::json& value) { return nlohmann::ordered_json(value); }

const nlohmann::json* lookup(const nlohmann::json& value, std::string_view pointer) {
  return lookup_in(value, pointer);
}
const nlohmann::ordered_json* lookup(const nlohmann::ordered_json& value, std::string_view pointer) {
  return lookup_in(value, pointer);
}

}  // namespace orvex::json

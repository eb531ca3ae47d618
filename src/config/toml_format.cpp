// The writer behind format_toml. toml++'s own formatter writes arrays on one line and indents
// nested tables; settings files are written in the common layout instead, so the structure is
// walked here and only dates and times are left to toml++.
#include <charconv>
#include <cmath>
#include <sstream>

#include "config/config_file.h"

namespace orvex::config {

namespace {

// An empty array is not counted, since [[name]] headers cannot express zero elements; it is
// written as name = []. One element that is no table makes the whole array a plain value, its
// tables inline.
bool is_array_of_tables(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (!array || array->empty()) return false;
  for (const toml::node& element : *array) {
    if (!element.is_table()) return false;
  }
  return true;
}

bool is_section(const toml::node& node) { return node.is_table() || is_array_of_tables(node); }

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string key_text(std::string_view key) {
  // An empty key or one with any other character is quoted: a.b becomes "a.b", so its dot is not
  // read as a separator in a header path.
  const bool bare = !key.empty() && key.find_first_not_of(
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789_-") == std::string_view::npos;
  return bare ? std::string(key) : quoted_string(key);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // Keeps the value a float when read again: 1.0 comes out as "1" and would return as an integer,
  // so it becomes "1.0", while "1e+30" is left alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string value_text(const toml::node& node, bool multi_line);

std::string inline_table(const toml::table& table) {
  if (table.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out += ", ";
    first = false;
    out += key_text(key.str()) + " = " + value_text(value, false);
  }
  return out + " }";
}

std::string array_text(const toml::array& array, bool multi_line) {
  // Only the outermost array of a key is split, and only from two elements on: [1, [2, 3]] puts 1
  // and [2, 3] on lines of their own. Elements are passed false, which keeps nested values on one
  // line.
  if (multi_line && array.size() >= 2) {
    std::string out = "[\n";
    for (const toml::node& element : array) out += "    " + value_text(element, false) + ",\n";
    return out + "]";
  }
  std::string out = "[";
  for (size_t i = 0; i < array.size(); ++i) {
    if (i) out += ", ";
    out += value_text(array[i], false);
  }
  return out + "]";
}

std::string value_text(const toml::node& node, bool multi_line) {
  if (const auto* v = node.as_string()) return quoted_string(v->get());
  if (const auto* v = node.as_integer()) return std::to_string(v->get());
  if (const auto* v = node.as_floating_point()) return float_text(v->get());
  if (const auto* v = node.as_boolean()) return v->get() ? "true" : "false";
  if (const auto* v = node.as_date()) return streamed(v->get());
  if (const auto* v = node.as_time()) return streamed(v->get());
  if (const auto* v = node.as_date_time()) return streamed(v->get());
  if (const auto* v = node.as_array()) return array_text(*v, multi_line);
  if (const auto* v = node.as_table()) return inline_table(*v);
  return "\"\"";
}

void write_body(const toml::table& table, const std::string& path, std::string& out);

void write_header(const std::string& header, std::string& out) {
  // Puts a blank line before each header except one that opens the document.
  if (!out.empty()) out += '\n';
  out += header + "\n";
}

void write_table(const toml::table& table, const std::string& path, std::string& out) {
  bool has_plain = false;
  for (const auto& entry : table) has_plain = has_plain || !is_section(entry.second);
  // A table that only groups sub-tables needs no header of its own.
  if (has_plain || table.empty()) write_header("[" + path + "]", out);
  write_body(table, path, out);
}

void write_body(const toml::table& table, const std::string& path, std::string& out) {
  const auto child = [&](const toml::key& key) {
    return path.empty() ? key_text(key.str()) : path + "." + key_text(key.str());
  };
  // Plain values must come first: after a sub-table's header, a key = value line would belong to
  // that sub-table.
  for (const auto& [key, value] : table) {
    if (!is_section(value)) out += key_text(key.str()) + " = " + value_text(value, true) + "\n";
  }
  for (const auto& [key, value] : table) {
    if (const toml::table* sub = value.as_table()) write_table(*sub, child(key), out);
  }
  for (const auto& [key, value] : table) {
    if (!is_array_of_tables(value)) continue;
    for (const toml::node& element : *value.as_array()) {
      // Each element needs its own header, even an empty one, because the header is what creates
      // it. Its body is finished before the next, as [name.sub] attaches to the latest [[name]]
      // element.
      write_header("[[" + child(key) + "]]", out);
      write_body(*element.as_table(), child(key), out);
    }
  }
}

}  // namespace

// The empty path marks the root, whose keys get no header or prefix. An empty document gives an
// empty string.
std::string format_toml(const toml::table& document) {
  std::string out;
  write_body(document, "", out);
  return out;
}

}  // namespace orvex::config

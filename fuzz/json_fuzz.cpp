// The JSON parser: a value written back reads the same; document mode agrees with value mode
// except for a repeated key; every refusal carries the JSON error with a position inside the
// text; any bytes quoted as a string read back as UTF-8, and UTF-8 text as itself.
#include <algorithm>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"

namespace {

namespace json = orvex::json;
using orvex::Error;

// The failure's position names a byte of the text or its end, and the message says where.
void check_failure(const Error& e, std::string_view text) {
  const json::JsonError* marker = e.find<json::JsonError>();
  FUZZ_CHECK(marker != nullptr, e.chain());
  FUZZ_CHECK(marker->position.has_value(), e.chain());
  const json::Position& at = *marker->position;
  FUZZ_CHECK(e.message() == marker->message + " at line " + std::to_string(at.line) + " column " +
                                std::to_string(at.column),
             e.message());
  size_t line = 1, start = 0;
  for (size_t i = 0; i < text.size() && line < at.line; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  FUZZ_CHECK(line == at.line, e.message());
  size_t line_length = std::min(text.find('\n', start), text.size()) - start;
  FUZZ_CHECK(at.column >= 1 && at.column <= line_length + 1, e.message());
}

std::string document_outcome(std::string_view text) {
  try {
    return json::dump_compact(json::to_value(json::parse_document(text)));
  } catch (const Error& e) {
    check_failure(e, text);
    return "error: " + e.message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string document = document_outcome(text);
  try {
    nlohmann::json positioned = json::to_value(json::parse_document_with_positions(text).value());
    FUZZ_CHECK(json::dump_compact(positioned) == document, document);
  } catch (const Error& e) {
    FUZZ_CHECK("error: " + e.message() == document, e.message() + " / " + document);
  }

  try {
    nlohmann::json value = json::parse_value(text);
    std::string written = json::dump_compact(value);
    FUZZ_CHECK(json::parse_value(written) == value, written);
    FUZZ_CHECK(json::dump_compact(json::parse_value(json::dump_pretty(value))) == written, written);
    if (document.rfind("error: ", 0) == 0) {
      FUZZ_CHECK(document.find("duplicate field") != std::string::npos, document);
    } else {
      FUZZ_CHECK(document == written, document + " / " + written);
    }
  } catch (const Error& e) {
    check_failure(e, text);
    FUZZ_CHECK(document.rfind("error: ", 0) == 0, document);
  }

  nlohmann::json quoted = json::parse_value(json::quote(text));
  FUZZ_CHECK(quoted.is_string() && orvex::is_valid_utf8(quoted.get<std::string>()), json::quote(text));
  if (orvex::is_valid_utf8(text)) FUZZ_CHECK(quoted.get<std::string>() == text, json::quote(text));
  return 0;
}

// The trace query language: a query that decodes has a written form that decodes to the same
// query and compiles the same way; a compiled statement holds no value from the query (one
// placeholder per bound value, no quote); every refusal is "query rejected" over its cause.
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "data/trace_query.h"
#include "fuzz_check.h"

namespace {

using orvex::Error;
namespace data = orvex::data;

std::string compiled(const data::TraceQuery& query) {
  try {
    data::CompiledQuery c = query.compile();
    size_t placeholders = 0;
    for (char ch : c.sql) placeholders += ch == '?';
    FUZZ_CHECK(placeholders == c.params.size(), c.sql);
    FUZZ_CHECK(c.sql.find('\'') == std::string::npos && c.sql.find(';') == std::string::npos, c.sql);
    FUZZ_CHECK(c.limit >= 1 && c.limit <= data::kTraceQueryMaxRows, c.sql);
    return c.sql + " limit " + std::to_string(c.limit) + " params " + std::to_string(c.params.size());
  } catch (const Error& e) {
    return "error: " + e.chain();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<nlohmann::json> value =
      orvex::json::try_parse_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  data::TraceQuery query;
  try {
    query = data::parse_query(*value);
  } catch (const Error& e) {
    FUZZ_CHECK(e.message() == "query rejected" && e.links().size() > 1, e.chain());
    return 0;
  }
  nlohmann::json written = query.written_form();
  data::TraceQuery again;
  try {
    again = data::parse_query(written);
  } catch (const Error& e) {
    FUZZ_CHECK(false, orvex::json::dump_compact(written) + ": " + e.chain());
  }
  FUZZ_CHECK(again.written_form() == written, orvex::json::dump_compact(written));
  FUZZ_CHECK(compiled(again) == compiled(query), orvex::json::dump_compact(written));
  return 0;
}

// The record reader: a record read from a text reads the same from the parsed value (members
// then come in sorted order instead of document order); every refusal carries the JSON error,
// with a position when read from a text and without one when read from a value.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "fuzz_check.h"

namespace {

namespace json = orvex::json;
using orvex::Error;

enum class Color { red, green };

struct Inner {
  std::string name;
  std::optional<std::int64_t> count;
  bool operator==(const Inner&) const = default;
};

// Members cover different kinds of value: text, flag, integers of several widths, floating point,
// lists, a nested record, a map, an enum and free JSON. The defaulted equality compares them all
// at once; JSON cannot spell NaN, so `ratio` cannot make a record differ from itself.
struct Outer {
  std::string id;
  bool flag = false;
  std::uint8_t small = 0;
  std::uint64_t big = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  std::map<std::string, std::int32_t> counts;
  Color color = Color::red;
  nlohmann::json extra;
  bool operator==(const Outer&) const = default;
};

// Built on the first call and kept until the process ends, so `outer_spec()` can use the returned
// reference. Only this spec calls `refuse_unknown()`; the one for `Outer` does not.
const json::RecordSpec<Inner>& inner_spec() {
  static const json::RecordSpec<Inner> spec =
      json::RecordSpec<Inner>("Inner").field("name", &Inner::name).defaulted("count", &Inner::count).refuse_unknown();
  return spec;
}

const json::EnumSpec<Color>& color_spec() {
  static const json::EnumSpec<Color> spec("Color", {{"red", Color::red}, {"green", Color::green}});
  return spec;
}

const json::RecordSpec<Outer>& outer_spec() {
  static const json::RecordSpec<Outer> spec = json::RecordSpec<Outer>("Outer")
                                                  .field("id", &Outer::id)
                                                  .alias("identifier")
                                                  .defaulted("flag", &Outer::flag)
                                                  .defaulted("small", &Outer::small)
                                                  .defaulted("big", &Outer::big)
                                                  .defaulted("ratio", &Outer::ratio)
                                                  .defaulted("tags", &Outer::tags)
                                                  .defaulted("inner", &Outer::inner, inner_spec())
                                                  .defaulted("items", &Outer::items, inner_spec())
                                                  .defaulted("counts", &Outer::counts)
                                                  .defaulted("color", &Outer::color, color_spec())
                                                  .defaulted("extra", &Outer::extra);
  return spec;
}

// `from_text` tells which reader refused. The null check must come first: it aborts, so the marker
// is never dereferenced when absent.
void check_refusal(const Error& e, bool from_text) {
  const json::JsonError* marker = e.find<json::JsonError>();
  FUZZ_CHECK(marker != nullptr, e.chain());
  FUZZ_CHECK(marker->position.has_value() == from_text, e.chain());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Stays empty when the text is refused, which the later checks use as the record of that
  // outcome.
  std::optional<Outer> from_text;
  try {
    from_text = outer_spec().read_text(text);
  } catch (const Error& e) {
    check_refusal(e, true);
  }
  // Parsed even after a refusal, since the text may be valid JSON that merely does not fit the
  // record, such as `[]`.
  std::optional<nlohmann::json> value = json::try_parse_value(text);
  if (!value) {
    FUZZ_CHECK(!from_text, "a text that is not JSON was read as a record");
    return 0;
  }
  try {
    Outer from_value = outer_spec().read(*value);
    // Agreement is required one way only: a value may read although its text was refused, for
    // instance over a repeated key, which a parsed value no longer shows.
    if (from_text) FUZZ_CHECK(from_value == *from_text, json::dump_compact(*value));
  } catch (const Error& e) {
    check_refusal(e, false);
    // A mismatch above aborts instead of throwing, so only a refusal by the value reader arrives
    // here.
    FUZZ_CHECK(!from_text, "read from the text but not from its value: " + e.chain());
  }
  return 0;
}

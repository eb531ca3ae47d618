/*
 * Turns a free-form JSON request into a bounded DiagnosticQuery, or throws on the first thing it
 * refuses. parse first checks every key against the accepted list, then reads the fields in a
 * fixed order through small helpers that each validate one kind of value. The order decides which
 * error a request with several mistakes gets, and `since` has to be settled before `until` can be
 * compared with it. No state is kept between calls.
 */
#include "diagnostics/query.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/error.h"
#include "core/json_members.h"
#include "core/text.h"

namespace orvex::diagnostics::query {

namespace {

// parse refuses a key that is not listed here before it reads any value, so a new filter or
// identity key must be added here as well as where it is read.
constexpr std::string_view kAcceptedKeys[] = {
    "scope",      "component",    "severity",   "code",      "event",     "instance_id",
    "session_id", "turn_id",      "tool_call_id", "command_id", "visual_id", "container_id",
    "rollout_id", "stream_id",    "optimizer_run_id", "trace_id", "since",  "until",
    "limit",      "cursor",
};

std::string quoted_key(std::string_view key) { return "`" + std::string(key) + "`"; }

using orvex::json::member;

// A string or an array of strings, each trimmed, the empty ones dropped. The 32-value bound
// counts the array's elements before any is dropped.
std::vector<std::string> string_list(const nlohmann::json* value, std::string_view key) {
  std::vector<std::string> out;
  // Absent and null both give an empty list, which places no condition. A list holding only blank
  // strings ends up the same way.
  if (value == nullptr || value->is_null()) return out;
  auto keep = [&](const std::string& text) {
    std::string_view trimmed = trim(text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  };
  if (value->is_string()) {
    keep(value->get_ref<const std::string&>());
    return out;
  }
  if (!value->is_array()) {
    throw Error("diagnostic query " + quoted_key(key) + " must be a string or array of strings");
  }
  // Types are checked before the count, so an array of 40 elements with a number among them is
  // refused for the number, not for its length.
  for (const nlohmann::json& element : *value) {
    if (!element.is_string()) throw Error("diagnostic query " + quoted_key(key) + " must contain strings");
  }
  if (value->size() > kQueryMaxListValues) {
    throw Error("diagnostic query " + quoted_key(key) + " accepts at most " + std::to_string(kQueryMaxListValues) +
                " values");
  }
  for (const nlohmann::json& element : *value) keep(element.get_ref<const std::string&>());
  return out;
}

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// string_list whose every value is made of a-z, 0-9, "-", "." and "_"; order and repeats stay.
std::vector<std::string> identifier_list(const nlohmann::json* value, std::string_view key) {
  std::vector<std::string> out = string_list(value, key);
  for (const std::string& text : out) {
    // string_list has already dropped empty values, so all_of cannot pass here on an empty text.
    // Upper-case letters are refused, not folded.
    if (!std::all_of(text.begin(), text.end(), is_identifier_byte)) {
      throw Error("diagnostic query " + quoted_key(key) + " value `" + text + "` is not an identifier");
    }
  }
  return out;
}

std::chrono::seconds window_seconds(const nlohmann::json& value, std::string_view key) {
  try {
    std::uint64_t seconds = parse_duration(value);
    // Beyond the largest signed count the value is refused by the window bounds anyway.
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max())));
  } catch (const Error& e) {
    // parse_duration does not know which field it reads, so the key is put in front here, giving
    // for example "`since`: must not be empty".
    throw Error(quoted_key(key) + ": " + e.message());
  }
}

std::optional<std::int64_t> parse_cursor(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const Error not_a_sequence("diagnostic query `cursor` must be a sequence");
  std::int64_t cursor = 0;
  // is_number_integer is also true for unsigned numbers. They are split off because they can
  // exceed the signed range and need their own bound check before the cast.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    cursor = value->get<std::int64_t>();
  } else if (value->is_number_unsigned()) {
    std::uint64_t number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw not_a_sequence;
    cursor = static_cast<std::int64_t>(number);
  } else if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    std::string_view digits = text;
    bool negative = false;
    // from_chars accepts a leading "-" but no "+", so the sign is taken off here and only a minus
    // is put back.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // At least one digit and nothing else may follow the sign: "+", "--5" and " 12" are all
    // refused, since this text is not trimmed.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw not_a_sequence;
    }
    // Read with the sign, so that the most negative value fits as it does in the number form.
    std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), cursor);
    // Digits alone do not guarantee a fit: "9223372036854775808" passes the check above and fails
    // here as out of range.
    if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) throw not_a_sequence;
  } else {
    throw not_a_sequence;
  }
  // Checked once for numbers and texts alike. "-0" reads as 0 and passes.
  if (cursor < 0) throw Error("diagnostic query `cursor` must not be negative");
  return cursor;
}

std::size_t parse_limit(const nlohmann::json* value) {
  if (value == nullptr) return kQueryDefaultLimit;
  // Fractional numbers such as 10.0 are refused, as are numeric strings and a JSON null that gets
  // here. Non-negative integers may be stored as signed when the JSON was built in code, hence the
  // second test.
  if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
    throw Error("diagnostic query `limit` must be a number");
  }
  std::uint64_t limit = value->get<std::uint64_t>();
  if (limit == 0) throw Error("diagnostic query `limit` must be at least 1");
  // A limit that is too large is an error, not cut down to the maximum.
  if (limit > kQueryMaxLimit) {
    throw Error("diagnostic query `limit` exceeds the maximum of " + std::to_string(kQueryMaxLimit));
  }
  return static_cast<std::size_t>(limit);
}

}  // namespace

// Integers are taken as seconds directly. A text is trimmed, lowered and split after its leading
// digits: " 2H " becomes "2h", giving number 2, unit "h" and scale 3600, so 7200.
std::uint64_t parse_duration(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    std::int64_t seconds = value.get<std::int64_t>();
    if (seconds >= 0) return static_cast<std::uint64_t>(seconds);
    throw Error("must be a positive number of seconds");
  }
  if (value.is_number()) throw Error("must be a positive number of seconds");
  if (!value.is_string()) throw Error("must be a duration such as `20m`, `2h`, or `7d`");

  std::string text = ascii_lower(trim(value.get_ref<const std::string&>()));
  if (text.empty()) throw Error("must not be empty");
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, number);
  if (digits == 0 || ec != std::errc()) throw Error("must start with a number");
  (void)end;

  // The whole remainder has to be a unit: "20 m" leaves " m" and "1.5h" leaves ".5h", and both are
  // refused as unknown.
  const std::string_view unit = std::string_view(text).substr(digits);
  std::uint64_t scale = 0;
  if (unit.empty() || unit == "s" || unit == "sec" || unit == "secs") {
    scale = 1;
  } else if (unit == "m" || unit == "min" || unit == "mins") {
    scale = 60;
  } else if (unit == "h" || unit == "hr" || unit == "hrs") {
    scale = 3600;
  } else if (unit == "d" || unit == "day" || unit == "days") {
    scale = 86400;
  } else {
    throw Error("unknown duration unit `" + std::string(unit) + "`");
  }
  // Dividing first avoids a product that wraps round to a small number and slips under the window
  // bound. The scale is never 0 here, because unknown units have thrown.
  if (number > std::numeric_limits<std::uint64_t>::max() / scale) return std::numeric_limits<std::uint64_t>::max();
  return number * scale;
}

DiagnosticQuery parse(const nlohmann::json& request) {
  DiagnosticQuery out;
  if (request.is_null()) return out;
  if (!request.is_object()) throw Error("diagnostic query must be an object");

  // The object's keys come in ascending order, so the first unknown one is the smallest.
  for (const auto& [key, value] : request.items()) {
    if (std::find(std::begin(kAcceptedKeys), std::end(kAcceptedKeys), key) == std::end(kAcceptedKeys)) {
      throw Error("diagnostic query rejects unknown field `" + key + "`");
    }
  }

  for (const std::string& scope : string_list(member(request, "scope"), "scope")) {
    // The agent's diagnostics tool offers the scope as "sessions"; it is the "session" scope.
    auto components = scope_components(scope == "sessions" ? std::string_view("session") : std::string_view(scope));
    if (!components) throw Error("unknown diagnostic scope `" + scope + "`");
    // A scope stands for a list of components and is merged with the `component` values, so giving
    // both widens the search instead of narrowing it.
    for (std::string_view component : *components) out.components.emplace_back(component);
  }
  for (const std::string& component : string_list(member(request, "component"), "component")) {
    if (!is_known_component(component)) throw Error("unknown diagnostic component `" + component + "`");
    out.components.push_back(component);
  }
  // unique drops only neighbouring repeats, so the sort must come first. Repeats arise when a
  // scope already covers a component that is also named.
  std::sort(out.components.begin(), out.components.end());
  out.components.erase(std::unique(out.components.begin(), out.components.end()), out.components.end());

  for (const std::string& text : string_list(member(request, "severity"), "severity")) {
    std::optional<Severity> severity = parse_severity(text);
    if (!severity) throw Error("unknown diagnostic severity `" + text + "`");
    // A linear search instead of a sort keeps the severities in the order given.
    if (std::find(out.severities.begin(), out.severities.end(), *severity) == out.severities.end()) {
      out.severities.push_back(*severity);
    }
  }
  out.codes = identifier_list(member(request, "code"), "code");
  out.events = identifier_list(member(request, "event"), "event");

  for (std::string_view key : Correlation::kIdentityKeys) {
    const nlohmann::json* value = member(request, key);
    if (value == nullptr) continue;
    // A value that is not a string becomes an empty view, so it gets the same refusal as a blank
    // one.
    std::string_view text = value->is_string() ? trim(value->get_ref<const std::string&>()) : std::string_view();
    if (text.empty()) throw Error("diagnostic query field `" + std::string(key) + "` must be a non-empty string");
    // The bound counts bytes after trimming, so a character outside ASCII uses up more than one.
    if (text.size() > kQueryMaxIdBytes) throw Error("diagnostic query field `" + std::string(key) + "` is too long");
    out.correlation.set(key, std::string(text));
  }

  if (const nlohmann::json* since = member(request, "since")) {
    out.since = window_seconds(*since, "since");
    // This also catches the saturated values from parse_duration and window_seconds.
    if (out.since > kQueryMaxSince) {
      throw Error("diagnostic query `since` exceeds the " + std::to_string(kQueryMaxSince.count() / 86400) +
                  " day maximum");
    }
  }
  if (const nlohmann::json* until = member(request, "until")) {
    out.until = window_seconds(*until, "until");
    // Without `since` the comparison uses the default of 3600 seconds: `until` "30m" gives 1800
    // and passes, "2h" gives 7200 and is refused. Equal spans are refused too, as no time would
    // lie between them.
    if (*out.until >= out.since) throw Error("diagnostic query `until` must be more recent than `since`");
  }
  out.limit = parse_limit(member(request, "limit"));
  out.cursor = parse_cursor(member(request, "cursor"));
  return out;
}

}  // namespace orvex::diagnostics::query

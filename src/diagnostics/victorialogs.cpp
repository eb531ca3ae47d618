/*
 * Turns a diagnostics query into LogsQL, asks the log index for the matching journal sequences,
 * and sends the index new lines. compile gathers the filters, passing their values through
 * quoted_identity, and search_sequences posts the finished text and has parse_sequences reduce the
 * answer to a sorted list of integers. A malformed filter value throws, whereas a malformed answer
 * line is skipped. Transport failures and bad statuses raise different errors, except in healthy,
 * which turns both into false.
 */
#include "diagnostics/victorialogs.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace orvex::diagnostics {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxFilterValueBytes = 200;

// Plain ASCII ranges, independent of the locale. Quotes, backslashes, spaces and the bytes of
// non-ASCII characters fail, which is what lets quoted_identity do without escaping.
bool is_identity_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

// The value between double quotes, once it passed the identity rule.
std::string quoted_identity(std::string_view value) {
  // Checked before the bytes, so the message below that repeats the value never holds more than
  // 200 bytes of it.
  if (value.empty() || value.size() > kMaxFilterValueBytes) {
    throw Error("diagnostic filter value has an unusable length");
  }
  if (!std::all_of(value.begin(), value.end(), is_identity_byte)) {
    throw Error("diagnostic filter value `" + std::string(value) + "` is not an identity");
  }
  return "\"" + std::string(value) + "\"";
}

// `at` written for a LogsQL time range, after checking that it holds nothing but a timestamp.
std::string window_edge(time::Instant at) {
  std::string text;
  try {
    text = time::format_rfc3339(at);
  } catch (const Error&) {
    throw Error("diagnostic query window is not a timestamp");
  }
  // The edge goes into the range unquoted, so a space, comma or bracket in it would change how the
  // range is read.
  auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
  };
  if (text.empty() || !std::all_of(text.begin(), text.end(), allowed)) {
    throw Error("diagnostic query window is not a timestamp");
  }
  return text;
}

// `now` moved `span` into the past; nothing when that leaves the writable years.
std::optional<time::Instant> before(time::Instant now, std::chrono::seconds span) {
  // The limit is tested by adding the span to the minimum, which cannot overflow for a span of 0
  // or more; subtracting first could.
  if (span.count() < 0 || now.seconds < std::numeric_limits<std::int64_t>::min() + span.count()) return std::nullopt;
  time::Instant at{now.seconds - span.count(), now.nanos};
  if (!time::is_representable(at)) return std::nullopt;
  return at;
}

// A signed decimal integer with an optional leading sign, the whole text.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Requires at least one digit and nothing else, so "+42" gives 42 while "+", "+-5" and "4 2"
  // give nothing.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed as unsigned so that the most negative value, one beyond the positive range, fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    // For "-9223372036854775808" the magnitude is max + 1, which has no positive signed form to
    // negate, so the minimum is returned directly.
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> sequence_of(const nlohmann::json& line) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find("journal_sequence");
  if (it == line.end()) return std::nullopt;
  // Must come before is_number_integer, which is also true for unsigned numbers; a value above the
  // signed range would otherwise be converted instead of rejected.
  if (it->is_number_unsigned()) {
    std::uint64_t value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) return parse_decimal(it->get_ref<const std::string&>());
  // Anything else, including a fraction such as 12.5, is not a sequence.
  return std::nullopt;
}

// The request routes begin with "/", so a slash left here would be doubled when they are appended.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

http::Client build_client() {
  try {
    http::ClientOptions options;
    options.timeout = kIndexRequestTimeout;
    options.max_redirects = 0;
    return http::Client(options);
  } catch (...) {
    throw to_error(std::current_exception()).context("build VictoriaLogs client");
  }
}

}  // namespace

// An empty list gives `field:in()`, so compile calls this only for lists that hold something.
std::string in_filter(std::string_view field, const std::vector<std::string>& values) {
  std::string joined;
  for (const std::string& value : values) {
    if (!joined.empty()) joined += ',';
    joined += quoted_identity(value);
  }
  return std::string(field) + ":in(" + joined + ")";
}

std::string compile(const DiagnosticQuery& query, time::Instant now) {
  // A negative `since`, or one reaching beyond the writable years, falls back to one hour before
  // `now`, and to `now` itself if that cannot be written either.
  const time::Instant start = before(now, query.since).value_or(before(now, 1h).value_or(now));
  const time::Instant end = query.until ? before(now, *query.until).value_or(now) : now;

  std::vector<std::string> filters;
  // Square brackets make both edges of a LogsQL time range inclusive.
  filters.push_back("_time:[" + window_edge(start) + ", " + window_edge(end) + "]");
  if (!query.components.empty()) filters.push_back(in_filter("component", query.components));
  if (!query.severities.empty()) {
    std::vector<std::string> names;
    for (Severity severity : query.severities) names.emplace_back(severity_text(severity));
    filters.push_back(in_filter("severity", names));
  }
  if (!query.codes.empty()) filters.push_back(in_filter("code", query.codes));
  if (!query.events.empty()) filters.push_back(in_filter("event", query.events));
  for (std::string_view key : Correlation::kIdentityKeys) {
    if (std::optional<std::string> value = query.correlation.get(key)) {
      // `:=` asks for the exact field value, where a plain `:` would match a word or phrase inside
      // it.
      filters.push_back(std::string(key) + ":=" + quoted_identity(*value));
    }
  }

  std::string text;
  for (const std::string& filter : filters) {
    // LogsQL reads filters separated by a space as joined by AND.
    if (!text.empty()) text += ' ';
    text += filter;
  }
  // A limit of 50 asks for 200 hits, and 600 would ask for 2400 but is capped at 2000. The surplus
  // leaves room for repeated sequences, which parse_sequences collapses, and for ones the journal
  // no longer holds.
  const std::size_t hits = std::min(query.limit * 4, kIndexMaxHits);
  return text + " | fields journal_sequence | sort by (journal_sequence) desc | limit " + std::to_string(hits);
}

std::vector<std::int64_t> parse_sequences(std::string_view body) {
  std::vector<std::int64_t> out;
  while (!body.empty()) {
    std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // A last line without a line feed takes the rest of the body, and emptying the body then ends
    // the loop.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) continue;
    std::optional<nlohmann::json> value = json::try_parse_value(line);
    if (!value) continue;
    if (std::optional<std::int64_t> sequence = sequence_of(*value)) out.push_back(*sequence);
  }
  // unique removes only neighbouring repeats, so the sort has to come first: 7, 9, 7 becomes 9, 7,
  // 7 and then 9, 7.
  std::sort(out.begin(), out.end(), std::greater<>());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

VictoriaLogsClient::VictoriaLogsClient(std::string_view base_url)
    : base_url_(trim_trailing_slashes(base_url)), http_(build_client()) {}

std::vector<std::int64_t> VictoriaLogsClient::search_sequences(const std::string& logsql, std::size_t limit) const {
  http::Request request = http::Request::post(base_url_ + "/select/logsql/query");
  // This timeout is set on the request itself, in place of the longer one the client was built
  // with. The `limit` field is sent beside the limit already written in the query text.
  request.form({{"query", logsql}, {"limit", std::to_string(limit)}}).timeout(kIndexSearchRequestTimeout);
  http::Response response;
  try {
    response = http_.send(request);
  } catch (const Error& e) {
    const http::TransportError* transport = e.find<http::TransportError>();
    // A failure while the body was arriving is reported as a read error, any other as a failed
    // query; the original error stays attached as the cause.
    throw Error(transport && transport->during_body ? "read VictoriaLogs response" : "query VictoriaLogs").caused_by(e);
  }
  if (!response.ok()) throw Error("VictoriaLogs query failed with " + response.status_text());
  // Invalid UTF-8 is replaced first, so a bad byte does not by itself make its line unreadable as
  // JSON.
  return parse_sequences(utf8_lossy(response.body));
}

void VictoriaLogsClient::insert(std::string lines) const {
  // The parameters tell the server which fields of a line form its log stream, its message and its
  // time, so the lines must use these names.
  http::Request request =
      http::Request::post(base_url_ + "/insert/jsonline?_stream_fields=component,severity&_msg_field=_msg&_time_field=_time");
  request.body(std::move(lines), "application/stream+json");
  http::Response response;
  try {
    response = http_.send(request);
  } catch (const Error& e) {
    throw Error("send diagnostics to VictoriaLogs").caused_by(e);
  }
  // Checked outside the try block, so a refusal by the server is not reported as a failure to
  // send.
  if (!response.ok()) throw Error("VictoriaLogs rejected an ingest batch with " + response.status_text());
}

bool VictoriaLogsClient::healthy(std::chrono::milliseconds limit) const noexcept {
  try {
    return http_.send(http::Request::get(base_url_ + "/health").timeout(limit)).ok();
  } catch (...) {
    return false;
  }
}

}  // namespace orvex::diagnostics

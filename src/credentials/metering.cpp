/*
 * Reads token counts and cost out of response bodies while they are passed on, and files them as a
 * receipt. The relay hands each chunk to the scanner chosen from the status and content type; the
 * scanner gathers bytes until it has a whole JSON text, and one shared reader turns that into an
 * accounting. Both scanners answer only through finish(), which settle() calls once. Failures in
 * parsing or filing end in no receipt, while a broken upstream is reported to the caller.
 */
#include "credentials/metering.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/time.h"

namespace orvex::credentials {

namespace {

using orvex::json::member;

// Gives null when the outer member is missing, so callers can pass the result straight to count(),
// which accepts null.
const nlohmann::json* path(const nlohmann::json& object, std::string_view outer, std::string_view inner) {
  const nlohmann::json* first = member(object, outer);
  return first ? member(*first, inner) : nullptr;
}

// A count only when the value is an integer that fits 64 signed bits.
std::optional<std::int64_t> count(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so these are kept out here and
  // range-checked below: 9223372036854775807 passes, 9223372036854775808 gives none. A float such
  // as 12.0 gives none too.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}

// Tries the sources from left to right and keeps the first usable one. With prompt_tokens as the
// string "12" and input_tokens as the number 12, the result is 12. A count of 0 is a found value
// and stops the search.
template <class... Sources>
std::optional<std::int64_t> first_count(Sources... sources) {
  std::optional<std::int64_t> found;
  ((found = found ? found : count(sources)), ...);
  return found;
}

std::optional<double> number(const nlohmann::json* value) {
  if (value && value->is_number()) return value->get<double>();
  return std::nullopt;
}

std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

std::optional<ResponseAccounting> parse_accounting(std::string_view bytes) {
  std::optional<nlohmann::json> value = json::try_parse_value(bytes);
  if (!value) return std::nullopt;
  return accounting_from_json(*value);
}

}  // namespace

std::optional<ResponseAccounting> accounting_from_json(const nlohmann::json& value) {
  auto has_usage = [](const nlohmann::json& candidate) {
    const nlohmann::json* usage = member(candidate, "usage");
    return usage && usage->is_object();
  };
  const nlohmann::json* response = nullptr;
  // The outer object is tried first. A "usage" that is null does not count, so
  // {"usage":null,"response":{"usage":{}}} is read from the wrapped response.
  if (has_usage(value)) {
    response = &value;
  } else if (const nlohmann::json* wrapped = member(value, "response"); wrapped && has_usage(*wrapped)) {
    response = wrapped;
  } else {
    return std::nullopt;
  }
  const nlohmann::json& usage = *member(*response, "usage");
  ResponseAccounting out;
  // The id and model come from the object that holds the usage, not from an event around it. An
  // empty usage object still yields an accounting, with its counts unset.
  out.response_id = text(*response, "id");
  out.model = text(*response, "model");
  out.input_tokens = first_count(member(usage, "prompt_tokens"), member(usage, "input_tokens"));
  out.output_tokens = first_count(member(usage, "completion_tokens"), member(usage, "output_tokens"));
  out.cached_input_tokens = first_count(path(usage, "prompt_tokens_details", "cached_tokens"),
                                        path(usage, "input_tokens_details", "cached_tokens"),
                                        member(usage, "cached_tokens"));
  out.reasoning_tokens = first_count(path(usage, "completion_tokens_details", "reasoning_tokens"),
                                     path(usage, "output_tokens_details", "reasoning_tokens"),
                                     member(usage, "reasoning_tokens"));
  out.cost_usd = number(member(usage, "cost"));
  // Used when "cost" is missing or not a number; a cost of 0 is a value and stays.
  if (!out.cost_usd) out.cost_usd = number(member(usage, "cost_usd"));
  return out;
}

// --- JSON bodies --------------------------------------------------------------------------------

void JsonAccountingScanner::feed(std::string_view chunk) {
  if (overflow_) return;
  // A body of exactly kMaxMeteredBytes still fits. One byte more gives up the whole copy, since a
  // cut-off JSON text would not parse; the swap releases the memory, which clear() need not do.
  if (buffer_.size() + chunk.size() > kMaxMeteredBytes) {
    overflow_ = true;
    std::string().swap(buffer_);
    return;
  }
  buffer_.append(chunk);
}

std::optional<ResponseAccounting> JsonAccountingScanner::finish() {
  if (overflow_) return std::nullopt;
  return parse_accounting(buffer_);
}

// --- event streams ------------------------------------------------------------------------------

void SseAccountingScanner::feed(std::string_view chunk) {
  // Chunks may split a line anywhere, so line_ carries the unfinished part into the next call. The
  // chunk "data: {" followed by "}" and a line feed is taken as the one line "data: {}".
  while (!chunk.empty()) {
    std::size_t end = chunk.find('\n');
    std::string_view piece = chunk.substr(0, end);
    if (!line_overflow_) {
      if (line_.size() + piece.size() > kMaxMeteredBytes) {
        // A line this long cannot be metered; the event it belongs to is not read.
        line_overflow_ = true;
        data_overflow_ = true;
        std::string().swap(line_);
      } else {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    // The line feed ends the skipping, so the next line is read normally. data_overflow_ stays set
    // until the event is completed, which then drops it.
    if (line_overflow_) {
      line_overflow_ = false;
    } else {
      take_line(line_);
    }
    line_.clear();
    chunk.remove_prefix(end + 1);
  }
}

void SseAccountingScanner::take_line(std::string_view line) {
  // Without this, the blank line of a stream with CRLF line ends would hold a carriage return and
  // never end its event.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    complete_event();
    return;
  }
  if (line.size() <= 4 || !line.starts_with("data:")) return;
  std::string_view value = line.substr(5);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (data_overflow_) return;
  // The line feed joining two data lines counts towards the cap: 10 bytes held and 5 new ones make
  // 16.
  std::size_t grown = data_.size() + (data_.empty() ? 0 : 1) + value.size();
  if (grown > kMaxMeteredBytes) {
    data_overflow_ = true;
    std::string().swap(data_);
    return;
  }
  if (!data_.empty()) data_.push_back('\n');
  data_.append(value);
}

void SseAccountingScanner::complete_event() {
  // Both members are reset before any return, so a dropped event leaves nothing behind for the
  // next one.
  std::string data = std::exchange(data_, std::string());
  bool overflowed = std::exchange(data_overflow_, false);
  if (overflowed || data.empty() || data == "[DONE]") return;
  // An event without usage leaves the earlier result in place.
  if (std::optional<ResponseAccounting> found = parse_accounting(data)) latest_ = std::move(found);
}

std::optional<ResponseAccounting> SseAccountingScanner::finish() {
  // An overlong last line is left out here, and its data_overflow_ mark makes complete_event()
  // drop the event.
  if (!line_.empty() && !line_overflow_) take_line(line_);
  line_.clear();
  line_overflow_ = false;
  complete_event();
  return latest_;
}

std::optional<AccountingScanner> scanner_for_response(int status, const std::optional<std::string>& content_type) {
  if (status < 200 || status > 299 || !content_type) return std::nullopt;
  std::string type = ascii_lower(*content_type);
  // Matching the start allows parameters, as in "text/event-stream; charset=utf-8". The search for
  // "json" below also accepts types such as "application/problem+json".
  if (type.size() > 16 && type.starts_with("text/event-stream")) return AccountingScanner(SseAccountingScanner{});
  if (type.find("json") != std::string::npos) return AccountingScanner(JsonAccountingScanner{});
  return std::nullopt;
}

// --- the relay ----------------------------------------------------------------------------------

MeteredRelay::MeteredRelay(std::unique_ptr<ChunkSource> upstream, std::optional<Metering> metering,
                           std::shared_ptr<ReceiptStore> receipts, std::string provider)
    : upstream_(std::move(upstream)),
      metering_(std::move(metering)),
      receipts_(std::move(receipts)),
      provider_(std::move(provider)) {}

MeteredRelay::~MeteredRelay() { settle(); }

std::optional<std::string> MeteredRelay::next() {
  std::optional<std::string> chunk;
  try {
    chunk = upstream_->next();
  } catch (...) {
    // The agent learns only that the body broke off; the upstream's reason stays here.
    throw Error(provider_ + " ended the response early.");
  }
  if (!chunk) {
    settle();
    return std::nullopt;
  }
  if (metering_) std::visit([&](auto& scanner) { scanner.feed(*chunk); }, metering_->scanner);
  return chunk;
}

void MeteredRelay::settle() noexcept {
  if (!metering_) return;
  // Taken out and reset before any work, so a second call, such as the destructor's after a
  // finished body, returns at once.
  Metering metering = std::move(*metering_);
  metering_.reset();
  try {
    std::optional<ResponseAccounting> accounting =
        std::visit([](auto& scanner) { return scanner.finish(); }, metering.scanner);
    if (!accounting || !receipts_) return;
    SettledReceipt receipt;
    // The random part keeps receipts of responses without an id from sharing one.
    receipt.receipt_id = accounting->response_id ? *accounting->response_id : "unidentified-" + uuid_v4_simple();
    receipt.session_id = std::move(metering.session_id);
    receipt.turn_id = std::move(metering.turn_id);
    receipt.model = std::move(accounting->model);
    receipt.input_tokens = accounting->input_tokens;
    receipt.output_tokens = accounting->output_tokens;
    receipt.cached_input_tokens = accounting->cached_input_tokens;
    receipt.reasoning_tokens = accounting->reasoning_tokens;
    receipt.cost_usd = accounting->cost_usd;
    receipt.settled_at_ms = time::now_millis();
    receipts_->file(std::move(receipt));
  } catch (...) {
    // Metering never disturbs the relay: a receipt that cannot be built is not filed.
  }
}

}  // namespace orvex::credentials

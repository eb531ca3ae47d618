// Metering of the model responses that the credential proxy relays. While a response body
// streams to the agent, a scanner reads the usage the provider reports: a JSON body is copied
// (up to 16 MiB) and read at its end; an event stream is read line by line, the last event that
// carries usage winning. When the body ends, breaks off or is abandoned, the relay settles one
// receipt into the ReceiptStore under the conversation and the turn that was bound when the
// response's headers arrived. The bytes reach the agent unchanged whatever the scanner finds.
//
// Thread safety: a relay and its scanner belong to the one connection that sends the response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "credentials/receipts.h"

namespace orvex::credentials {

/// The most bytes a scanner keeps: a JSON body, or one line or one event's data of an event
/// stream. Anything larger is relayed but not metered.
inline constexpr std::size_t kMaxMeteredBytes = 16 * 1024 * 1024;

/// The usage of one response.
struct ResponseAccounting {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cached_input_tokens;
  std::optional<std::int64_t> reasoning_tokens;
  std::optional<double> cost_usd;
  std::optional<std::string> response_id;
  std::optional<std::string> model;

  bool operator==(const ResponseAccounting&) const = default;
};

/// The usage of a completion body (an object with a "usage" object) or of an event that wraps
/// the response (its "response" member has one); none when neither has a "usage" object. Token
/// counts are read from the first source that is an integer fitting 64 bits (prompt_tokens, then
/// input_tokens, and so on); the cost from "cost", else "cost_usd", when it is any number.
std::optional<ResponseAccounting> accounting_from_json(const nlohmann::json& value);

/// Copies a JSON body and reads its usage at the end.
class JsonAccountingScanner {
 public:
  void feed(std::string_view chunk);
  /// The body's usage; none when it outgrew kMaxMeteredBytes, does not parse or has none.
  std::optional<ResponseAccounting> finish();

 private:
  std::string buffer_;
  bool overflow_ = false;
};

/// Reads the "data" lines of an event stream and keeps the usage of the last event that had some.
class SseAccountingScanner {
 public:
  /// Splits the bytes into lines at line feeds and takes each finished line.
  void feed(std::string_view chunk);
  /// One line without its line feed (a carriage return at its end is dropped). An empty line ends
  /// the event; "data:" lines add to its data; other lines play no part.
  void take_line(std::string_view line);
  /// Ends the current event: its data, unless empty or "[DONE]", is read as JSON for usage.
  void complete_event();
  /// Takes an unfinished last line and event as if the stream had closed them; returns the
  /// latest usage.
  std::optional<ResponseAccounting> finish();

 private:
  std::optional<ResponseAccounting> latest_;
  std::string line_;
  bool line_overflow_ = false;  // the current line outgrew the cap and is being skipped
  std::string data_;
  bool data_overflow_ = false;  // the current event lost data to the cap and is not read
};

using AccountingScanner = std::variant<JsonAccountingScanner, SseAccountingScanner>;

/// The scanner for a response: an event-stream scanner for a 2xx "text/event-stream..." type, a
/// JSON scanner for a 2xx type that mentions "json" (letter case ignored), none otherwise.
std::optional<AccountingScanner> scanner_for_response(int status, const std::optional<std::string>& content_type);

/// The upstream body as it arrives.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  /// Waits for the next bytes; nullopt once the body has ended. Throws Error when the upstream
  /// broke off.
  virtual std::optional<std::string> next() = 0;
};

/// What a metered response is filed under.
struct Metering {
  AccountingScanner scanner;
  std::string session_id;
  std::optional<std::string> turn_id;
};

/// The body of one relayed response: passes each upstream chunk on after the scanner saw it, and
/// settles the receipt once, at the end of the body or, failing that, when it is destroyed.
class MeteredRelay {
 public:
  /// `metering` is empty for a response that is not metered; `provider` names the upstream in
  /// the failure of a body that broke off.
  MeteredRelay(std::unique_ptr<ChunkSource> upstream, std::optional<Metering> metering,
               std::shared_ptr<ReceiptStore> receipts, std::string provider = "The model provider");
  /// Settles what was seen, if that has not happened yet.
  ~MeteredRelay();
  MeteredRelay(const MeteredRelay&) = delete;
  MeteredRelay& operator=(const MeteredRelay&) = delete;

  /// The next chunk, unchanged; nullopt at the end of the body (the receipt is settled first).
  /// When the upstream broke off, throws Error "{provider} ended the response early." and files
  /// nothing yet.
  std::optional<std::string> next();

  /// Files the receipt from what the scanner saw, at most once; nothing when there is no usage
  /// or the response is not metered.
  void settle() noexcept;

 private:
  std::unique_ptr<ChunkSource> upstream_;
  std::optional<Metering> metering_;
  std::shared_ptr<ReceiptStore> receipts_;
  std::string provider_;
};

}  // namespace orvex::credentials

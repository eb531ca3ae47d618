// The receipt store: the usage that the credential proxy metered, one settled receipt per relayed
// model response, kept per conversation in the order of settlement until the conversation's turn
// telemetry drains its turn, or until the conversation's lease is revoked. One store serves the
// whole application; the proxy files into it, turn telemetry drains it.
//
// Thread safety: every member may be called from any thread; one mutex guards the lists and is
// held only for list work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codex/telemetry.h"

namespace orvex::credentials {

/// The usage of one metered upstream response.
struct SettledReceipt {
  /// The upstream response's "id", or "unidentified-" and 32 hex digits when it had none.
  std::string receipt_id;
  std::string session_id;
  /// The conversation's turn when the response's headers arrived; none when no turn was bound.
  std::optional<std::string> turn_id;
  std::optional<std::string> model;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cached_input_tokens;
  std::optional<std::int64_t> reasoning_tokens;
  /// The cost the upstream reported, in US dollars.
  std::optional<double> cost_usd;
  /// When it was settled, milliseconds since the Unix epoch.
  std::int64_t settled_at_ms = 0;

  bool operator==(const SettledReceipt&) const = default;
};

class ReceiptStore {
 public:
  /// Appends the receipt to its session's list, unless that list already holds a receipt with
  /// the same id (the first receipt for a response wins). Returns whether it was filed.
  bool file(SettledReceipt receipt);

  /// Removes and returns, in settlement order, the session's receipts of exactly this turn.
  /// Receipts without a turn or of another turn stay. Empty for an unknown session.
  std::vector<SettledReceipt> drain_for_turn(const std::string& session_id, const std::string& turn_id);

  /// Removes every receipt of the session and returns how many there were.
  std::size_t discard_session(const std::string& session_id);

  /// Copies of the session's receipts, in settlement order.
  std::vector<SettledReceipt> receipts_of(const std::string& session_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<SettledReceipt>> by_session_;
};

/// The receipt store as turn telemetry drains it: the costs of a turn's receipts.
class TurnReceiptCosts final : public codex::TurnReceipts {
 public:
  explicit TurnReceiptCosts(std::shared_ptr<ReceiptStore> store) : store_(std::move(store)) {}
  std::vector<std::optional<double>> drain_for_turn(const std::string& session_id,
                                                    const std::string& request_id) override;

 private:
  std::shared_ptr<ReceiptStore> store_;
};

}  // namespace orvex::credentials

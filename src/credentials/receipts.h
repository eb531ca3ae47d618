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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codex/credentials.h"

namespace orvex::credentials {

using codex::SettledReceipt;

class ReceiptStore final : public codex::TurnReceipts {
 public:
  /// Appends the receipt to its session's list, unless that list already holds a receipt with
  /// the same id (the first receipt for a response wins). Returns whether it was filed.
  bool file(SettledReceipt receipt);

  /// Removes and returns, in settlement order, the session's receipts of exactly this turn.
  /// Receipts without a turn or of another turn stay. Empty for an unknown session.
  std::vector<SettledReceipt> drain_for_turn(const std::string& session_id, const std::string& turn_id) override;

  /// Removes every receipt of the session and returns how many there were.
  std::size_t discard_session(const std::string& session_id);

  /// Copies of the session's receipts, in settlement order.
  std::vector<SettledReceipt> receipts_of(const std::string& session_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<SettledReceipt>> by_session_;
};

}  // namespace orvex::credentials

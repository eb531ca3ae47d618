/*
 * Keeps receipts in one list per session under a single mutex; filing appends to a list, while
 * draining a turn or discarding a session takes entries out, so a receipt is drained at most once.
 */
#include "credentials/receipts.h"

#include <algorithm>
#include <utility>

namespace orvex::credentials {

bool ReceiptStore::file(SettledReceipt receipt) {
  std::lock_guard lock(mutex_);
  // Creates the list on a session's first receipt; a new list holds no duplicate, so that receipt
  // is then appended.
  std::vector<SettledReceipt>& list = by_session_[receipt.session_id];
  bool known = std::any_of(list.begin(), list.end(),
                           [&](const SettledReceipt& held) { return held.receipt_id == receipt.receipt_id; });
  if (known) return false;
  list.push_back(std::move(receipt));
  return true;
}

std::vector<SettledReceipt> ReceiptStore::drain_for_turn(const std::string& session_id, const std::string& turn_id) {
  std::lock_guard lock(mutex_);
  auto found = by_session_.find(session_id);
  if (found == by_session_.end()) return {};
  std::vector<SettledReceipt> matching;
  std::vector<SettledReceipt> others;
  // Both halves keep their order: draining A from turns A, none, B, A returns both A receipts and
  // leaves none, B.
  for (SettledReceipt& receipt : found->second) {
    (receipt.turn_id == turn_id ? matching : others).push_back(std::move(receipt));
  }
  // A session left without receipts loses its map entry, so drained sessions do not pile up.
  if (others.empty()) {
    by_session_.erase(found);
  } else {
    found->second = std::move(others);
  }
  return matching;
}

std::size_t ReceiptStore::discard_session(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto found = by_session_.find(session_id);
  if (found == by_session_.end()) return 0;
  std::size_t count = found->second.size();
  by_session_.erase(found);
  return count;
}

std::vector<SettledReceipt> ReceiptStore::receipts_of(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto found = by_session_.find(session_id);
  return found == by_session_.end() ? std::vector<SettledReceipt>{} : found->second;
}

std::vector<std::optional<double>> TurnReceiptCosts::drain_for_turn(const std::string& session_id,
                                                                    const std::string& request_id) {
  std::vector<std::optional<double>> costs;
  // The request id is matched against the receipts' turn ids. A receipt without a cost still adds
  // an empty entry, so the result has one element per drained receipt.
  for (const SettledReceipt& receipt : store_->drain_for_turn(session_id, request_id)) costs.push_back(receipt.cost_usd);
  return costs;
}

}  // namespace orvex::credentials

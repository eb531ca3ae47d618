// Explanations of correlated failures: given the diagnostics found around some ids (a session, a
// turn, a visual ...), pick the most fundamental failure as the cause, list the others as
// symptoms and offer a remediation. IdentitySet is the growing set of (id name, value) pairs the
// explain operation searches by; build and summarize turn the diagnostics found into the answer.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/event.h"
#include "diagnostics/record.h"

namespace orvex::diagnostics {

/// At most this many symptoms and evidence entries in an explanation.
inline constexpr std::size_t kExplainMaxSymptoms = 20;
inline constexpr std::size_t kExplainMaxEvidence = 50;

/// Identity pairs, names and values each in ascending order, every pair at most once. Only the
/// eleven identity keys of a Correlation are ever used.
class IdentitySet {
 public:
  /// Every identity id `correlation` carries.
  static IdentitySet from_correlation(const Correlation& correlation);

  void insert(const std::string& name, const std::string& value);
  /// Adds every identity id the records carry; returns how many pairs were new.
  std::size_t absorb(const std::vector<DiagnosticRecord>& records);

  bool empty() const { return ids_.empty(); }
  /// The pairs, names ascending and within a name values ascending.
  std::vector<std::pair<std::string, std::string>> pairs() const;
  /// {name: [values ...]} with both in ascending order.
  nlohmann::json to_json() const;

 private:
  std::map<std::string, std::set<std::string>> ids_;
};

namespace explain {

/// The explanation of `records` (newest first): "identities", "matched" (how many records),
/// "cause" (the first warn or error candidate by code rank, then timestamp text, then sequence;
/// null when none), "symptoms" (the next 20 candidates), "groups" (group_by_code of all),
/// "remediation" (the cause's own "remediation" detail when it is a text, else the code table's
/// text, else null) and "evidence" (the first 50 records in full).
nlohmann::json build(const std::vector<DiagnosticRecord>& records, const IdentitySet& identities);

/// One diagnostic as the explanation lists it: its sequence, id, time, severity, component,
/// event, code, message, retryable, the code's rank, its identity ids and its details.
nlohmann::json summarize(const DiagnosticRecord& record);

}  // namespace explain
}  // namespace orvex::diagnostics

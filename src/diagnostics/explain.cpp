/*
 * Derives an explanation from a set of diagnostic records: the likely cause, its symptoms, a
 * remediation and the evidence. An IdentitySet gathers the correlation ids found in records, each
 * value once under its key, and can be listed as pairs or JSON. build ranks the warnings and
 * errors, takes the first as the cause and reports the identities it was given without using them
 * to filter records.
 */
#include "diagnostics/explain.h"

#include <algorithm>

#include "diagnostics/codes.h"
#include "diagnostics/store.h"

namespace orvex::diagnostics {

IdentitySet IdentitySet::from_correlation(const Correlation& correlation) {
  IdentitySet set;
  for (const auto& [name, value] : correlation.present()) set.insert(name, value);
  return set;
}

void IdentitySet::insert(const std::string& name, const std::string& value) { ids_[name].insert(value); }

// Counts only values that were not yet held. If the set holds session s1, two records that both
// carry s1 and turn t1 add 1; a result of 0 means the records brought no new id.
std::size_t IdentitySet::absorb(const std::vector<DiagnosticRecord>& records) {
  std::size_t added = 0;
  for (const DiagnosticRecord& record : records) {
    for (const auto& [name, value] : record.event.correlation.present()) {
      if (ids_[name].insert(value).second) ++added;
    }
  }
  return added;
}

std::vector<std::pair<std::string, std::string>> IdentitySet::pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, values] : ids_) {
    for (const std::string& value : values) out.emplace_back(name, value);
  }
  return out;
}

nlohmann::json IdentitySet::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, values] : ids_) out[name] = values;
  return out;
}

namespace explain {

// The rank is looked up at this moment and is not part of the stored event.
nlohmann::json summarize(const DiagnosticRecord& record) {
  const DiagnosticEvent& event = record.event;
  nlohmann::json correlation = nlohmann::json::object();
  for (const auto& [name, value] : event.correlation.present()) correlation[name] = value;
  return {{"journal_sequence", record.sequence},
          {"event_id", event.event_id},
          {"timestamp", event.timestamp},
          {"severity", severity_text(event.severity)},
          {"component", event.component},
          {"event", event.event},
          {"code", event.code},
          {"message", event.message},
          {"retryable", event.retryable},
          {"rank", codes::rank(event.code)},
          {"correlation", std::move(correlation)},
          {"details", event.details}};
}

nlohmann::json build(const std::vector<DiagnosticRecord>& records, const IdentitySet& identities) {
  // Debug and info diagnostics are evidence, never a cause or a symptom.
  std::vector<const DiagnosticRecord*> candidates;
  for (const DiagnosticRecord& record : records) {
    if (record.event.severity == Severity::warn || record.event.severity == Severity::error) {
      // These pointers refer into records, which must stay unchanged until the summaries are made.
      candidates.push_back(&record);
    }
  }
  // Rank outweighs time: a rank 10 error leads an earlier one of rank 30. Equal ranks go by
  // timestamp text, then by journal sequence.
  std::stable_sort(candidates.begin(), candidates.end(), [](const DiagnosticRecord* a, const DiagnosticRecord* b) {
    const std::uint8_t rank_a = codes::rank(a->event.code);
    const std::uint8_t rank_b = codes::rank(b->event.code);
    if (rank_a != rank_b) return rank_a < rank_b;
    if (a->event.timestamp != b->event.timestamp) return a->event.timestamp < b->event.timestamp;
    return a->sequence < b->sequence;
  });

  nlohmann::json cause = nullptr;
  nlohmann::json remediation = nullptr;
  nlohmann::json symptoms = nlohmann::json::array();
  if (!candidates.empty()) {
    const DiagnosticEvent& leading = candidates.front()->event;
    cause = summarize(*candidates.front());
    // A text remediation in the event's own details wins over the table's. With neither, the
    // result stays null.
    auto own = leading.details.find("remediation");
    if (own != leading.details.end() && own->is_string()) {
      remediation = *own;
    } else if (std::optional<std::string_view> text = codes::remediation(leading.code)) {
      remediation = *text;
    }
    // Starts at 1 because candidate 0 is already the cause.
    for (std::size_t i = 1; i < candidates.size() && symptoms.size() < kExplainMaxSymptoms; ++i) {
      symptoms.push_back(summarize(*candidates[i]));
    }
  }

  nlohmann::json evidence = nlohmann::json::array();
  // Evidence follows the order of the given records, includes all severities and may repeat the
  // cause. "matched" still counts the records beyond this limit.
  for (std::size_t i = 0; i < records.size() && i < kExplainMaxEvidence; ++i) evidence.push_back(records[i].to_json());

  return {{"identities", identities.to_json()}, {"matched", records.size()},  {"cause", std::move(cause)},
          {"symptoms", std::move(symptoms)},    {"groups", group_by_code(records)},
          {"remediation", std::move(remediation)}, {"evidence", std::move(evidence)}};
}

}  // namespace explain
}  // namespace orvex::diagnostics

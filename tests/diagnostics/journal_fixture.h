// A diagnostics service over a real, migrated database in temporary roots, and diagnostics made
// the way emitters make them (validated), with a chosen age, code and ids.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/time.h"
#include "diagnostics/service.h"
#include "storage/storage.h"
#include "support/roots.h"

namespace orvex::diagnostics::test {

/// The RFC 3339 text of `age` before now.
inline std::string ago(std::chrono::seconds age) {
  time::Instant now = time::now();
  return time::format_rfc3339(time::Instant{now.seconds - age.count(), now.nanos});
}

/// A validated diagnostic with these values, created `age` before now.
inline DiagnosticEvent diagnostic(std::string code, Severity severity = Severity::error,
                                  std::chrono::seconds age = std::chrono::seconds(60), std::string component = "mcp") {
  DiagnosticInput input = DiagnosticInput::make(severity, std::move(component), "mcp.request.failed", std::move(code),
                                                "request failed");
  input.timestamp = ago(age);
  return validate(std::move(input));
}

/// The same with a session and a turn id.
inline DiagnosticEvent correlated(std::string code, std::optional<std::string> session, std::optional<std::string> turn,
                                  Severity severity = Severity::error) {
  DiagnosticEvent event = diagnostic(std::move(code), severity);
  event.correlation.session_id = std::move(session);
  event.correlation.turn_id = std::move(turn);
  return event;
}

class JournalFixture {
 public:
  JournalFixture() : storage_(storage::Storage::open(roots_.root())) {}

  std::shared_ptr<DiagnosticsService> service(std::shared_ptr<LogIndex> index = nullptr) {
    return DiagnosticsService::create(storage_.database, roots_.root() / "diagnostics", std::move(index));
  }
  DiagnosticStore store() const { return DiagnosticStore(storage_.database); }
  const storage::Database& database() const { return storage_.database; }
  const std::filesystem::path& root() const { return roots_.root(); }
  orvex::test::TempRoots& roots() { return roots_; }

  /// Journals `events` in one batch and returns their sequences.
  std::vector<std::int64_t> put(std::vector<DiagnosticEvent> events) const {
    std::vector<std::int64_t> sequences;
    for (const DiagnosticRecord& record : store().append_batch(std::move(events))) sequences.push_back(record.sequence);
    return sequences;
  }

 private:
  orvex::test::TempRoots roots_;
  storage::Storage storage_;
};

/// The journal sequences of records, in their order.
inline std::vector<std::int64_t> sequences_of(const std::vector<DiagnosticRecord>& records) {
  std::vector<std::int64_t> out;
  for (const DiagnosticRecord& record : records) out.push_back(record.sequence);
  return out;
}

}  // namespace orvex::diagnostics::test

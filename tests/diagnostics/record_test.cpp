// The bound on an answer of records: the limit, the byte budget and the truncation flag.
#include "diagnostics/record.h"

#include <gtest/gtest.h>


namespace orvex::diagnostics {
namespace {

// `count` records whose messages hold `message_bytes` bytes each, sequences 1, 2, ...
std::vector<DiagnosticRecord> records(std::size_t count, std::size_t message_bytes) {
  std::vector<DiagnosticRecord> out;
  for (std::size_t i = 0; i < count; ++i) {
    DiagnosticRecord record;
    record.event.message = std::string(message_bytes, 'm');
    record.sequence = static_cast<std::int64_t>(i + 1);
    out.push_back(std::move(record));
  }
  return out;
}

TEST(DiagnosticRecord, JsonIsThePayloadWithItsSequence) {
  DiagnosticRecord record = records(1, 3)[0];
  record.sequence = 42;
  nlohmann::json expected = record.event.to_payload();
  expected["journal_sequence"] = 42;
  EXPECT_EQ(record.to_json(), expected);
}

TEST(DiagnosticRecord, BoundResponseKeepsTheLimitAndTheByteBudget) {
  const std::size_t kib100 = 100 * 1024;
  struct Case {
    std::size_t count;
    std::size_t message_bytes;
    std::size_t limit;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {3, 10, 5, 3, false},           // the list ends first
      {8, 10, 5, 5, false},           // the limit ends it
      {0, 10, 5, 0, false},           // nothing to bound
      {10, kib100, 10, 2, true},      // a third record would pass 256 KiB
      {1, 300 * 1024, 10, 1, false},  // one record over the budget is still kept
      {3, 300 * 1024, 10, 1, true},   // ... and the others are cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.message_bytes) + " limit " +
                 std::to_string(c.limit));
    BoundedRecords bounded = bound_response(records(c.count, c.message_bytes), c.limit);
    EXPECT_EQ(bounded.records.size(), c.kept);
    EXPECT_EQ(bounded.truncated, c.truncated);
    for (std::size_t i = 0; i < bounded.records.size(); ++i) EXPECT_EQ(bounded.records[i].sequence, std::int64_t(i + 1));
  }
}

}  // namespace
}  // namespace orvex::diagnostics

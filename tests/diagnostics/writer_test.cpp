// The journal writer: the flush in batches, what a failed batch and a full bus leave behind, the
// flush before a read, and the background writer itself.
#include <gtest/gtest.h>

#include "diagnostics/service.h"
#include "journal_fixture.h"
#include "storage/journal.h"
#include "support/eventually.h"

namespace orvex::diagnostics {
namespace {

using namespace std::chrono_literals;
using test::JournalFixture;

// `count` warnings of "mcp" whose timestamps rise one millisecond at a time from two minutes
// ago, so that the bus hands them on in emission order.
std::vector<DiagnosticInput> warnings(std::size_t count) {
  // Read once, so that all timestamps share one base and differ by exactly their index.
  const time::Instant start = time::parse_rfc3339(test::ago(120s));
  std::vector<DiagnosticInput> out;
  for (std::size_t i = 0; i < count; ++i) {
    DiagnosticInput input = DiagnosticInput::make(Severity::warn, "mcp", "mcp.request.failed", "mcp_request_failed",
                                                  "request " + std::to_string(i) + " failed");
    input.timestamp = time::format_rfc3339(time::Instant::from_millis(start.to_millis() + static_cast<std::int64_t>(i)));
    out.push_back(std::move(input));
  }
  return out;
}

// 600 diagnostics are more than two batches of 256 (256, 256 and 88), so the order is also checked
// across batch borders.
TEST(DiagnosticsWriter, FlushJournalsEverythingWaitingInOrder) {
  JournalFixture journal;
  auto service = journal.service();
  EXPECT_EQ(service->flush(), 0u) << "nothing waits";
  for (DiagnosticInput& input : warnings(600)) service->emit(std::move(input));

  EXPECT_EQ(service->flush(), 600u);
  EXPECT_EQ(service->counters().persisted.load(), 600u);
  EXPECT_EQ(service->bus().depth(), 0u);
  // The limit of 1000 lies above the 600 expected, so surplus records would show up in the size.
  std::vector<DiagnosticRecord> stored = journal.store().records_after(0, 1000);
  ASSERT_EQ(stored.size(), 600u);
  EXPECT_EQ(stored.front().event.message, "request 0 failed");
  EXPECT_EQ(stored.back().event.message, "request 599 failed");
}

// Index 299 falls into the second batch, which holds 256 to 511. That batch is lost as a whole,
// the first stays committed and the third is not touched until the next flush.
TEST(DiagnosticsWriter, AFailedBatchIsCountedAsLostAndTheRestGoesOn) {
  JournalFixture journal;
  auto service = journal.service();
  std::vector<DiagnosticInput> inputs = warnings(600);
  // The 300th diagnostic, in the second batch of 256, carries an id the journal already holds.
  storage::EventAppend taken;
  taken.event_id = "diag_taken";
  taken.kind = "run.started";
  taken.payload = nlohmann::json::object();
  storage::EventJournal(journal.database()).append(taken);
  inputs[299].event_id = "diag_taken";
  for (DiagnosticInput& input : inputs) service->emit(std::move(input));

  // The flush stops at the failed batch and passes the error on, so a caller gets no count for the
  // 256 it did commit.
  EXPECT_THROW(service->flush(), Error);
  EXPECT_EQ(service->counters().persisted.load(), 256u) << "the first batch was committed, the second was not";
  // Failures are counted by batch, not by diagnostic: 256 lost diagnostics add one.
  EXPECT_EQ(service->counters().write_failures.load(), 1u);
  // The 43 diagnostics ahead of the bad one in its batch (256 to 298) are rolled back with it. The
  // "run.started" event is in the journal too but is not part of this count.
  EXPECT_EQ(journal.store().summary().count, 256);
  EXPECT_EQ(service->bus().depth(), 88u) << "the third batch still waits";

  // The next flush journals the rest; the lost batch is no drop under load.
  EXPECT_EQ(service->flush(), 88u);
  // 256 from the first flush and 88 from the second; the lost batch never enters the sum.
  EXPECT_EQ(service->counters().persisted.load(), 344u);
  EXPECT_EQ(service->counters().write_failures.load(), 1u);
  std::vector<DiagnosticRecord> stored = journal.store().records_after(0, 1000);
  ASSERT_EQ(stored.size(), 344u);
  // Index 256 is the first record after the gap: 256 to 511 are missing, so request 512 follows
  // request 255.
  EXPECT_EQ(stored[256].event.message, "request 512 failed");
  EXPECT_EQ(stored.back().event.message, "request 599 failed");
}

TEST(DiagnosticsWriter, ASaturationWarningThatCannotBeWrittenIsDroppedNotQueuedAgain) {
  JournalFixture journal;
  auto service = journal.service();
  journal.database().with_conn([](storage::Connection& conn) {
    // The trigger refuses only rows whose payload names the saturation code, so the ordinary
    // diagnostics still go in and the warning alone fails.
    conn.execute_batch(
        "CREATE TRIGGER refuse_saturation BEFORE INSERT ON events WHEN NEW.payload_json LIKE "
        "'%diagnostics_queue_saturated%' BEGIN SELECT RAISE(ABORT, 'journal refused'); END;");
  });
  const std::size_t capacity = DiagnosticBus::kOtherCapacity;
  // Three more than the bus holds for this severity, which makes it drop three and leaves a
  // saturation to report.
  for (std::size_t i = 0; i < capacity + 3; ++i) {
    service->emit(DiagnosticInput::make(Severity::info, "storage", "storage.write.slow", "slow_write", "slow"));
  }
  EXPECT_EQ(service->flush(), capacity) << "the failed warning fails no flush";
  // With the trigger gone a warning that had been kept for another try would now be written, so
  // its absence below proves that it was dropped.
  journal.database().with_conn([](storage::Connection& conn) { conn.execute_batch("DROP TRIGGER refuse_saturation;"); });
  service->emit(DiagnosticInput::make(Severity::info, "storage", "storage.write.slow", "slow_write", "later"));
  EXPECT_EQ(service->flush(), 1u);
  EXPECT_FALSE(service->bus().take_saturation());
  // The full bus of the first flush and the one "later" diagnostic.
  EXPECT_EQ(journal.store().summary().count, static_cast<std::int64_t>(capacity) + 1) << "no warning came later";
  EXPECT_EQ(service->counters().persisted.load(), capacity + 1);
}

TEST(DiagnosticsWriter, ReportsWhatTheFullBusDroppedAfterTheDrainedOnes) {
  JournalFixture journal;
  auto service = journal.service();
  const std::size_t capacity = DiagnosticBus::kOtherCapacity;
  for (std::size_t i = 0; i < capacity + 3; ++i) {
    service->emit(DiagnosticInput::make(Severity::info, "storage", "storage.write.slow", "slow_write", "slow"));
  }
  EXPECT_EQ(service->flush(), capacity);
  // The journal holds one row more than this counter and the return value say, because the report
  // is written by the flush itself and not taken from the bus.
  EXPECT_EQ(service->counters().persisted.load(), capacity) << "the report is not counted";
  // The head sequence belongs to the row written last, so finding the report there shows that it
  // follows the drained diagnostics.
  std::vector<DiagnosticRecord> last = journal.store().load_by_sequences({journal.store().head_sequence()});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].event.severity, Severity::warn);
  EXPECT_EQ(last[0].event.component, "diagnostics");
  EXPECT_EQ(last[0].event.message, "dropped 3 diagnostic events under load");
  // The drops are broken down under "severity/component" keys, whose numbers add up to the total.
  EXPECT_EQ(last[0].event.details, nlohmann::json::parse(R"({"dropped":3,"by_severity_component":{"info/storage":3}})"));
  EXPECT_FALSE(last[0].event.correlation.instance_id);
  EXPECT_EQ(journal.store().summary().count, static_cast<std::int64_t>(capacity) + 1);

  // The first flush used up the saturation, so a second one has nothing to write.
  EXPECT_EQ(service->flush(), 0u);
  EXPECT_EQ(journal.store().summary().count, static_cast<std::int64_t>(capacity) + 1) << "reported once";
}

TEST(DiagnosticsWriter, AFailedFlushBeforeAReadIsCountedAndPrinted) {
  orvex::test::TempDir dir;
  // The parent directories do not exist, so SQLite cannot open the file. Creating the service
  // still succeeds, and the failure shows only when something is written.
  auto service = DiagnosticsService::create(storage::Database(dir.path() / "no" / "such" / "db.sqlite3"),
                                            dir.path() / "diagnostics");
  service->emit(DiagnosticInput::make(Severity::error, "mcp", "e", "c", "m"));
  ::testing::internal::CaptureStderr();
  // Unlike `flush`, this call does not throw: a read goes on even when the journal cannot be
  // written, and the error ends up in the counter and on stderr.
  service->flush_before_read();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with("orvex-desktop: diagnostics could not be persisted: ")) << printed;
  // The first newline is also the last character, so there is exactly one.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line";
  EXPECT_EQ(service->counters().write_failures.load(), 1u);
  EXPECT_EQ(service->counters().persisted.load(), 0u);
  EXPECT_FALSE(service->bus().take_saturation()) << "a failed write is no drop under load";
}

TEST(DiagnosticsWriter, TheStartedWriterJournalsWithoutAnyRead) {
  JournalFixture journal;
  auto service = journal.service();
  // Emitted before the writer runs; the count of 2 below is reached only if the writer also picks
  // up what was already waiting.
  service->emit(DiagnosticInput::make(Severity::warn, "mcp", "e", "before_start", "m"));
  ASSERT_TRUE(DiagnosticsService::start(service));
  service->emit(DiagnosticInput::make(Severity::warn, "mcp", "e", "after_start", "m"));
  // The writer works in the background, so the test polls for the counter instead of calling
  // `flush`, which would journal the diagnostics itself and prove nothing. The journal is looked
  // at only after both are counted.
  EXPECT_TRUE(orvex::test::eventually([&] { return service->counters().persisted.load() == 2; }));
  EXPECT_EQ(journal.store().summary().count, 2);
  EXPECT_EQ(service->counters().write_failures.load(), 0u);
}

}  // namespace
}  // namespace orvex::diagnostics

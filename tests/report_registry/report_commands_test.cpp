/*
 * Drives the report commands through the command harness as JSON text and checks their answers,
 * the events they publish and the rows they leave. A Commands object joins a report fixture, an
 * event channel and a harness on which both command sets are registered. Calls go in through the
 * harness, the registry writes to the fixture's database, and published events come out at the
 * channel's receiver. Each test builds its own Commands, so events and rows do not carry over
 * between tests.
 */
#include <gtest/gtest.h>

#include "report_fixture.h"
#include "report_registry/commands.h"
#include "reports/commands.h"
#include "storage/committed_events.h"
#include "support/command_harness.h"
#include "support/test_app.h"

namespace orvex::report_registry {
namespace {

// Members are built in the order declared and the constructor body runs last, so the fixture's
// database and the channel exist before they are handed to the harness.
struct Commands {
  test::ReportFixture f;
  // The first half is the sending side, given to the commands as shared state; the second is the
  // receiver that the tests poll.
  std::pair<storage::CommittedEvents, storage::EventBroadcast::Receiver> channel = storage::EventBroadcast::create(16);
  test::CommandHarness harness{[](contract::CommandRegistry& registry) {
                                 reports::register_commands(registry);
                                 register_commands(registry);
                               },
                               std::make_shared<test::TestApp>()};
  Commands() {
    // This registry is a separate object from the fixture's own but works on the same database and
    // store, so what a command writes can be counted through f.
    harness.shared().put(std::make_shared<ReportRegistry>(f.database(), f.visuals().store()));
    harness.shared().put(std::make_shared<storage::CommittedEvents>(channel.first));
  }
};

// try_recv does not wait, so each event must already be in the channel when its command has
// answered. An empty result therefore shows that the command published nothing.
TEST(ReportCommands, WritesPublishTheirCommittedEventsAndReadsAnswerRecords) {
  Commands c;
  const test::PageAnswer created = c.harness.call("reports_create", R"({"request":{"id":"rep_c","title":"T"}})");
  ASSERT_TRUE(created.ok) << created.body;
  EXPECT_TRUE(created.body.starts_with(R"({"schemaVersion":"orvex.desktop-report.v1","id":"rep_c")"));
  auto event = c.channel.second.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "report.created");

  const test::PageAnswer sealed = c.harness.call("reports_seal", R"({"reportId":"rep_c","revision":1})");
  ASSERT_TRUE(sealed.ok) << sealed.body;
  EXPECT_EQ(c.channel.second.try_recv()->kind, "report.sealed");
  const std::string digest = sealed.value["receiptDigest"];
  // Sealing the same revision twice succeeds both times; only the first call has an event to
  // publish.
  EXPECT_TRUE(c.harness.call("reports_seal", R"({"reportId":"rep_c","revision":1})").ok);
  EXPECT_FALSE(c.channel.second.try_recv());  // the stored seal is not announced again

  const test::PageAnswer archived = c.harness.call("reports_archive", R"({"reportId":"rep_c"})");
  EXPECT_TRUE(archived.value.contains("archivedAt"));
  // Archiving changes the report but sends no event. The report then drops out of the plain list
  // and is found again with includeArchived.
  EXPECT_FALSE(c.channel.second.try_recv());
  EXPECT_EQ(c.harness.call("reports_list", "{}").value, nlohmann::json::array());
  EXPECT_EQ(c.harness.call("reports_list", R"({"query":{"includeArchived":true}})").value.size(), 1u);

  const test::PageAnswer status = c.harness.call("reports_upload_status", R"({"receiptDigest":")" + digest + R"("})");
  EXPECT_TRUE(status.ok);
  // A seal that was never shared has no upload row. That is a successful answer of null, unlike
  // the revision that does not exist below, which is an error.
  EXPECT_EQ(status.body, "null");
  const test::PageAnswer missing = c.harness.call("reports_revision_get", R"({"reportId":"rep_c","revision":7})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message(), "report revision does not exist");
  // A revision given as text is refused by the command layer, as plain text, before the read.
  const test::PageAnswer text_revision = c.harness.call("reports_revision_get", R"({"reportId":"rep_c","revision":"1"})");
  EXPECT_FALSE(text_revision.ok);
  EXPECT_TRUE(text_revision.value.is_string());
}

TEST(ReportCommands, DirectShareAndPromoteAreRefusedOnceTheirArgumentsDecode) {
  Commands c;
  // No seal has the digest "abc", yet the answer is the refusal and not a lookup error, so the
  // refusal does not depend on the seal existing.
  const test::PageAnswer share = c.harness.call("reports_share", R"({"receiptDigest":"abc"})");
  EXPECT_FALSE(share.ok);
  EXPECT_EQ(share.code(), "internal");
  EXPECT_EQ(share.message(),
            "Direct Report sharing is disabled; create and approve a revision-bound visibility request");
  const test::PageAnswer promote = c.harness.call("reports_promote", R"({"publicationId":"p","slug":"s"})");
  EXPECT_EQ(promote.message(),
            "Direct Report promotion is disabled; create and approve a revision-bound public visibility request");
  // Malformed arguments get the command layer's text instead.
  EXPECT_TRUE(c.harness.call("reports_share", "{}").value.is_string());
  // Neither refused call left an upload row behind, not even a failed one.
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM report_uploads"), 0);
}

}  // namespace
}  // namespace orvex::report_registry

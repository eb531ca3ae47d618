// The run service on a real database: starting a run binds the session, ending it hands the
// session back, and command receipts are accepted and resolved once whatever the retries.
#include "session/run_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/json.h"
#include "fixture.h"
#include "support/errors.h"

namespace orvex::session {
namespace {

using storage::EventSource;
using test::error_message;

// Drives runs and command receipts through `RunService` and then looks at the records, the
// returned events and the raw rows. A run and its session move together: a start makes the run the
// session's active one, and its end clears that link and sets the session's status. Receipts go
// from accepted to one terminal status. In both areas a mutation without an event means that
// nothing changed, so the tests check the event as closely as the record. A session must exist
// before a run or command can name it.
class RunServiceTest : public test_support::StoreTest {
 protected:
  // Gives equal input on every call with the same ids, so calling it twice stands for an exact
  // retry. Tests change one field to make a conflict.
  CommandReceiptInput command(std::string id, std::string session_id = "s1") {
    CommandReceiptInput input;
    input.command_id = std::move(id);
    input.session_id = std::move(session_id);
    input.source = EventSource::Vantel;
    input.kind = "send";
    input.request = {{"text", "hello"}, {"n", 1}};
    return input;
  }
};

TEST_F(RunServiceTest, StartBindsTheSessionWithOneEvent) {
  // A failed session can start a new run; a closed one cannot, as the next test shows.
  make_session("s1", SessionStatus::Failed);
  const std::int64_t events = count("events");
  RunCreate input;
  input.id = "r1";
  input.session_id = "s1";
  input.mode = "turn";
  input.model = "m";
  input.metadata = {{"b", 2}};
  input.source = EventSource::Codex;
  DomainMutation<RunRecord> started = runs.start(input);

  ASSERT_TRUE(started.event);
  EXPECT_EQ(started.event->kind, "run.started");
  EXPECT_EQ(json::dump_compact(started.event->payload), R"({"mode":"turn","runId":"r1"})");
  EXPECT_EQ(started.event->run_id, "r1");
  EXPECT_EQ(started.event->session_id, "s1");
  // One event covers both rows: the session's change to running is not journaled separately.
  EXPECT_EQ(count("events"), events + 1);
  EXPECT_EQ(started.record.status, "running");
  EXPECT_EQ(started.record.model, "m");
  EXPECT_EQ(started.record.adapter, std::nullopt);
  EXPECT_EQ(started.record.metadata, (nlohmann::json{{"b", 2}}));
  // The three times are equal as text, so a start uses one timestamp for all of them.
  EXPECT_EQ(started.record.started_at, started.record.created_at);
  EXPECT_EQ(started.record.updated_at, started.record.created_at);
  EXPECT_EQ(started.record.completed_at, std::nullopt);

  SessionRecord session = *sessions.get("s1");
  EXPECT_EQ(session.status, "running");
  EXPECT_EQ(session.active_run_id, "r1");

  // A session has at most one active run; r2 can start only after r1 has ended.
  EXPECT_EQ(error_message([&] { start_run("r2", "s1"); }), "session already has active run: r1");
  runs.transition("r1", RunStatus::Completed, std::nullopt, EventSource::Codex);
  EXPECT_EQ(start_run("r2", "s1").status, "running");
}

// Also fixes the order of the checks. The blank mode is reported although the session is closed,
// and the empty id is reported although the mode is blank too.
TEST_F(RunServiceTest, StartRefusals) {
  make_session("closed", SessionStatus::Closed);
  EXPECT_EQ(error_message([&] { start_run("r1", "closed"); }), "session cannot start a run from closed");
  EXPECT_EQ(error_message([&] { start_run("r1", "missing"); }), "session not found");
  RunCreate blank;
  blank.id = "r1";
  blank.session_id = "closed";
  blank.mode = "  ";
  EXPECT_EQ(error_message([&] { runs.start(blank); }), "run mode must not be empty");
  blank.id = "";
  EXPECT_EQ(error_message([&] { runs.start(blank); }), "run id must contain 1..=256 characters");

  // A run id already in use fails on the insert and leaves the second session untouched.
  make_session("s1");
  make_session("s2");
  start_run("r1", "s1");
  // Only the fact of a failure is checked, not its text.
  EXPECT_NE(error_message([&] { start_run("r1", "s2"); }), test::kNoError);
  // The insert and the session update succeed or fail together; otherwise s2 would be left bound
  // to a run of s1.
  EXPECT_EQ(session_status("s2"), "ready");
  EXPECT_EQ(sessions.get("s2")->active_run_id, std::nullopt);
  EXPECT_EQ(count("runs"), 1);
}

// Completed and cancelled runs both make the session ready again, while interrupted and failed
// pass their own status on to it.
TEST_F(RunServiceTest, FinishedRunHandsItsSessionBack) {
  struct Case {
    RunStatus end;
    const char* session;
  } cases[] = {{RunStatus::Completed, "ready"},
               {RunStatus::Interrupted, "interrupted"},
               {RunStatus::Failed, "failed"},
               {RunStatus::Cancelled, "ready"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(status_text(c.end));
    const std::string session_id = "s" + std::to_string(n);
    const std::string run_id = "r" + std::to_string(n++);
    make_session(session_id);
    start_run(run_id, session_id);
    // Counted after the start, so the one extra event below is from the end of the run.
    const std::int64_t events = count("events");
    DomainMutation<RunRecord> ended = runs.transition(run_id, c.end, nlohmann::json{{"ok", true}}, EventSource::Codex);
    ASSERT_TRUE(ended.event);
    EXPECT_EQ(count("events"), events + 1);  // the run's event only
    EXPECT_EQ(ended.event->kind, "run.status_changed");
    EXPECT_EQ(json::dump_compact(ended.event->payload),
              R"({"from":"running","outcome":{"ok":true},"runId":")" + run_id + R"(","to":")" +
                  std::string(status_text(c.end)) + R"("})");
    EXPECT_EQ(ended.record.status, status_text(c.end));
    EXPECT_EQ(ended.record.outcome, (nlohmann::json{{"ok", true}}));
    // The run's end and its event carry the same timestamp.
    EXPECT_EQ(ended.record.completed_at, ended.event->created_at);
    SessionRecord session = *sessions.get(session_id);
    EXPECT_EQ(session.status, c.session);
    EXPECT_EQ(session.active_run_id, std::nullopt);
  }
}

// A finished run cannot move to another status. Asking for the status it already has is a harmless
// repeat: it returns the stored record without an event.
TEST_F(RunServiceTest, TerminalRunsStayTerminal) {
  make_session("s1");
  start_run("r1", "s1");
  runs.transition("r1", RunStatus::Completed, nlohmann::json("done"), EventSource::Codex);
  EXPECT_EQ(error_message([&] { runs.transition("r1", RunStatus::Failed, std::nullopt, EventSource::Codex); }),
            "invalid run transition: completed -> failed");
  DomainMutation<RunRecord> again = runs.transition("r1", RunStatus::Completed, nlohmann::json("other"),
                                                    EventSource::Codex);
  EXPECT_EQ(again.event, std::nullopt);
  EXPECT_EQ(again.record.outcome, nlohmann::json("done"));  // the given outcome is dropped
  EXPECT_EQ(error_message([&] { runs.transition("nope", RunStatus::Failed, std::nullopt, EventSource::Codex); }),
            "run not found");
  // Written straight to the row to get a status that the service does not know. It is refused by
  // name, not treated as one that may be left.
  conn.execute("UPDATE runs SET status = 'paused' WHERE id = 'r1'");
  EXPECT_EQ(error_message([&] { runs.transition("r1", RunStatus::Failed, std::nullopt, EventSource::Codex); }),
            "unknown run status: paused");
}

TEST_F(RunServiceTest, OutcomeIsKeptWhenNoneIsGivenAndRunningLeavesTheSessionAlone) {
  make_session("s1");
  // The row bypasses `start`, so the session never gets r0 as its active run, and the metadata is
  // text that cannot be parsed. Such metadata reads as null and does not make the read fail.
  conn.execute(
      "INSERT INTO runs (id, session_id, mode, status, metadata_json, created_at) "
      "VALUES ('r0', 's1', 'remote', 'created', 'not json', '2026-01-01T00:00:00+00:00')");
  RunRecord legacy = *runs.get("r0");
  EXPECT_TRUE(legacy.metadata.is_null());
  EXPECT_EQ(legacy.updated_at, "2026-01-01T00:00:00+00:00");  // no updated_at: falls back to created_at

  // An outcome is stored even when the run is only moving to running, but the completion time
  // waits for a terminal status.
  DomainMutation<RunRecord> running = runs.transition("r0", RunStatus::Running, nlohmann::json{{"step", 1}},
                                                      EventSource::Remote);
  EXPECT_EQ(running.record.completed_at, std::nullopt);
  EXPECT_EQ(session_status("s1"), "ready");

  DomainMutation<RunRecord> interrupted =
      runs.transition("r0", RunStatus::Interrupted, std::nullopt, EventSource::Remote);
  ASSERT_TRUE(interrupted.event);
  // The event reports what this call was given, which is nothing, while the record keeps the
  // earlier outcome {"step":1}.
  EXPECT_TRUE(interrupted.event->payload["outcome"].is_null());
  EXPECT_EQ(interrupted.record.outcome, (nlohmann::json{{"step", 1}}));
  EXPECT_EQ(session_status("s1"), "ready");  // r0 was never the session's active run

  conn.execute("UPDATE runs SET outcome_json = '{broken' WHERE id = 'r0'");
  // A stored outcome that cannot be parsed reads as none.
  EXPECT_EQ(runs.get("r0")->outcome, std::nullopt);
}

TEST_F(RunServiceTest, RunEndingAfterTheSessionMovedOnLeavesTheSessionAlone) {
  make_session("s1");
  start_run("r1", "s1");
  // Unbinds r1 by hand, since `start` would refuse r2 while r1 is active. Both runs are now
  // running, but the session belongs to r2.
  conn.execute("UPDATE sessions SET active_run_id = NULL WHERE id = 's1'");
  start_run("r2", "s1");
  // The end of r1 may touch the session only if r1 is still its active run. Without that
  // comparison the session would turn failed and lose r2.
  runs.transition("r1", RunStatus::Failed, std::nullopt, EventSource::Codex);
  SessionRecord session = *sessions.get("s1");
  EXPECT_EQ(session.status, "running");
  EXPECT_EQ(session.active_run_id, "r2");
}

TEST_F(RunServiceTest, FailedJournalWriteRollsTheWholeStartBack) {
  make_session("s1");
  // Comes after the session is made, because creating a session writes to the journal too.
  break_journal();
  EXPECT_EQ(error_message([&] { start_run("r1", "s1"); }), "insert journal event");
  // The run row, the session's status and the event share one transaction, so a failed event takes
  // the other two back.
  EXPECT_EQ(count("runs"), 0);
  EXPECT_EQ(session_status("s1"), "ready");
}

// A command id stands for one exact input. The same input again returns the stored receipt without
// an event; a difference in kind, request or run is refused.
TEST_F(RunServiceTest, AcceptingTheSameCommandTwiceJournalsOnce) {
  make_session("s1");
  DomainMutation<CommandReceiptRecord> first = runs.accept_command(command("c1"));
  ASSERT_TRUE(first.event);
  EXPECT_EQ(first.event->kind, "command.accepted");
  EXPECT_EQ(first.event->command_id, "c1");
  EXPECT_EQ(first.event->source, EventSource::Vantel);
  EXPECT_EQ(json::dump_compact(first.event->payload), R"({"commandId":"c1","kind":"send"})");
  EXPECT_EQ(first.record.status, "accepted");
  EXPECT_EQ(first.record.request, (nlohmann::json{{"n", 1}, {"text", "hello"}}));
  EXPECT_EQ(first.record.response, std::nullopt);

  const std::int64_t events = count("events");
  DomainMutation<CommandReceiptRecord> second = runs.accept_command(command("c1"));
  EXPECT_EQ(second.event, std::nullopt);
  EXPECT_EQ(second.record, first.record);
  EXPECT_EQ(count("events"), events);

  CommandReceiptInput other_kind = command("c1");
  other_kind.kind = "control";
  EXPECT_EQ(error_message([&] { runs.accept_command(other_kind); }), "command id reused with different input: c1");
  CommandReceiptInput float_number = command("c1");
  // The library's own comparison holds 1 and 1.0 equal, but a receipt does not: the number type is
  // part of the input.
  float_number.request = {{"text", "hello"}, {"n", 1.0}};
  EXPECT_EQ(error_message([&] { runs.accept_command(float_number); }), "command id reused with different input: c1");
  CommandReceiptInput with_run = command("c1");
  with_run.run_id = "r1";
  // No run r1 exists, yet the message is about reuse, so a known command id is compared before its
  // run is looked up.
  EXPECT_EQ(error_message([&] { runs.accept_command(with_run); }), "command id reused with different input: c1");

  // After resolution the same input still returns the (resolved) receipt.
  runs.resolve_command("c1", "completed", {{"ok", true}}, 7);
  DomainMutation<CommandReceiptRecord> after = runs.accept_command(command("c1"));
  EXPECT_EQ(after.event, std::nullopt);
  EXPECT_EQ(after.record.status, "completed");
}

TEST_F(RunServiceTest, ConcurrentAcceptsOfOneNewCommandJournalOnce) {
  make_session("s1");
  std::atomic<int> with_event{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each thread must return normally: an exception leaving a thread would end the whole test
      // program. The three that lose the race therefore have to get the stored receipt, not a
      // constraint or lock error.
      if (runs.accept_command(command("c1")).event) ++with_event;
    });
  }
  // All threads are joined before the counter is read and before the locals they refer to go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(with_event.load(), 1);
  EXPECT_EQ(count("command_receipts"), 1);
}

TEST_F(RunServiceTest, AcceptChecksSessionAndRun) {
  make_session("s1");
  make_session("s2");
  start_run("r2", "s2");
  CommandReceiptInput foreign = command("c1");
  // The run r2 exists but belongs to s2, while the command names s1.
  foreign.run_id = "r2";
  EXPECT_EQ(error_message([&] { runs.accept_command(foreign); }), "command run does not belong to session");
  foreign.run_id = "missing";
  EXPECT_EQ(error_message([&] { runs.accept_command(foreign); }), "run not found");
  EXPECT_EQ(error_message([&] { runs.accept_command(command("c1", "nope")); }), "session not found");
  // One character over the limit of 256.
  EXPECT_EQ(error_message([&] { runs.accept_command(command(std::string(257, 'c'))); }),
            "command id must contain 1..=256 characters");
  // None of the four refusals above may leave a receipt.
  EXPECT_EQ(count("command_receipts"), 0);

  CommandReceiptInput own = command("c2", "s2");
  own.run_id = "r2";
  DomainMutation<CommandReceiptRecord> accepted = runs.accept_command(own);
  EXPECT_EQ(accepted.record.run_id, "r2");
  EXPECT_EQ(accepted.event->run_id, "r2");
}

// The first resolution wins. Repeating it with the same status and response returns the stored
// receipt without an event, and any other status or response is refused.
TEST_F(RunServiceTest, ResolutionHappensOnce) {
  make_session("s1");
  runs.accept_command(command("c1"));
  DomainMutation<CommandReceiptRecord> resolved = runs.resolve_command("c1", "completed", {{"id", 5}}, 42);
  ASSERT_TRUE(resolved.event);
  EXPECT_EQ(resolved.event->kind, "command.resolved");
  EXPECT_EQ(resolved.event->command_id, "c1");
  EXPECT_EQ(resolved.event->source, EventSource::Vantel);  // the receipt's source
  EXPECT_EQ(json::dump_compact(resolved.event->payload),
            R"({"commandId":"c1","remoteCursor":42,"response":{"id":5},"status":"completed"})");
  EXPECT_EQ(resolved.record.status, "completed");
  EXPECT_EQ(resolved.record.response, (nlohmann::json{{"id", 5}}));
  EXPECT_EQ(resolved.record.remote_cursor, 42);

  // The cursor is not part of the comparison: 99 is ignored and the stored 42 stays.
  DomainMutation<CommandReceiptRecord> repeat = runs.resolve_command("c1", "completed", {{"id", 5}}, 99);
  EXPECT_EQ(repeat.event, std::nullopt);
  EXPECT_EQ(repeat.record.remote_cursor, 42);
  // As with requests, 5 and 5.0 count as different responses.
  EXPECT_EQ(error_message([&] { runs.resolve_command("c1", "completed", {{"id", 5.0}}, 42); }),
            "command receipt is already terminal: completed");
  EXPECT_EQ(error_message([&] { runs.resolve_command("c1", "failed", {{"id", 5}}, 42); }),
            "command receipt is already terminal: completed");
  EXPECT_EQ(error_message([&] { runs.resolve_command("nope", "failed", nullptr, std::nullopt); }),
            "command receipt not found");

  runs.accept_command(command("c2"));
  DomainMutation<CommandReceiptRecord> rejected = runs.resolve_command("c2", "rejected", nullptr, std::nullopt);
  EXPECT_TRUE(rejected.event->payload["remoteCursor"].is_null());
  // A null response is stored as a JSON null, which differs from the empty optional of a receipt
  // that is not resolved yet.
  EXPECT_EQ(rejected.record.response, nlohmann::json());

  // The path lies under folders that this test does not make. Getting the status message from such
  // a service shows that the status is checked before the database is needed.
  RunService unopenable(storage::Database(tmp / "missing" / "dir" / "db.sqlite3"));
  EXPECT_EQ(error_message([&] { unopenable.resolve_command("c1", "cancelled", nullptr, std::nullopt); }),
            "invalid terminal command status: cancelled");
}

}  // namespace
}  // namespace orvex::session

// The agent side's persistence handle: forwards with a runtime, no-ops without one, and the
// fallback that still shows an agent's event on the page (sequence 0) when it cannot be stored.
#include "session/persistence.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fixture.h"
#include "support/errors.h"
#include "support/page_events.h"
#include "support/recording_diagnostics.h"

namespace orvex::session {
namespace {

using storage::AppEvent;
using storage::EventBroadcast;
using storage::EventSource;
using test::error_message;

using test::RecordingPage;

/// The one "runtime:event" `page` was given, parsed in document order.
nlohmann::ordered_json only(const RecordingPage& page) {
  const auto events = page.events();
  // A non-fatal check, since ASSERT_EQ cannot be used in a function that returns a value. With no
  // event at all, `at(0)` below throws and fails the test instead of reading past the end.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(events.at(0).first, "runtime:event");
  return json::parse_document(events.at(0).second);
}

// Sets a handle with a runtime beside one without, over the same fixture, so a test can compare
// what reaches the database, the broadcast, the diagnostics sink and the page.
class PersistenceTest : public test_support::StoreTest {
 protected:
  std::pair<EventBroadcast::Sender, EventBroadcast::Receiver> channel = EventBroadcast::create(16);
  std::shared_ptr<test::RecordingDiagnostics> sink = std::make_shared<test::RecordingDiagnostics>();
  // Built from `channel` and `sink`, so it must stay declared after them: members are initialised
  // in declaration order.
  SessionPersistence attached{PersistenceRuntime{storage.database, channel.first, sink->service()}};
  SessionPersistence detached;
  RecordingPage page;

  // Drains the channel, so each call returns only the events sent since the call before.
  std::vector<AppEvent> broadcast() {
    std::vector<AppEvent> out;
    while (auto received = channel.second.try_recv()) out.push_back(*received);
    return out;
  }
};

TEST_F(PersistenceTest, WithoutARuntimeNothingIsStoredAndAgentEventsStillShow) {
  EXPECT_FALSE(detached.attached());
  EXPECT_EQ(detached.create_or_update_session(session_input("s1")), std::nullopt);
  EXPECT_EQ(detached.get_session("s1"), std::nullopt);
  EXPECT_EQ(detached.set_title("s1", "T", TitleOrigin::Manual), std::nullopt);
  EXPECT_EQ(detached.transition_session("s1", SessionStatus::Ready, EventSource::Codex, nullptr), std::nullopt);
  storage::EventAppend append;
  append.kind = "message.created";
  // The empty result is how a caller learns that nothing was stored.
  EXPECT_EQ(detached.append_and_broadcast(append), std::nullopt);
  detached.broadcast_committed(AppEvent{});
  detached.diagnose_unhealthy("s1", {{"reason", "idle"}});
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_EQ(count("events"), 0);
  EXPECT_TRUE(broadcast().empty());

  // With no journal to write to, the event goes straight to the page, with sequence 0 and a fresh
  // event id.
  detached.notify_codex_event(page, "s1", "turn/completed", {{"turnId", "t"}});
  nlohmann::ordered_json shown = only(page);
  EXPECT_EQ(shown.begin().key(), "origin");
  EXPECT_EQ(shown["origin"], "provider");
  const nlohmann::ordered_json& event = shown["payload"];
  EXPECT_EQ(event["sequence"], 0);
  EXPECT_EQ(event["schemaVersion"], "orvex.desktop-app-event.v1");
  EXPECT_TRUE(event["eventId"].get<std::string>().starts_with("evt_"));
  // The prefix "evt_" has 4 characters and the id after it 36, so 40 in all.
  EXPECT_EQ(event["eventId"].get<std::string>().size(), 4u + 36u);
  EXPECT_EQ(event["sessionId"], "s1");
  // The event never got a place in the session's journal, so the key is absent, not 0 or null.
  EXPECT_FALSE(event.contains("sessionSequence"));
  EXPECT_EQ(event["source"], "codex");
  EXPECT_EQ(event["payload"], (nlohmann::ordered_json{{"turnId", "t"}}));

  page.clear();
  // The page is cleared before each call because `only` expects exactly one event.
  detached.append_boundary_event(page, "s1", EventSource::System, "turn/completed", nullptr);
  EXPECT_EQ(only(page)["origin"], "desktop");  // only codex events take their origin from the kind
  page.clear();
  detached.append_boundary_event(page, "s1", EventSource::Codex, "turn/completed", nullptr);
  EXPECT_EQ(only(page)["origin"], "provider");
  page.clear();
  detached.append_boundary_event(page, "s1", EventSource::Codex, "approval.requested", nullptr);
  EXPECT_EQ(only(page)["origin"], "desktop");
}

// A stored event reaches the page by way of the broadcast alone. If the handle also emitted it
// directly, the page would be given it twice.
TEST_F(PersistenceTest, StoredAgentEventsGoToTheBroadcastOnly) {
  attached.notify_codex_event(page, "s1", "turn/completed", {{"n", 1}});
  EXPECT_EQ(page.count(), 0u);
  std::vector<AppEvent> sent = broadcast();
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sequence, 1);
  EXPECT_EQ(sent[0].kind, "turn/completed");
  EXPECT_EQ(sent[0].source, EventSource::Codex);
  EXPECT_EQ(count("events"), 1);
  EXPECT_EQ(attached.get_session("s1")->status, "created");  // the journal made the session

  attached.append_boundary_event(page, "s1", EventSource::System, "approval.resolved", nullptr);
  // The earlier `broadcast()` emptied the channel, so this one event is the second append.
  EXPECT_EQ(broadcast().size(), 1u);
  EXPECT_EQ(page.count(), 0u);
}

// The two append methods part ways when the journal fails. `notify_codex_event` swallows the error
// and shows the event on the page, while `append_boundary_event` throws and shows nothing; its
// page fallback serves only a handle without a runtime.
TEST_F(PersistenceTest, FailedJournalWriteShowsOneEventWithSequenceZero) {
  break_journal();
  attached.notify_codex_event(page, "s1", "message.created", {{"text", "hi"}});
  nlohmann::ordered_json shown = only(page);
  // The fallback applies the usual origin rule: message.created is a Desktop kind even from Codex.
  EXPECT_EQ(shown["origin"], "desktop");
  EXPECT_EQ(shown["payload"]["sequence"], 0);
  EXPECT_EQ(shown["payload"]["kind"], "message.created");
  // An event that was not stored must not be broadcast, since it has no journal sequence.
  EXPECT_TRUE(broadcast().empty());

  page.clear();
  page.refuse_all();  // a failing emit is ignored too
  attached.notify_codex_event(page, "s1", "item/started", nullptr);
  // The page counts refused emits too, so 1 means that the emit was tried once and its failure did
  // not reach the caller.
  EXPECT_EQ(page.count(), 1u);

  page.clear();
  page.refuse_all(false);
  EXPECT_EQ(error_message([&] { attached.append_boundary_event(page, "s1", EventSource::Codex, "approval.x", nullptr); }),
            "insert journal event");
  EXPECT_EQ(page.count(), 0u);
  EXPECT_TRUE(broadcast().empty());
}

// The reason picks the code: "stream stalled" gives provider_stalled, while "Stalled" with a
// capital gives provider_disconnected. A reason that is missing or not a string reads as
// "unhealthy", and a message that is missing or not a string becomes the default text.
TEST_F(PersistenceTest, UnhealthySessionBecomesADiagnostic) {
  struct Case {
    nlohmann::json payload;
    const char* code;
    const char* message;
    const char* reason;
  } cases[] = {
      {{{"reason", "idle timeout"}}, "provider_stalled", "the provider session became unhealthy", "idle timeout"},
      {{{"reason", "stream stalled"}, {"message", "no output"}}, "provider_stalled", "no output", "stream stalled"},
      {{{"reason", "Stalled"}}, "provider_disconnected", "the provider session became unhealthy", "Stalled"},
      {nlohmann::json::object(), "provider_disconnected", "the provider session became unhealthy", "unhealthy"},
      {{{"reason", 5}, {"message", 6}}, "provider_disconnected", "the provider session became unhealthy", "unhealthy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // Drops the diagnostic of the case before, so the count of 1 below belongs to this case.
    sink->clear();
    attached.notify_codex_event(page, "s1", "session/unhealthy", c.payload);
    std::vector<diagnostics::DiagnosticEvent> got = sink->events();
    ASSERT_EQ(got.size(), 1u);
    const diagnostics::DiagnosticEvent& d = got[0];
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.message, c.message);
    // Details hold the reason alone, even when the payload also has a message.
    EXPECT_EQ(d.details, (nlohmann::json{{"reason", c.reason}}));
    EXPECT_EQ(d.severity, diagnostics::Severity::error);
    EXPECT_EQ(d.component, "provider");
    EXPECT_EQ(d.event, "provider.session.unhealthy");
    EXPECT_TRUE(d.retryable);
    EXPECT_EQ(d.correlation.session_id, "s1");
  }
  // The event itself is journaled like any other, with origin desktop.
  EXPECT_EQ(broadcast().back().kind, "session/unhealthy");
  sink->clear();
  // The kind must match in full: a longer one is no diagnostic.
  attached.notify_codex_event(page, "s1", "session/unhealthy/extra", nullptr);
  EXPECT_TRUE(sink->events().empty());
}

// A refused transition gives an empty result where other calls throw. The caller therefore cannot
// tell a forbidden move from a missing session or a detached handle by the result alone.
TEST_F(PersistenceTest, TransitionSessionSwallowsRefusals) {
  ASSERT_TRUE(attached.create_or_update_session(session_input("s1", SessionStatus::Ready)));
  const std::int64_t events = count("events");
  EXPECT_EQ(attached.transition_session("s1", SessionStatus::Interrupted, EventSource::Codex, nullptr), std::nullopt);
  EXPECT_EQ(attached.transition_session("missing", SessionStatus::Ready, EventSource::Codex, nullptr), std::nullopt);
  // Neither refusal may leave an event in the journal.
  EXPECT_EQ(count("events"), events);
  std::optional<DomainMutation<SessionRecord>> moved =
      attached.transition_session("s1", SessionStatus::Running, EventSource::Codex, nullptr);
  // Both levels are checked: the mutation can be absent, and a mutation can come without an event.
  ASSERT_TRUE(moved && moved->event);
  EXPECT_TRUE(broadcast().empty());  // the services never broadcast
  // Broadcasting is the caller's own step, to be taken after the mutation has returned with its
  // event.
  attached.broadcast_committed(*moved->event);
  EXPECT_EQ(broadcast().size(), 1u);

  // Only the transition swallows errors; a blank title still throws.
  EXPECT_EQ(error_message([&] { attached.set_title("s1", " ", TitleOrigin::Manual); }), "session title must not be empty");
}

TEST_F(PersistenceTest, InterruptActiveRunHandsTheSessionBack) {
  attached.create_or_update_session(session_input("s1"));
  // A session with no active run has nothing to interrupt, which is an empty result and not an
  // error.
  EXPECT_EQ(attached.interrupt_active_run("s1", EventSource::Codex, std::nullopt), std::nullopt);
  RunCreate run;
  run.id = "r1";
  run.session_id = "s1";
  run.mode = "turn";
  attached.start_run(run);
  // The call takes no run id: the run is found through the session.
  std::optional<DomainMutation<RunRecord>> interrupted =
      attached.interrupt_active_run("s1", EventSource::Codex, std::nullopt);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->record.status, "interrupted");
  EXPECT_EQ(attached.get_session("s1")->status, "interrupted");
  // Three events: the session's creation, the run's start and the run's end. The session's own
  // change to interrupted adds no fourth.
  EXPECT_EQ(attached.session_events_after("s1", 0, 100)->size(), 3u);
  EXPECT_EQ(attached.events_of_kinds_after(0, {"run.status_changed"}, 10)->size(), 1u);
}

}  // namespace
}  // namespace orvex::session

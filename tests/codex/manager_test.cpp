// The agent session manager: threads.json (layout, atomic rewrite, record-by-record loading), status
// changes with their session transition, listing, look-ups, closing (with a real agent child),
// the thread ownership check and the turn-end mappings.
#include "codex/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/ids.h"
#include "core/json.h"
#include "approvals/broker.h"
#include "pump_fixture.h"
#include "session/run_service.h"
#include "storage/journal.h"
#include "support/page_events.h"
#include "session/session_service.h"
#include "storage/storage.h"
#include "support/outside_files.h"
#include "support/roots.h"

namespace orvex::codex {
namespace {

using session::RunStatus;
using session::SessionStatus;
using test::error_message;

using test::RecordingLeases;

// Filled by position: session id, thread id, workspace, model, provider name, provider title, base
// URL, status. Reordering the string members of the struct would still compile and put values
// under the wrong keys. The members after status keep their defaults, which the layout test spells
// out.
CodexSessionRecord record(std::string id, std::string status = "ready") {
  return CodexSessionRecord{std::move(id), "thr-1", "/w", "devure-xs-2.1", "local-devure",
                            "Devure",      "http://127.0.0.1:7333/v1", std::move(status)};
}

class ManagerTest : public ::testing::Test {
 protected:
  // The order of these members matters: storage opens inside roots, and core takes the database of
  // storage and the sender of events. Destruction runs the other way, so the folder outlives the
  // database in it.
  orvex::test::TempRoots roots;
  std::filesystem::path agent_root = roots.root() / "agent root";
  storage::Storage storage = storage::Storage::open(roots.root() / "data");
  std::pair<storage::CommittedEvents, storage::EventBroadcast::Receiver> events =
      storage::EventBroadcast::create(64);
  session::SessionPersistence core{session::PersistenceRuntime{storage.database, events.first, nullptr}};
  // Shared with the manager, so that a test can read the revoked ids after a close.
  std::shared_ptr<RecordingLeases> leases = std::make_shared<RecordingLeases>();

  // Runs before a test body can create a manager, so the manager finds the root under roots and
  // not the one of the person running the tests.
  ManagerTest() { roots.env().set("ORVEX_CODEX_HOME", agent_root.string()); }

  // Each call builds a new manager that loads threads.json again, so a second call stands for a
  // restart. Without an argument it has no session persistence and works on the records file
  // alone; given core, status changes also reach the session table and the broadcast.
  std::unique_ptr<CodexManager> manager(session::SessionPersistence with = {}) {
    return std::make_unique<CodexManager>(with, leases);
  }

  std::string threads_json() { return read_file(agent_root / "threads.json"); }

  // Creates the session row in the database. The record in threads.json is separate, and a test
  // that needs both has to add both.
  void make_session(const std::string& id, SessionStatus status) {
    session::SessionCreate input;
    input.id = id;
    input.title = "Conversation";
    input.status = status;
    input.source = storage::EventSource::Codex;
    session::SessionService(storage.database).create_or_update(input);
  }

  // Empties the receiver, so a later call returns just what was sent since the previous one.
  // Checks that nothing was sent depend on this.
  std::vector<storage::AppEvent> broadcast() {
    std::vector<storage::AppEvent> out;
    while (auto received = events.second.try_recv()) out.push_back(*received);
    return out;
  }
};

TEST_F(ManagerTest, RecordsFileLayoutAndRoundTrip) {
  auto m = manager();
  EXPECT_EQ(m->records_path(), agent_root / "threads.json");
  m->persist_records();  // creates the missing agent root
  EXPECT_EQ(threads_json(), "{}");

  // Changing the map touches memory only; the file follows with persist_records.
  m->records()->map["s1"] = record("s1");
  CodexSessionRecord titled = record("s2", "running");
  titled.title = "Fix the build";
  titled.title_origin = "manual";
  m->records()->map["s2"] = titled;
  m->persist_records();
  // Pins the stored format: key names, key order, indentation, null for unset texts, and the two
  // policy defaults. Files already on disk have this form, so a change here has to be matched by
  // the loader.
  EXPECT_EQ(threads_json(), R"({
  "s1": {
    "sessionId": "s1",
    "threadId": "thr-1",
    "workspace": "/w",
    "model": "devure-xs-2.1",
    "providerName": "local-devure",
    "providerTitle": "Devure",
    "baseUrl": "http://127.0.0.1:7333/v1",
    "status": "ready",
    "title": null,
    "titleOrigin": null,
    "presentationEmotion": null,
    "presentationSummary": null,
    "approvalPolicy": "untrusted",
    "sandbox": "workspace-write"
  },
  "s2": {
    "sessionId": "s2",
    "threadId": "thr-1",
    "workspace": "/w",
    "model": "devure-xs-2.1",
    "providerName": "local-devure",
    "providerTitle": "Devure",
    "baseUrl": "http://127.0.0.1:7333/v1",
    "status": "running",
    "title": "Fix the build",
    "titleOrigin": "manual",
    "presentationEmotion": null,
    "presentationSummary": null,
    "approvalPolicy": "untrusted",
    "sandbox": "workspace-write"
  }
})");
  auto reloaded = manager();
  // The new manager has nothing but the file to go by, so equality shows that every member
  // survives the round trip, the unset ones included.
  EXPECT_EQ(reloaded->list(), (std::vector<CodexSessionRecord>{record("s1"), titled}));
}

TEST_F(ManagerTest, RewritesReplaceTheFileWholeInsteadOfWritingIntoIt) {
  auto m = manager();
  m->records()->map["s1"] = record("s1");
  m->persist_records();
  const std::string before = threads_json();

  // A reader that opened the old file keeps reading the old contents in full.
  const int reader = ::open((agent_root / "threads.json").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // "closed" is one character longer than "ready". Writing into the open file would show through
  // the reader's descriptor, while replacing it leaves that descriptor on the old file.
  m->set_status("s1", SessionStatus::Closed);
  // The 16 spare bytes let longer contents show up; a buffer of the old length would cut them off
  // and could hide a change.
  std::string seen(before.size() + 16, '\0');
  const ssize_t n = ::pread(reader, seen.data(), seen.size(), 0);
  ::close(reader);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, before);

  EXPECT_NE(threads_json().find(R"("status": "closed")"), std::string::npos);
  std::vector<std::string> names;
  // The folder must hold exactly the one file, which also rules out a temporary file left over
  // from the replacement.
  for (const auto& entry : std::filesystem::directory_iterator(agent_root)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"threads.json"});
}

/// The copies of the records file kept beside it.
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& agent_root) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(agent_root)) {
    // The dot after the name keeps threads.json itself out of the result.
    if (entry.path().filename().string().starts_with("threads.json.")) out.push_back(entry.path());
  }
  return out;
}

// A record that breaks the record rules is left out, and the file as it was is kept beside it
// before the next save writes the records that remain: nothing is lost unseen.
TEST_F(ManagerTest, ADamagedRecordsFileIsKeptAsideBeforeItIsOverwritten) {
  // Has the required keys alone; title and the other later keys are absent, and the record must
  // still load.
  const std::string valid =
      R"({"sessionId":"s0","threadId":"t","workspace":"/w","model":"m","providerName":"p","providerTitle":"P",)"
      R"("baseUrl":"u","status":"ready"})";
  // In the repeated-key case an ordinary parse would keep the last value and load s1 as "closed",
  // so the loader has to notice the repetition itself. The three JSON cases share the valid s0,
  // which must survive its bad neighbour.
  const std::pair<std::string, const char*> files[] = {
      {"not JSON", "not JSON"},
      {R"({"s0": )" + valid + R"(, "s1": {"sessionId": "s1"}})", "a record without its required keys"},
      {R"({"s0": )" + valid + R"(, "s1": {"sessionId":"s1","threadId":"t","workspace":"/w","model":"m",)"
       R"("providerName":"p","providerTitle":"P","baseUrl":"u","status":"ready","status":"closed"}})",
       "a repeated key"},
      {R"({"s0": )" + valid + R"(, "s1": {"sessionId":"s1","threadId":"t","workspace":"/w","model":"m",)"
       R"("providerName":"p","providerTitle":"P","baseUrl":"u","status":"ready","title":5}})",
       "a title that is no text"},
  };
  for (const auto& [text, what] : files) {
    SCOPED_TRACE(what);
    // Starts from an empty root, so the count of kept copies belongs to this case alone.
    std::filesystem::remove_all(agent_root);
    std::filesystem::create_directories(agent_root);
    write_file_atomic(agent_root / "threads.json", text);
    // Tells the three JSON texts, which hold the valid s0, from the text that is no JSON and
    // yields no record.
    const bool one_valid = text.starts_with("{");
    ::testing::internal::CaptureStderr();
    {
      auto m = manager();
      ASSERT_EQ(m->list().size(), one_valid ? 1u : 0u);
      if (one_valid) {
        EXPECT_EQ(m->list().at(0).session_id, "s0");
      }
      // Triggers the save that overwrites the damaged file. When nothing could be loaded, s0 is
      // unknown: the call still saves but adds no record, which leaves an empty object in the
      // file.
      m->set_status("s0", SessionStatus::Running);
    }
    // The save kept the valid record; the damaged file lies beside it, once.
    const std::vector<std::filesystem::path> aside = kept_aside(agent_root);
    ASSERT_EQ(aside.size(), 1u);
    // The copy has to match byte for byte, the damage included, so that its contents can still be
    // recovered by hand.
    EXPECT_EQ(read_file(aside[0]), text);
    // Created while stderr is still captured, so the single line counted below covers both starts:
    // the second one reads a sound file and must stay silent.
    auto restarted = manager();
    // Told once, at the start that found the damage.
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    // The message names the copy, so the user can find it.
    EXPECT_NE(told.find(aside[0].string()), std::string::npos) << told;
    if (one_valid) {
      ASSERT_EQ(restarted->list().size(), 1u);
      EXPECT_EQ(restarted->list().at(0).status, "running");
    } else {
      EXPECT_EQ(threads_json(), "{}");
    }
  }
  // The agent root can be named by the environment: whatever stands where the records file is
  // read gives no records at once.
  for (orvex::test::Planted kind : orvex::test::planted_kinds()) {
    // The size passed is 16,777,217 bytes, one more than 16 MiB.
    orvex::test::plant(agent_root / "threads.json", kind, (16 << 20) + 1);
    // Loading happens in the constructor, so building the manager inside the child keeps a
    // blocking read away from the test process.
    const std::string report = orvex::test::run_in_child([&] { return manager()->list().empty() ? "" : "records"; });
    EXPECT_EQ(report, "") << orvex::test::planted_name(kind);
  }
}

TEST_F(ManagerTest, SetStatusWritesTheRecordAndMovesTheSession) {
  // The session row has to exist first: without it the record would still change, but there would
  // be no transition to broadcast.
  make_session("s1", SessionStatus::Ready);
  auto m = manager(core);
  m->records()->map["s1"] = record("s1");

  m->set_status("s1", SessionStatus::Running);
  EXPECT_EQ(m->list().at(0).status, "running");
  EXPECT_NE(threads_json().find(R"("status": "running")"), std::string::npos);
  const auto sent = broadcast();
  // One status change gives one event. Its detail names codex_manager, so a listener can tell
  // where the change came from.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "session.status_changed");
  EXPECT_EQ(sent[0].source, storage::EventSource::Codex);
  EXPECT_EQ(sent[0].payload.at("detail"), nlohmann::json({{"source", "codex_manager"}}));
  EXPECT_EQ(session::SessionService(storage.database).get("s1")->status, "running");

  // A change the session table refuses, or a conversation without a session row, still
  // updates the record and the file.
  m->records()->map["s2"] = record("s2");
  m->set_status("s2", SessionStatus::Failed);
  // s2 is at index 1 because the list is sorted by session id.
  EXPECT_EQ(m->list().at(1).status, "failed");
  EXPECT_TRUE(broadcast().empty());
}

TEST_F(ManagerTest, ListIsInByteOrderOfSessionIds) {
  std::filesystem::create_directories(agent_root);
  write_file_atomic(agent_root / "threads.json",
                    home::records_text({{"b", record("b")}, {"a", record("a")}, {"B", record("B")}}));
  std::vector<std::string> ids;
  for (const auto& r : manager()->list()) ids.push_back(r.session_id);
  // Byte order puts upper case first: "B" is 0x42, "a" 0x61 and "b" 0x62. An order that ignores
  // case would give a, B, b.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));
}

TEST_F(ManagerTest, LookUpsDiscardsAndTheTurnLock) {
  auto m = manager();
  EXPECT_EQ(error_message([&] { m->session("s1"); }), "Codex session s1");
  // Callers can recognise this failure by its kind and need not compare the message.
  EXPECT_TRUE(is_detached_failure(test::expect_error([&] { m->session("s1"); })));

  auto live = std::make_shared<Session>();
  live->thread_id = "thr-1";
  live->attachment_id = uuid_v4();
  m->attachments().replace("s1", live);
  EXPECT_EQ(m->session("s1"), live);
  // A live session without an active turn has no turn id; set_active_turn fills it for the next
  // look-up.
  EXPECT_EQ(home::session_info("s1", *live).turn_id, std::nullopt);
  live->set_active_turn("turn-7");
  // Ordered JSON keeps the keys in the order in which they were written, so the text can be
  // compared exactly.
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(home::session_info("s1", *live))),
            R"({"sessionId":"s1","threadId":"thr-1","turnId":"turn-7"})");

  m->discard_attachment("s1", uuid_v4());  // an older attachment's id: the live one stays
  EXPECT_EQ(m->session("s1"), live);
  // The id matches the live attachment, so this call removes it. Comparing ids stops a late
  // clean-up of an old attachment from removing its successor.
  m->discard_attachment("s1", live->attachment_id);
  EXPECT_EQ(error_message([&] { m->session("s1"); }), "Codex session s1");
  m->attachments().replace("s1", live);
  // Without an id there is nothing to compare, and whatever is attached goes.
  m->discard_attachment("s1", std::nullopt);
  EXPECT_EQ(m->attachments().find("s1"), nullptr);

  // Repeated look-ups must give the same lock, since a new one per call would exclude nobody.
  // Different conversations get different locks, so a turn in one does not hold up the other.
  EXPECT_EQ(m->turn_lock("s1"), m->turn_lock("s1"));
  EXPECT_NE(m->turn_lock("s1"), m->turn_lock("s2"));
}

TEST_F(ManagerTest, CloseStopsTheAgentRevokesTheLeaseAndClosesTheRecord) {
  make_session("s1", SessionStatus::Ready);
  auto m = manager(core);
  m->records()->map["s1"] = record("s1");
  test::FakeAgent agent(nlohmann::json::object());
  auto live = std::make_shared<Session>();
  live->server = agent.start();
  // Taken now, because after the close the server can no longer be asked for it.
  const pid_t pid = live->server->pid();
  m->attachments().replace("s1", live);
  // Drops the test's own reference. Kept, it would hold the session and its server alive beyond
  // the close, and the process check below would no longer test what close does.
  live = nullptr;

  m->close("s1");
  // Killed and reaped (by the process watcher, a moment after its status is given, should the
  // watcher have been replaced meanwhile).
  EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(m->attachments().find("s1"), nullptr);
  EXPECT_EQ(leases->revoked, std::vector<std::string>{"s1"});
  EXPECT_EQ(m->list().at(0).status, "closed");
  EXPECT_EQ(session::SessionService(storage.database).get("s1")->status, "closed");

  // A conversation that was never attached closes the same way.
  m->records()->map["s2"] = record("s2");
  // s2 has neither an attachment nor a session row, yet its lease is revoked and its record
  // closed.
  m->close("s2");
  EXPECT_EQ(leases->revoked, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(m->list().at(1).status, "closed");
}

TEST_F(ManagerTest, AStartAfterAQuitMidTurnInterruptsTheLeftoverRunAndItsApproval) {
  // What a quit while an approval waited leaves on the data root: the conversation and its run
  // "running", the record "running", the approval requested and never answered.
  make_session("s1", SessionStatus::Ready);
  session::RunCreate run;
  run.id = "r1";
  run.session_id = "s1";
  run.mode = "turn";
  run.source = storage::EventSource::Codex;
  // The run is started through the service, so the session row is tied to r1 as it would be in a
  // real turn; the settling has to undo that tie as well.
  session::RunService(storage.database).start(run);
  storage::EventAppend asked;
  asked.session_id = "s1";
  asked.source = storage::EventSource::Codex;
  asked.kind = "approval.requested";
  asked.payload = {{"approvalId", "approval-1"}, {"kind", "shell_command"}};
  // Goes straight into the journal, the only trace an earlier process leaves of its approval; the
  // broker built below knows nothing else of it.
  storage::EventJournal(storage.database, session::ensure_placeholder_session).append(asked);
  make_session("s2", SessionStatus::Ready);  // an idle conversation stays as it is
  std::filesystem::create_directories(agent_root);
  write_file_atomic(agent_root / "threads.json",
                    home::records_text({{"s1", record("s1", "running")}, {"s2", record("s2")}}));

  // The next start.
  auto broker = std::make_shared<approvals::ApprovalBroker>(core);
  auto m = std::make_unique<CodexManager>(core, leases, broker);
  test::RecordingPage page;
  // The restored approval is expired before the turns are settled. The page passed to both calls
  // receives what they send.
  broker->expire_restored(page);
  // Counts s1 alone: its record says "running" and nothing is attached. The record of s2 is
  // "ready".
  EXPECT_EQ(m->settle_orphaned_turns(page), 1u);

  EXPECT_EQ(m->list().at(0).status, "interrupted");
  EXPECT_EQ(m->list().at(1).status, "ready");
  EXPECT_NE(threads_json().find(R"("status": "interrupted")"), std::string::npos);
  const std::optional<session::RunRecord> left = session::RunService(storage.database).get("r1");
  EXPECT_EQ(left->status, "interrupted");
  // The run's outcome and the session/unhealthy event checked below give the same reason, so the
  // stored state and the journal tell one story.
  EXPECT_EQ(left->outcome, nlohmann::json({{"reason", "app_server_exited"}}));
  const std::optional<session::SessionRecord> conversation = session::SessionService(storage.database).get("s1");
  EXPECT_NE(conversation->status, "running");
  // Nothing may go on pointing at r1, or the conversation would still seem to have a run in
  // progress.
  EXPECT_EQ(conversation->active_run_id, std::nullopt);
  EXPECT_EQ(session::SessionService(storage.database).get("s2")->status, "ready");

  std::vector<std::string> kinds;
  nlohmann::json unhealthy;
  // Reads from the start of the journal, up to 100 events, so it includes the approval request
  // written before the start.
  const std::vector<storage::AppEvent> journaled = core.session_events_after("s1", 0, 100).value();
  for (const storage::AppEvent& event : journaled) {
    kinds.push_back(event.kind);
    // Stays null if there is no such event. value() on null throws, so a missing event fails the
    // test instead of passing unnoticed.
    if (event.kind == "session/unhealthy") unhealthy = event.payload;
  }
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "approval.expired"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "run.status_changed"), kinds.end());
  EXPECT_EQ(unhealthy.value("reason", ""), "app_server_exited");

  // Settled once: a second pass, or a conversation attached in this process, is left alone.
  EXPECT_EQ(m->settle_orphaned_turns(page), 0u);
  // A "running" record is not enough to be settled. With a session attached in this process the
  // turn may be alive, and settling it would interrupt live work, so the record has to stay
  // "running".
  m->records()->map["s2"].status = "running";
  m->attachments().replace("s2", std::make_shared<Session>());
  EXPECT_EQ(m->settle_orphaned_turns(page), 0u);
  EXPECT_EQ(m->list().at(1).status, "running");
}

TEST_F(ManagerTest, ThreadsAreReadableWhenOwnedOrNamedUnderAThreadKey) {
  auto m = manager(core);
  // Without an attachment the call fails as detached before ownership is considered, even for a
  // thread that will belong to the session a few lines later.
  EXPECT_TRUE(is_detached_failure(test::expect_error([&] { m->assert_thread_readable("s1", "thr-live"); })));

  auto live = std::make_shared<Session>();
  live->thread_id = "thr-live";
  m->attachments().replace("s1", live);
  // The first two payloads name threads where the search looks: threadId under params, and the
  // second element of receiverThreadIds under payload.item. The third has a threadId under note
  // and a thread name under threadName; neither makes a thread readable, so a mention elsewhere in
  // an event grants nothing.
  for (const char* payload : {R"({"params": {"threadId": "thr-sub"}})",
                              R"({"payload": {"item": {"receiverThreadIds": ["x", "thr-spawned"]}}})",
                              R"({"note": {"threadId": "thr-hidden"}, "threadName": "thr-named"})"}) {
    storage::EventAppend append;
    append.session_id = "s1";
    append.source = storage::EventSource::Codex;
    append.kind = "item/completed";
    append.payload = json::parse_value(payload);
    // Written through the same persistence the manager was given, because the check finds the
    // threads in the session's events.
    core.append_and_broadcast(append);
  }
  // The live thread is readable by itself, without an event that names it. A successful check
  // returns the attachment, so the caller can use it without a second look-up.
  EXPECT_EQ(m->assert_thread_readable("s1", "thr-live"), live);
  EXPECT_EQ(m->assert_thread_readable("s1", "thr-sub"), live);
  EXPECT_EQ(m->assert_thread_readable("s1", "thr-spawned"), live);
  EXPECT_EQ(error_message([&] { m->assert_thread_readable("s1", "thr-hidden"); }),
            "thread thr-hidden is not owned by session s1");
  EXPECT_EQ(error_message([&] { m->assert_thread_readable("s1", "thr-named"); }),
            "thread thr-named is not owned by session s1");
}

TEST(TurnEnds, RunAndSessionStatusesOfATurnEnd) {
  // Sets just the kind and the payload, which are enough to decide whether an event ends a turn.
  auto event = [](std::string kind, std::string payload) {
    storage::AppEvent e;
    e.kind = std::move(kind);
    e.payload = json::parse_value(payload);
    return e;
  };
  using Result = std::optional<std::pair<RunStatus, nlohmann::json>>;
  // The three ends name their turn in three ways: turn.id, turnId and turn_id. Each must be
  // understood, and the whole payload becomes the run's outcome.
  const auto completed = event("turn/completed", R"({"turn": {"id": "t1", "status": "completed"}})");
  EXPECT_EQ(terminal_run_for_turn(completed, "t1"), Result({RunStatus::Completed, completed.payload}));
  // The end of another turn must not finish this one.
  EXPECT_EQ(terminal_run_for_turn(completed, "t2"), std::nullopt);
  const auto interrupted = event("turn/interrupted", R"({"turnId": "t1"})");
  EXPECT_EQ(terminal_run_for_turn(interrupted, "t1"), Result({RunStatus::Interrupted, interrupted.payload}));
  const auto failed = event("turn/failed", R"({"turn_id": "t1"})");
  EXPECT_EQ(terminal_run_for_turn(failed, "t1"), Result({RunStatus::Failed, failed.payload}));
  // The id matches, but a start is no end.
  EXPECT_EQ(terminal_run_for_turn(event("turn/started", R"({"turn": {"id": "t1"}})"), "t1"), std::nullopt);
  // A turn.id that is present but no text settles the matter: the matching turnId beside it is not
  // used instead.
  EXPECT_EQ(terminal_run_for_turn(event("turn/completed", R"({"turn": {"id": 1}, "turnId": "t1"})"), "t1"),
            std::nullopt);

  // A completed run makes the conversation ready for its next turn. Sessions get no cancelled
  // status here, so a cancelled run leaves them interrupted, and a run that was just created
  // already counts as running.
  const std::pair<RunStatus, SessionStatus> runs[] = {
      {RunStatus::Created, SessionStatus::Running},        {RunStatus::Running, SessionStatus::Running},
      {RunStatus::Completed, SessionStatus::Ready},        {RunStatus::Interrupted, SessionStatus::Interrupted},
      {RunStatus::Failed, SessionStatus::Failed},          {RunStatus::Cancelled, SessionStatus::Interrupted},
  };
  for (const auto& [run, expected] : runs) EXPECT_EQ(session_status_for_run(run), expected);

  EXPECT_EQ(terminal_session_status("completed"), SessionStatus::Ready);
  EXPECT_EQ(terminal_session_status("cancelled"), SessionStatus::Interrupted);
  EXPECT_EQ(terminal_session_status("interrupted"), SessionStatus::Interrupted);
  EXPECT_EQ(terminal_session_status("failed"), SessionStatus::Failed);
  // Not an end, so there is no status to move to. The names are compared with regard to case, so
  // "Completed" is unknown too.
  EXPECT_EQ(terminal_session_status("running"), std::nullopt);
  EXPECT_EQ(terminal_session_status("Completed"), std::nullopt);
}

TEST(AgentRoot, RootAndProgramFollowTheEnvironment) {
  orvex::test::TempRoots roots;
  // Both variables are cleared first, so that settings of the person running the tests do not
  // replace the defaults checked here.
  roots.env().unset("ORVEX_CODEX_HOME");
  roots.env().unset("ORVEX_CODEX_BIN");
  EXPECT_EQ(home::codex_root(), roots.root() / "codex");
  EXPECT_EQ(CodexManager({}, nullptr).agent_program(), "codex");
  roots.env().set("ORVEX_CODEX_HOME", "/srv/agents");
  roots.env().set("ORVEX_CODEX_BIN", "");
  // The value is taken as it is; the folder name codex is added just for the default root.
  EXPECT_EQ(home::codex_root(), std::filesystem::path("/srv/agents"));
  EXPECT_EQ(CodexManager({}, nullptr).agent_program(), "");
}

}  // namespace
}  // namespace orvex::codex

// A broker journaling into a fresh database, the page command codex_approval_resolve over it,
// and helpers to read the approval events back and to wait for a request from another thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "approvals/broker.h"
#include "approvals/commands.h"
#include "support/command_harness.h"
#include "core/error.h"
#include "support/errors.h"
#include "support/page_events.h"
#include "storage/journal.h"
#include "storage/storage.h"
#include "support/roots.h"
#include "support/test_app.h"

namespace orvex::approvals::test_support {

// Members are built in declaration order and destroyed in reverse, and several initializers read
// earlier members: storage needs roots, journal needs storage and channel, broker needs journal,
// commands needs app. Keep that order when adding or moving one. GoogleTest builds a new fixture
// for each test, so no journal rows carry over.
class BrokerTest : public ::testing::Test {
 protected:
  test::TempRoots roots;
  storage::Storage storage = storage::Storage::open(roots.root() / "data");
  std::pair<Broadcast<storage::AppEvent>::Sender, Broadcast<storage::AppEvent>::Receiver> channel =
      Broadcast<storage::AppEvent>::create(4096);
  session::SessionPersistence journal{session::PersistenceRuntime{storage.database, channel.first, nullptr}};
  // make_broker reads journal, so this must stay below it.
  std::shared_ptr<ApprovalBroker> broker = make_broker();
  orvex::test::RecordingPage page;
  std::shared_ptr<test::TestApp> app = std::make_shared<test::TestApp>();
  test::CommandHarness commands{register_commands, app};

  // Puts the same broker the tests hold into the harness, so a decision sent through decide() acts
  // on the requests made on it.
  BrokerTest() { commands.shared().put(broker); }

  // Gives a further broker over the same journal. It is not put into the harness, so decide()
  // still reaches the fixture's own broker.
  std::shared_ptr<ApprovalBroker> make_broker(ApprovalBroker::Options options = {}) {
    return std::make_shared<ApprovalBroker>(journal, options);
  }

  void set_policy(const std::string& policy) {
    // Opening the stream truncates the file, so each call replaces the whole configuration. The
    // temporary closes at the end of the statement, which puts the text on disk before the caller
    // continues. The policy is inserted unescaped and must not contain a quote or backslash.
    std::ofstream(roots.config_path()) << "[desktop.permissions]\napproval_policy = \"" << policy << "\"\n";
  }

  /// The journal's approval events, oldest first.
  std::vector<storage::AppEvent> approval_events() const {
    return storage::EventJournal(storage.database)
        .events_of_kinds_after(0, {"approval.requested", "approval.granted", "approval.rejected", "approval.expired"},
                               100000);
  }
  std::vector<storage::AppEvent> events_of(const std::string& kind) const {
    std::vector<storage::AppEvent> found;
    // approval_events() returns a temporary that lives as long as the loop, so moving events out
    // of it costs no copy and changes nothing in the journal.
    for (storage::AppEvent& event : approval_events()) {
      if (event.kind == kind) found.push_back(std::move(event));
    }
    return found;
  }

  /// The id of the n-th "approval.requested" (0-based), waiting up to 10 s for it.
  std::string wait_for_request(std::size_t n = 0) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Reads the journal afresh on each pass, because the request may be written by another
      // thread. The index counts requests of all sessions together.
      std::vector<storage::AppEvent> requested = events_of("approval.requested");
      if (requested.size() > n) return requested[n].payload["approvalId"].get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Records a failure without stopping the test, so the caller carries on with an empty id.
    ADD_FAILURE() << "no approval was requested";
    return "";
  }

  /// Calls codex_approval_resolve as the page does.
  test::PageAnswer decide(const std::string& session_id, const std::string& approval_id, const std::string& decision) {
    nlohmann::json request = {{"sessionId", session_id}, {"approvalId", approval_id}, {"decision", decision}};
    return commands.call("codex_approval_resolve", nlohmann::json{{"request", request}}.dump());
  }

  /// Makes every later journal append fail.
  void break_journal() {
    // The trigger aborts inserts into the events table only. Rows already there can still be read,
    // so a test can check afterwards that nothing was added. It stays for the rest of the test.
    storage.database.with_conn([](storage::Connection& conn) {
      conn.execute_batch(
          "CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'journal unavailable'); END;");
    });
  }
};

}  // namespace orvex::approvals::test_support

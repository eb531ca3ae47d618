// A fresh migrated database per test, the two services over it and a connection for looking at
// the rows directly.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "session/run_service.h"
#include "session/session_service.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::session::test_support {

class StoreTest : public ::testing::Test {
 protected:
  orvex::test::TempDir tmp;
  storage::Storage storage = storage::Storage::open(tmp / "data");
  SessionService sessions{storage.database};
  RunService runs{storage.database};
  storage::Connection conn = storage::connect(storage.database.path());

  std::int64_t count(const std::string& table) {
    return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM " + table);
  }
  std::string session_status(const std::string& id) {
    return conn.query_value<std::string>("SELECT status FROM sessions WHERE id = ?1", id);
  }

  /// Makes every journal write fail from now on, as a broken journal would.
  void break_journal() {
    conn.execute_batch(
        "CREATE TRIGGER fail_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'journal unavailable'); END;");
  }

  SessionCreate session_input(std::string id, SessionStatus status = SessionStatus::Ready) {
    SessionCreate input;
    input.id = std::move(id);
    input.title = "Conversation";
    input.status = status;
    input.source = storage::EventSource::Codex;
    return input;
  }
  SessionRecord make_session(const std::string& id, SessionStatus status = SessionStatus::Ready) {
    return sessions.create_or_update(session_input(id, status)).record;
  }
  RunRecord start_run(const std::string& id, const std::string& session_id) {
    RunCreate input;
    input.id = id;
    input.session_id = session_id;
    input.mode = "turn";
    return runs.start(input).record;
  }
};

}  // namespace orvex::session::test_support

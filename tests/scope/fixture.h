// A fresh migrated database, conversations whose session rows record a workspace (or not), and
// real folders to attach.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "support/errors.h"
#include "scope/operations.h"
#include "session/session_service.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::scope::test_support {

class ScopeTest : public ::testing::Test {
 protected:
  orvex::test::TempDir tmp;
  storage::Storage storage = storage::Storage::open(tmp / "data");
  const storage::Database& db = storage.database;

  /// A new folder under the temporary folder, returned in canonical form.
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(tmp / "folders" / name);
    return std::filesystem::canonical(tmp / "folders" / name).string();
  }

  /// A conversation whose session row holds these metadata and target texts (stored as given).
  void conversation(const std::string& id, const std::string& metadata_json = "{}",
                    const std::string& target_json = R"({"kind":"local","model":"m"})") {
    session::SessionCreate input;
    input.id = id;
    input.title = "Conversation";
    session::SessionService(db).create_or_update(input);
    db.with_conn([&](storage::Connection& conn) {
      conn.execute("UPDATE sessions SET metadata_json=?1, target_json=?2 WHERE id=?3", metadata_json, target_json, id);
    });
  }

  /// A conversation whose session records `workspace` in its metadata.
  void conversation_in(const std::string& id, const std::string& workspace) {
    conversation(id, nlohmann::json{{"workspace", workspace}}.dump());
  }

  std::string grant_status(const std::string& request_id) {
    return db.with_conn([&](storage::Connection& conn) {
      return conn.query_value<std::string>("SELECT status FROM workspace_grant_requests WHERE id=?1", request_id);
    });
  }

  std::int64_t count(const std::string& table) {
    return db.with_conn([&](storage::Connection& conn) {
      return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM " + table);
    });
  }
};

}  // namespace orvex::scope::test_support

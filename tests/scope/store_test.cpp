// The scope rows on one connection: creating a scope from what the session row records, reading
// it back, and the records' page form.
#include "scope/store.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fixture.h"

namespace orvex::scope {
namespace {

using test::error_message;

// Checks how a scope row comes into being and how it reads back, with the database rows as the
// only state between the steps. Each test makes a session row first, then works on one connection
// inside `with_conn`. One path derives the workspace from the session's metadata and target, the
// other is given it directly, and both are read back through `load`. The page form is compared as
// whole JSON text, so key order and explicit nulls count as well as values.
class ScopeStore : public test_support::ScopeTest {};

// The metadata's workspace wins over the target's: with `a` in the metadata and `w` in the target,
// the scope gets `a`. Metadata that is unreadable or holds a non-string workspace falls through to
// the target. A string that names a missing folder or a relative path is an error instead, even
// when the target has a good folder.
TEST_F(ScopeStore, CreatingTheScopeFromTheSessionRow) {
  const std::string w = folder("w");
  const std::string a = folder("a");
  const std::string gone = (tmp / "gone").string();
  const std::string target_w = nlohmann::json{{"kind", "local"}, {"workspace", w}}.dump();
  struct Case {
    std::string metadata, target;
    std::optional<std::string> workspace;  // none: nothing to create it from
    std::string error;
  } cases[] = {
      {"{}", target_w, w, ""},
      {nlohmann::json{{"workspace", a}}.dump(), nlohmann::json{{"workspace", w}}.dump(), a, ""},
      {R"({"workspace":7})", target_w, w, ""},
      {"not json", target_w, w, ""},
      {R"({"workspace":null})", R"({"kind":"local"})", std::nullopt, ""},
      {"{}", "[1]", std::nullopt, ""},
      {nlohmann::json{{"workspace", gone}}.dump(), target_w, std::nullopt, "workspace folder does not exist: " + gone},
      {R"({"workspace":"relative/w"})", "{}", std::nullopt, "workspace paths must be absolute"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own session, c0, c1 and so on, so no scope from an earlier case can be
    // found by a later one.
    const std::string id = "c" + std::to_string(n++);
    SCOPED_TRACE(id + " " + c.metadata + " " + c.target);
    conversation(id, c.metadata, c.target);
    db.with_conn([&](storage::Connection& conn) {
      if (!c.error.empty()) {
        EXPECT_EQ(error_message([&] { initialize_from_session(conn, id); }), c.error);
        // A refused workspace must leave no row behind.
        EXPECT_FALSE(load(conn, id));
        // Leaves only the lambda; the loop goes on with the next case.
        return;
      }
      EXPECT_EQ(initialize_from_session(conn, id), c.workspace.has_value());
      std::optional<ConversationWorkspaceScope> scope = load(conn, id);
      ASSERT_EQ(scope.has_value(), c.workspace.has_value());
      if (!scope) return;
      EXPECT_EQ(scope->workspace, *c.workspace);
      EXPECT_EQ(scope->revision, 1);
      // A scope made from the session row starts out bound at its own revision, unlike one from
      // `initialize`, which starts at 0 and pending.
      EXPECT_EQ(scope->bound_revision, 1);
      EXPECT_EQ(scope->binding_status, "active");
    });
  }
  // An unknown session gives false, not an error.
  db.with_conn([&](storage::Connection& conn) { EXPECT_FALSE(initialize_from_session(conn, "no-such-session")); });
}

TEST_F(ScopeStore, AScopeReadsBackInItsPageForm) {
  const std::string w = folder("w");
  conversation("s");
  db.with_conn([&](storage::Connection& conn) {
    initialize(conn, "s", w);
    initialize(conn, "s", folder("other"));  // an existing scope keeps its workspace
    std::optional<ConversationWorkspaceScope> scope = load(conn, "s");
    ASSERT_TRUE(scope);
    EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(*scope)),
              R"({"sessionId":"s","workspace":")" + w +
                  R"(","attachments":[],"revision":1,"boundRevision":0,"bindingStatus":"pending","bindingError":null})");

    // Rows written in one second come by path; an unknown source reads as the picker's.
    for (const char* row : {"('s','/z','read_write','agent_request','2024-01-01 10:00:00')",
                            "('s','/b','read_only','migrated_default','2024-01-01 10:00:00')",
                            "('s','/a','read_write','user_picker','2024-01-01 10:00:01')"}) {
      conn.execute_batch(std::string("INSERT INTO workspace_attachments(session_id,path,access,source,created_at) VALUES ") +
                         row);
    }
    scope = load(conn, "s");
    ASSERT_TRUE(scope);
    ASSERT_EQ(scope->attachments.size(), 3u);
    EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(scope->attachments[0])),
              R"({"path":"/b","access":"read_only","source":"migrated_default","createdAt":"2024-01-01 10:00:00"})");
    EXPECT_EQ(scope->attachments[1].path, "/z");
    // Only read_write attachments count, in attachment order: /b is dropped, and the workspace
    // itself is not listed.
    EXPECT_EQ(writable_roots(*scope), (std::vector<std::string>{"/z", "/a"}));

    conn.execute_batch("UPDATE workspace_attachments SET access='read_only'");
    EXPECT_TRUE(writable_roots(*load(conn, "s")).empty());
  });
}

TEST_F(ScopeStore, GrantRequestsReadBackInTheirPageForm) {
  conversation("s");
  db.with_conn([&](storage::Connection& conn) {
    conn.execute_batch(
        "INSERT INTO workspace_grant_requests(id,session_id,path,access,reason,status,created_at) VALUES "
        "('r1','s','/w/data','read_write','needs the data','pending','2024-01-01 10:00:00')");
    std::optional<WorkspaceGrantRequest> request = grant(conn, "r1");
    ASSERT_TRUE(request);
    EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(*request)),
              R"({"id":"r1","sessionId":"s","path":"/w/data","access":"read_write","reason":"needs the data",)"
              R"("status":"pending","createdAt":"2024-01-01 10:00:00","resolvedAt":null})");
    // An unknown id gives an empty result.
    EXPECT_FALSE(grant(conn, "r2"));
  });
}

}  // namespace
}  // namespace orvex::scope

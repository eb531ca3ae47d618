// The scope operations: reading and creating scopes, binding, attaching and removing folders,
// the recent folders, and the life of the agent's access requests.
#include "scope/operations.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace orvex::scope {
namespace {

using test::error_message;
using Access = WorkspaceAccessMode;
using Source = AttachmentSource;

class ScopeOperations : public test_support::ScopeTest {
 protected:
  // Rows written in quick succession may carry the same time, so tests of ordering set their own.
  // Table and condition are pasted into the SQL as they are, and the caller quotes the values in
  // them; only the time is bound.
  void set_created_at(const std::string& table, const std::string& where, const std::string& when) {
    db.with_conn([&](storage::Connection& conn) {
      conn.execute("UPDATE " + table + " SET created_at=?1 WHERE " + where, when);
    });
  }
};

TEST_F(ScopeOperations, GetCreatesTheScopeFromTheSessionOnce) {
  const std::string w = folder("w");
  conversation_in("s", w);
  // The first read finds no scope row and makes one from the workspace in the session's metadata.
  // It starts bound, at revision 1 and bound revision 1, and is therefore "active".
  std::optional<ConversationWorkspaceScope> scope = get(db, "s");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->workspace, w);
  EXPECT_EQ(scope->revision, 1);
  EXPECT_EQ(scope->bound_revision, 1);
  EXPECT_EQ(scope->binding_status, "active");
  EXPECT_TRUE(scope->attachments.empty());
  // The second read returns the stored scope unchanged and adds no row.
  EXPECT_EQ(get(db, "s"), scope);
  EXPECT_EQ(count("conversation_workspace_scopes"), 1);

  EXPECT_EQ(get(db, "unknown"), std::nullopt);
  // A session without a workspace in its metadata is treated like an unknown one: no scope and no
  // error.
  conversation("nothing-recorded");
  EXPECT_EQ(get(db, "nothing-recorded"), std::nullopt);

  // A recorded workspace that has since been deleted is an error, not an empty result, and no
  // scope row is left behind; the count stays at the one made for "s".
  const std::string gone = folder("gone");
  conversation_in("stale", gone);
  std::filesystem::remove(gone);
  EXPECT_EQ(error_message([&] { get(db, "stale"); }), "workspace folder does not exist: " + gone);
  EXPECT_EQ(count("conversation_workspace_scopes"), 1);
}

TEST_F(ScopeOperations, ProvisionAndBindingFollowTheRevisions) {
  const std::string w = folder("w");
  conversation("s");
  // Unlike a scope made by get(), a provisioned one starts unbound: revision 1 against bound
  // revision 0 reads as "pending".
  ConversationWorkspaceScope scope = provision(db, "s", w);
  // A scope that already exists wins. The second folder is ignored and the workspace stays w.
  EXPECT_EQ(provision(db, "s", folder("elsewhere")).workspace, w);
  EXPECT_EQ(scope.revision, 1);
  EXPECT_EQ(scope.bound_revision, 0);
  EXPECT_EQ(scope.binding_status, "pending");
  EXPECT_NE(error_message([&] { provision(db, "no-session", w); }), test::kNoError);  // the foreign key

  attach(db, "s", folder("one"), Access::read_write, Source::user_picker);
  attach(db, "s", folder("two"), Access::read_write, Source::recent_folder);
  // The two attaches raised the revision from 1 to 3. Binding copies that number to
  // bound_revision, and the status is "active" while the two are equal.
  mark_bound(db, "s");
  scope = *get(db, "s");
  EXPECT_EQ(scope.revision, 3);
  EXPECT_EQ(scope.bound_revision, 3);
  EXPECT_EQ(scope.binding_status, "active");

  // Every change raises only the revision. At 4 against 3 the scope is "pending" again until the
  // next mark_bound().
  scope = remove_attachment(db, "s", {folder("one")});
  EXPECT_EQ(scope.revision, 4);
  EXPECT_EQ(scope.bound_revision, 3);
  EXPECT_EQ(scope.binding_status, "pending");
  mark_bound(db, "no-scope");  // nothing to bind, no failure
}

TEST_F(ScopeOperations, AttachRefusesOverlapsAndKeepsTheRevision) {
  const std::string w = folder("proj");
  conversation_in("s", w);
  const std::string data = folder("data");
  attach(db, "s", data, Access::read_write, Source::user_picker);
  std::filesystem::create_directories(tmp / "folders" / "proj" / "sub");
  std::filesystem::create_directories(tmp / "folders" / "data" / "inner");
  // The link lies outside the workspace but leads into it, so its overlap shows only once the path
  // is resolved.
  std::filesystem::create_directory_symlink(tmp / "folders" / "proj" / "sub", tmp / "folders" / "into-proj");

  struct Case {
    std::string path;
    std::string refusal;
  } cases[] = {
      {w, "attachment overlaps the working workspace"},
      {w + "/sub", "attachment overlaps the working workspace"},
      {(tmp / "folders").string(), "attachment overlaps the working workspace"},
      {(tmp / "folders" / "into-proj").string(), "attachment overlaps the working workspace"},
      {data, "attachment overlaps an existing attachment"},
      {data + "/inner", "attachment overlaps an existing attachment"},
  };
  // Overlap counts in both directions: the folder itself, one inside it, or one that contains it.
  // The "folders" directory contains both the workspace and data, and its message shows that the
  // workspace is checked first.
  for (const Case& c : cases) {
    EXPECT_EQ(error_message([&] { attach(db, "s", c.path, Access::read_write, Source::user_picker); }), c.refusal) << c.path;
  }
  // Revision 2 comes from the one good attach; the six refusals added nothing.
  EXPECT_EQ(get(db, "s")->revision, 2);

  // A sibling whose name only starts like the workspace is no overlap; another conversation
  // may attach the same folder.
  EXPECT_EQ(attach(db, "s", folder("proj-data"), Access::read_write, Source::user_picker).attachments.size(), 2u);
  // Overlap is judged within one conversation, so data can be attached here although "s" already
  // has it.
  conversation_in("t", folder("t"));
  EXPECT_EQ(attach(db, "t", data, Access::read_write, Source::user_picker).attachments.at(0).path, data);

  // Read-only is refused before the scope is looked at; a conversation without a recorded
  // workspace gets no scope from the attached folder.
  EXPECT_EQ(error_message([&] { attach(db, "unknown", w, Access::read_only, Source::user_picker); }),
            "read-only attachments are unsupported until the sandbox can enforce them");
  // The fixture's default metadata names no workspace. Attaching has to fail instead of making the
  // attached folder the workspace, and the get() below confirms that no scope was left.
  conversation("bare");
  EXPECT_EQ(error_message([&] { attach(db, "bare", folder("x"), Access::read_write, Source::user_picker); }),
            "conversation has no durable workspace metadata");
  EXPECT_EQ(get(db, "bare"), std::nullopt);
}

TEST_F(ScopeOperations, AnAttachmentThatCannotBeStoredSaysWhy) {
  conversation_in("s", folder("w"));
  // The trigger makes each insert into workspace_attachments fail with a text of its own, standing
  // in for a storage error that has nothing to do with duplicates.
  db.with_conn([](storage::Connection& conn) {
    conn.execute_batch(
        "CREATE TRIGGER refuse_attachments BEFORE INSERT ON workspace_attachments "
        "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  });
  const std::string message = error_message([&] { attach(db, "s", folder("x"), Access::read_write, Source::user_picker); });
  // The error must pass on the database's reason and not blame a duplicate attachment, which would
  // send the user looking in the wrong place.
  EXPECT_EQ(message.find("already present"), std::string::npos) << message;
  EXPECT_NE(message.find("disk trouble"), std::string::npos) << message;
  EXPECT_EQ(count("conversation_workspace_scopes"), 0);  // the scope made for the attach was rolled back
}

TEST_F(ScopeOperations, RemovingAFolderThatIsNotAttached) {
  conversation_in("s", folder("w"));
  attach(db, "s", folder("a"), Access::read_write, Source::user_picker);
  EXPECT_EQ(error_message([&] { remove_attachment(db, "s", {folder("b")}); }), "attachment was not found");
  // The failed removal did not raise the revision: still 1 for the scope plus 1 for the attach.
  EXPECT_EQ(get(db, "s")->revision, 2);
  // The first text that names an attachment is the one removed.
  EXPECT_TRUE(remove_attachment(db, "s", {folder("b"), folder("a")}).attachments.empty());
}

TEST_F(ScopeOperations, RecentFoldersAreTheFiveLatestDistinctFolders) {
  conversation_in("s", folder("ws"));
  conversation_in("t", folder("wt"));
  const char* names[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7"};
  int minute = 0;
  for (const char* name : names) {
    // The folders alternate between the conversations: f1, f3, f5 and f7 go to "s", the others to
    // "t". The result therefore has to merge the histories of both.
    const std::string conversation_id = minute % 2 == 0 ? "s" : "t";
    attach(db, conversation_id, folder(name), Access::read_write, Source::user_picker);
    // Each folder gets its own minute, f1 at 10:00 up to f7 at 10:06, so the expected order does
    // not depend on how fast the test runs.
    set_created_at("workspace_attachments", "path='" + folder(name) + "'",
                   "2024-01-01 10:0" + std::to_string(minute++) + ":00");
  }
  // f1, attached again later in the other conversation, moves to the front, once.
  attach(db, "t", folder("f1"), Access::read_write, Source::user_picker);
  // Both conversations now have a row for f1, so the condition names the session too; by path
  // alone the update would also move the older row from 10:00.
  set_created_at("workspace_attachments", "session_id='t' AND path='" + folder("f1") + "'", "2024-01-01 10:09:00");

  // Taking f1 at its later time, 10:09, the order is f1, f7, f6, f5, f4. Five is the limit, so f3
  // and f2 drop out.
  EXPECT_EQ(recent_folders(db),
            (std::vector<std::string>{folder("f1"), folder("f7"), folder("f6"), folder("f5"), folder("f4")}));
}

TEST_F(ScopeOperations, TheLifeOfAnAccessRequest) {
  const std::string w = folder("w");
  conversation_in("s", w);
  get(db, "s");
  const std::string wanted = folder("wanted");

  // A reason of nothing but white space is empty once trimmed and is refused.
  EXPECT_EQ(error_message([&] { request_grant(db, "s", wanted, Access::read_write, " \t\n"); }),
            "an access request must include a reason");
  EXPECT_EQ(error_message([&] { request_grant(db, "s", wanted, Access::read_only, "why"); }),
            "read-only attachments are unsupported until the sandbox can enforce them");
  EXPECT_EQ(error_message([&] { request_grant(db, "s", "relative", Access::read_write, "why"); }),
            "workspace paths must be absolute");

  // The reason is trimmed at both ends, and the trimming also covers the ideographic space U+3000,
  // not just ASCII blanks.
  WorkspaceGrantRequest first = request_grant(db, "s", wanted, Access::read_write, "  needs the logs \u3000");
  EXPECT_EQ(first.reason, "needs the logs");
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.resolved_at, std::nullopt);
  EXPECT_EQ(first.path, wanted);
  EXPECT_EQ(first.id.size(), 36u);

  // Approval takes the folder the user picked and compares it with the requested one. A mismatch
  // fails and leaves the request pending, so it can still be approved below.
  EXPECT_EQ(error_message([&] { approve_grant(db, first.id, folder("other")); }),
            "selected folder does not match the requested folder");
  EXPECT_EQ(error_message([&] { approve_grant(db, "no-such-request", wanted); }), "access request was not found");
  EXPECT_EQ(grant_status(first.id), "pending");

  // Approving attaches the folder and decides the request in one call. The scope made by get() was
  // bound at revision 1, so at revision 2 its binding is "pending".
  ConversationWorkspaceScope scope = approve_grant(db, first.id, wanted);
  ASSERT_EQ(scope.attachments.size(), 1u);
  EXPECT_EQ(scope.attachments[0].source, Source::agent_request);
  EXPECT_EQ(scope.revision, 2);
  EXPECT_EQ(scope.binding_status, "pending");
  EXPECT_EQ(error_message([&] { approve_grant(db, first.id, wanted); }), "access request is no longer pending");
  // Denying looks for pending requests only, so one that was already approved is reported as not
  // found, where approving says that it is no longer pending.
  EXPECT_EQ(error_message([&] { deny_grant(db, first.id); }), "pending access request was not found");

  // A second request for a folder that has meanwhile been attached cannot be approved, and
  // stays pending until it is denied.
  WorkspaceGrantRequest second = request_grant(db, "s", wanted + "/", Access::read_write, "again");
  // The path filed with a trailing slash still matches wanted, so the folder comparison passes and
  // the overlap check refuses. The failed attach must not leave the request marked as approved.
  EXPECT_EQ(error_message([&] { approve_grant(db, second.id, wanted); }), "attachment overlaps an existing attachment");
  EXPECT_EQ(grant_status(second.id), "pending");
  WorkspaceGrantRequest denied = deny_grant(db, second.id);
  EXPECT_EQ(denied.status, "denied");
  EXPECT_TRUE(denied.resolved_at.has_value());
  EXPECT_EQ(get(db, "s")->revision, 2);  // a denial changes no scope

  // Approving does not create a scope.
  conversation_in("no-scope-yet", folder("n"));
  // A request can be filed before the conversation has a scope, but approving it needs one that
  // get(), provision() or an attach has made.
  WorkspaceGrantRequest orphan = request_grant(db, "no-scope-yet", folder("o"), Access::read_write, "why");
  EXPECT_EQ(error_message([&] { approve_grant(db, orphan.id, folder("o")); }), "conversation workspace scope is not initialized");

  // Five seconds between the two requests fix their order for the listing, which puts the newest
  // first.
  set_created_at("workspace_grant_requests", "id='" + first.id + "'", "2024-01-01 10:00:00");
  set_created_at("workspace_grant_requests", "id='" + second.id + "'", "2024-01-01 10:00:05");
  std::vector<WorkspaceGrantRequest> listed = list_grants(db, "s");
  // Decided requests stay in the list, and orphan is missing because it belongs to another
  // conversation.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, second.id);
  EXPECT_EQ(listed[1].status, "approved");
  EXPECT_TRUE(list_grants(db, "unknown").empty());
}

}  // namespace
}  // namespace orvex::scope

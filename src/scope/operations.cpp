/*
 * Changes and reads the scope tables through short database jobs. The operations that alter
 * attachments share one pattern: check, write the row, call mark_pending, then return what reload
 * finds, all in one transaction, so a throw at any step undoes the earlier ones. The revision
 * counter links them to the agent's start: mark_pending moves it ahead of bound_revision, and
 * mark_bound lets the two meet again. Filing or denying a request leaves the revision alone,
 * because neither changes what the agent may write to.
 */
#include "scope/operations.h"

#include <sqlite3.h>

#include "core/error.h"
#include "core/ids.h"
#include "core/text.h"
#include "scope/paths.h"
#include "scope/store.h"

namespace orvex::scope {

namespace {

using storage::Connection;

// Revision 3 bound at 3 becomes revision 4 bound at 3 with status "pending", until mark_bound
// makes it 4 and 4. For a conversation without a scope the update matches no row, and the reload
// that follows throws.
void mark_pending(Connection& conn, const std::string& session_id) {
  conn.execute(
      "UPDATE conversation_workspace_scopes SET revision=revision+1,binding_status='pending',binding_error=NULL,"
      "updated_at=datetime('now') WHERE session_id=?1",
      session_id);
}

// Must run on the connection of the open transaction, after mark_pending, so that the returned
// record carries the new revision.
ConversationWorkspaceScope reload(Connection& conn, const std::string& session_id) {
  std::optional<ConversationWorkspaceScope> scope = load(conn, session_id);
  if (!scope) throw Error("scope disappeared");
  return std::move(*scope);
}

// Called both when attaching and when filing a request, so approve_grant can copy a request's
// access without asking again.
void refuse_read_only(WorkspaceAccessMode access) {
  if (access == WorkspaceAccessMode::read_only) {
    throw Error("read-only attachments are unsupported until the sandbox can enforce them");
  }
}

// The extended code is needed because foreign key and other constraint failures share the same
// primary code, SQLITE_CONSTRAINT.
bool is_primary_key_conflict(const Error& failure) {
  const storage::SqliteError* sqlite = failure.find<storage::SqliteError>();
  return sqlite != nullptr && sqlite->extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace

// The second load decides the result: it finds the scope just created, or returns nothing when the
// session gave no workspace to create one from.
std::optional<ConversationWorkspaceScope> get(const storage::Database& db, const std::string& session_id) {
  return db.run_transaction([&](Connection& conn) -> std::optional<ConversationWorkspaceScope> {
    if (std::optional<ConversationWorkspaceScope> scope = load(conn, session_id)) return scope;
    initialize_from_session(conn, session_id);
    return load(conn, session_id);
  });
}

ConversationWorkspaceScope provision(const storage::Database& db, const std::string& session_id,
                                     const std::string& workspace) {
  return db.run_transaction([&](Connection& conn) {
    // Called whether or not a scope exists; the load below returns the row that is then in place,
    // so its workspace can differ from the argument.
    initialize(conn, session_id, workspace);
    std::optional<ConversationWorkspaceScope> scope = load(conn, session_id);
    if (!scope) throw Error("scope was not created");
    return std::move(*scope);
  });
}

void mark_bound(const storage::Database& db, const std::string& session_id) {
  db.run([&](Connection& conn) {
    // One statement copies the revision stored at that moment, so no value read earlier by the
    // caller can be written back.
    conn.execute(
        "UPDATE conversation_workspace_scopes SET bound_revision=revision,binding_status='active',binding_error=NULL,"
        "updated_at=datetime('now') WHERE session_id=?1",
        session_id);
  });
}

ConversationWorkspaceScope attach(const storage::Database& db, const std::string& session_id, const std::string& path,
                                  WorkspaceAccessMode access, AttachmentSource source) {
  // The path is resolved and the access checked before the transaction opens, so slow file system
  // calls don't hold the database's write lock.
  const std::string canonical = canonical_text(path);
  refuse_read_only(access);
  return db.run_transaction([&](Connection& conn) {
    if (!load(conn, session_id)) {
      // The scope is created from what the session recorded, never from the attached folder.
      if (!initialize_from_session(conn, session_id)) throw Error("conversation has no durable workspace metadata");
    }
    // Runs after the scope is known to exist and before the insert, in the same transaction, so no
    // other writer can add an overlapping folder in between.
    reject_overlap(conn, session_id, canonical);
    try {
      conn.execute(
          "INSERT INTO workspace_attachments(session_id,path,access,source,created_at) "
          "VALUES(?1,?2,?3,?4,datetime('now'))",
          session_id, canonical, access_text(access), source_text(source));
    } catch (const Error& failure) {
      // Only a second row for the same folder is "already present"; any other failure is
      // reported as what it is.
      if (is_primary_key_conflict(failure)) throw Error("attachment is already present").caused_by(failure);
      throw;
    }
    mark_pending(conn, session_id);
    return reload(conn, session_id);
  });
}

// The texts are compared with the stored path as given, without canonicalizing, so a folder that
// has since vanished from disk can still be removed. An empty list ends in the "not found"
// refusal.
ConversationWorkspaceScope remove_attachment(const storage::Database& db, const std::string& session_id,
                                             const std::vector<std::string>& path_texts) {
  return db.run_transaction([&](Connection& conn) {
    bool removed = false;
    for (const std::string& path : path_texts) {
      if (conn.execute("DELETE FROM workspace_attachments WHERE session_id=?1 AND path=?2", session_id, path) > 0) {
        removed = true;
        // Stopping at the first hit keeps one call to one attachment, even when later texts name
        // others.
        break;
      }
    }
    if (!removed) throw Error::typed(AttachmentNotFound{}, "attachment was not found");
    mark_pending(conn, session_id);
    return reload(conn, session_id);
  });
}

std::vector<std::string> recent_folders(const storage::Database& db) {
  return db.run([](Connection& conn) {
    std::vector<std::string> folders;
    // Grouping folds a folder attached in several conversations into one row dated by its latest
    // attachment: /a at 10:00 and 12:00 comes before /b at 11:00. The datetime text sorts in time
    // order.
    storage::Statement rows = conn.prepare(
        "SELECT path FROM workspace_attachments GROUP BY path ORDER BY MAX(created_at) DESC, path LIMIT 5");
    while (rows.step()) folders.push_back(rows.column<std::string>(0));
    return folders;
  });
}

WorkspaceGrantRequest request_grant(const storage::Database& db, const std::string& session_id,
                                    const std::string& path, WorkspaceAccessMode access, const std::string& reason) {
  const std::string canonical = canonical_text(path);
  refuse_read_only(access);
  const std::string trimmed(trim(reason));
  // Tested after trimming, so a reason made only of whitespace is refused too.
  if (trimmed.empty()) throw Error("an access request must include a reason");
  // Made here rather than by the database, so the same id can insert the row and read it back.
  const std::string id = uuid_v4();
  return db.run_transaction([&](Connection& conn) {
    conn.execute(
        "INSERT INTO workspace_grant_requests(id,session_id,path,access,reason,status,created_at) "
        "VALUES(?1,?2,?3,?4,?5,'pending',datetime('now'))",
        id, session_id, canonical, access_text(access), trimmed);
    std::optional<WorkspaceGrantRequest> request = grant(conn, id);
    if (!request) throw Error("grant request was not created");
    return std::move(*request);
  });
}

ConversationWorkspaceScope approve_grant(const storage::Database& db, const std::string& request_id,
                                         const std::string& confirmed_path) {
  return db.run_transaction([&](Connection& conn) {
    std::optional<WorkspaceGrantRequest> request = grant(conn, request_id);
    if (!request) throw Error("access request was not found");
    if (request->status != "pending") throw Error("access request is no longer pending");
    // An exact text comparison: a trailing slash or an unresolved symbolic link in confirmed_path
    // is enough to fail it.
    if (request->path != confirmed_path) throw Error("selected folder does not match the requested folder");
    // Checked now and not when the request was filed, since the attachments may have changed in
    // between.
    reject_overlap(conn, request->session_id, request->path);
    conn.execute(
        "INSERT INTO workspace_attachments(session_id,path,access,source,created_at) "
        "VALUES(?1,?2,?3,'agent_request',datetime('now'))",
        request->session_id, request->path, access_text(request->access));
    // Shares the transaction with the insert above: if that fails, the request stays pending and
    // can be answered again.
    conn.execute("UPDATE workspace_grant_requests SET status='approved',resolved_at=datetime('now') WHERE id=?1",
                 request_id);
    mark_pending(conn, request->session_id);
    return reload(conn, request->session_id);
  });
}

WorkspaceGrantRequest deny_grant(const storage::Database& db, const std::string& request_id) {
  return db.run_transaction([&](Connection& conn) {
    // The status test sits in the WHERE clause, so an unknown id and an already answered request
    // both change no row and get the same refusal.
    if (conn.execute("UPDATE workspace_grant_requests SET status='denied',resolved_at=datetime('now') "
                     "WHERE id=?1 AND status='pending'",
                     request_id) == 0) {
      throw Error("pending access request was not found");
    }
    std::optional<WorkspaceGrantRequest> request = grant(conn, request_id);
    if (!request) throw Error("access request disappeared");
    return std::move(*request);
  });
}

std::vector<WorkspaceGrantRequest> list_grants(const storage::Database& db, const std::string& session_id) {
  return db.run([&](Connection& conn) {
    std::vector<WorkspaceGrantRequest> requests;
    // Filters by conversation only, so approved and denied requests stay in the list beside
    // pending ones.
    storage::Statement rows = conn.prepare(
        "SELECT id,session_id,path,access,reason,status,created_at,resolved_at FROM workspace_grant_requests "
        "WHERE session_id=?1 ORDER BY created_at DESC");
    rows.bind_all(session_id);
    while (rows.step()) requests.push_back(grant_row(rows));
    return requests;
  });
}

}  // namespace orvex::scope

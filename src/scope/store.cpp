/*
 * Reads and writes a conversation's workspace scope with plain SQL on the caller's connection. A
 * scope is one row in conversation_workspace_scopes plus its rows in workspace_attachments, joined
 * by session_id. Both initializers end in the same insert, which leaves an existing row alone, and
 * load puts the row and its attachments back together. The overlap check needs the scope row to
 * exist, so initialization has to come before it.
 */
#include "scope/store.h"

#include "core/error.h"
#include "core/json.h"
#include "scope/paths.h"

namespace orvex::scope {

namespace {

// The member "workspace" of a stored JSON text when it is a string; text that is not JSON, and
// any other member type, count as nothing.
std::optional<std::string> recorded_workspace(const std::string& text) {
  std::optional<nlohmann::json> value = json::try_parse_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("workspace");
  // The type test comes before get, which would throw on a non-string. So {"workspace":"/a/b"}
  // gives /a/b, while {"workspace":7} gives nothing.
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Returns normally when the candidate is acceptable and throws otherwise. It writes nothing, so
// the caller must insert the attachment itself, on the same connection and transaction if the
// answer is still to hold then.
void reject_overlap(storage::Connection& conn, const std::string& session_id, const std::string& candidate) {
  std::optional<std::string> workspace;
  try {
    workspace = conn.query_optional<std::string>(
        "SELECT workspace FROM conversation_workspace_scopes WHERE session_id=?1", session_id);
  } catch (const Error& failure) {
    // A failed query gives the same message as a missing row, with the database error kept as its
    // cause.
    throw Error("conversation workspace scope is not initialized").caused_by(failure);
  }
  if (!workspace) throw Error("conversation workspace scope is not initialized");
  // Containment is tested in both directions. With the workspace /home/u/app, the candidate
  // /home/u/app/src lies inside it and /home/u encloses it, and one call alone would catch just
  // one of these.
  if (within(candidate, *workspace) || within(*workspace, candidate)) {
    throw Error("attachment overlaps the working workspace");
  }
  storage::Statement paths = conn.prepare("SELECT path FROM workspace_attachments WHERE session_id=?1");
  paths.bind_all(session_id);
  while (paths.step()) {
    const std::string path = paths.column<std::string>(0);
    if (within(candidate, path) || within(path, candidate)) throw Error("attachment overlaps an existing attachment");
  }
}

void initialize(storage::Connection& conn, const std::string& session_id, const std::string& workspace) {
  // Canonicalizing comes first, so a path that fails it throws before any row is written, and the
  // stored text is in the form that reject_overlap compares.
  const std::string canonical = canonical_text(workspace);
  conn.execute(
      "INSERT OR IGNORE INTO conversation_workspace_scopes(session_id,workspace,created_at,updated_at) "
      "VALUES(?1,?2,datetime('now'),datetime('now'))",
      session_id, canonical);
}

// Metadata wins over the target, which is parsed just when the metadata gives no workspace text.
bool initialize_from_session(storage::Connection& conn, const std::string& session_id) {
  storage::Statement row = conn.prepare("SELECT metadata_json, target_json FROM sessions WHERE id=?1");
  row.bind_all(session_id);
  if (!row.step()) return false;
  std::optional<std::string> workspace = recorded_workspace(row.column<std::string>(0));
  if (!workspace) workspace = recorded_workspace(row.column<std::string>(1));
  if (!workspace) return false;
  initialize(conn, session_id, *workspace);
  // This also runs when the insert was ignored, so an existing scope keeps its workspace but is
  // still marked active at its current revision.
  conn.execute(
      "UPDATE conversation_workspace_scopes SET bound_revision=revision,binding_status='active' WHERE session_id=?1",
      session_id);
  return true;
}

std::optional<ConversationWorkspaceScope> load(storage::Connection& conn, const std::string& session_id) {
  storage::Statement head = conn.prepare(
      "SELECT workspace, revision, bound_revision, binding_status, binding_error FROM conversation_workspace_scopes "
      "WHERE session_id=?1");
  head.bind_all(session_id);
  if (!head.step()) return std::nullopt;
  ConversationWorkspaceScope scope;
  scope.session_id = session_id;
  scope.workspace = head.column<std::string>(0);
  scope.revision = head.column<std::int64_t>(1);
  scope.bound_revision = head.column<std::int64_t>(2);
  scope.binding_status = head.column<std::string>(3);
  scope.binding_error = head.column<std::optional<std::string>>(4);

  // Path breaks ties between equal created_at values, which keeps the order of attachments stable
  // from one load to the next.
  storage::Statement rows = conn.prepare(
      "SELECT path, access, source, created_at FROM workspace_attachments WHERE session_id=?1 "
      "ORDER BY created_at, path");
  rows.bind_all(session_id);
  while (rows.step()) {
    WorkspaceAttachment attachment;
    attachment.path = rows.column<std::string>(0);
    const std::string access = rows.column<std::string>(1);
    if (access == "read_only") {
      attachment.access = WorkspaceAccessMode::read_only;
    } else if (access == "read_write") {
      attachment.access = WorkspaceAccessMode::read_write;
    } else {
      // An unknown access text fails the whole load rather than being read as some default right.
      throw Error("invalid workspace access mode");
    }
    const std::string source = rows.column<std::string>(2);
    // An unknown source, unlike an unknown access, is no error and falls to user_picker.
    attachment.source = source == "migrated_default" ? AttachmentSource::migrated_default
                        : source == "agent_request"  ? AttachmentSource::agent_request
                        : source == "recent_folder"  ? AttachmentSource::recent_folder
                                                     : AttachmentSource::user_picker;
    attachment.created_at = rows.column<std::string>(3);
    scope.attachments.push_back(std::move(attachment));
  }
  return scope;
}

std::optional<WorkspaceGrantRequest> grant(storage::Connection& conn, const std::string& request_id) {
  storage::Statement row = conn.prepare(
      "SELECT id,session_id,path,access,reason,status,created_at,resolved_at FROM workspace_grant_requests WHERE id=?1");
  row.bind_all(request_id);
  if (!row.step()) return std::nullopt;
  return grant_row(row);
}

// Columns are read by position, so the select list in grant, and in any other caller, must keep
// this order. The statement must already stand on a row.
WorkspaceGrantRequest grant_row(const storage::Statement& row) {
  WorkspaceGrantRequest request;
  request.id = row.column<std::string>(0);
  request.session_id = row.column<std::string>(1);
  request.path = row.column<std::string>(2);
  request.access =
      row.column<std::string>(3) == "read_write" ? WorkspaceAccessMode::read_write : WorkspaceAccessMode::read_only;
  request.reason = row.column<std::string>(4);
  request.status = row.column<std::string>(5);
  request.created_at = row.column<std::string>(6);
  request.resolved_at = row.column<std::optional<std::string>>(7);
  return request;
}

}  // namespace orvex::scope

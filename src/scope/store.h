// The workspace scope's rows, read and written on one open connection that the calling
// operation owns (operations.h opens it, inside an immediate transaction where it writes). None
// of these functions commits or rolls back; a failure leaves the caller's transaction to be
// rolled back.
#pragma once

#include <optional>
#include <string>

#include "scope/records.h"
#include "storage/sqlite.h"

namespace orvex::scope {

/// Refuses `candidate` (a canonical path text) as a new attachment of the conversation when it
/// equals, contains or lies in the workspace ("attachment overlaps the working workspace") or
/// one of the conversation's attachments ("attachment overlaps an existing attachment"). Throws
/// "conversation workspace scope is not initialized" when the scope row is missing or cannot be
/// read.
void reject_overlap(storage::Connection& conn, const std::string& session_id, const std::string& candidate);

/// Creates the conversation's scope on the canonical form of `workspace` unless one exists (an
/// existing scope keeps its workspace). Throws the canonicalization's errors.
void initialize(storage::Connection& conn, const std::string& session_id, const std::string& workspace);

/// Creates the scope of a conversation from the "workspace" text of its session's metadata, else
/// of its runtime target, and marks it bound. Returns false, writing nothing, when there is no
/// such session or neither records a workspace; throws the canonicalization's errors.
bool initialize_from_session(storage::Connection& conn, const std::string& session_id);

/// The conversation's scope with its attachments; nothing without a scope row. Throws "invalid
/// workspace access mode" for a stored access text it does not know.
std::optional<ConversationWorkspaceScope> load(storage::Connection& conn, const std::string& session_id);

/// The access request of that id; nothing when there is none.
std::optional<WorkspaceGrantRequest> grant(storage::Connection& conn, const std::string& request_id);

/// A request from a row of id, session_id, path, access, reason, status, created_at,
/// resolved_at (an access other than "read_write" reads as read-only).
WorkspaceGrantRequest grant_row(const storage::Statement& row);

}  // namespace orvex::scope

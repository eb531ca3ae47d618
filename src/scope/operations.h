// The operations through which the rest of the application reads and changes a conversation's
// workspace scope: reading it (creating it from the session's recorded workspace when needed),
// provisioning and binding it when the agent starts, attaching and removing folders, the recent
// folders, and filing, approving, denying and listing the agent's access requests.
//
// Each runs its database work on a blocking worker with a fresh connection, inside one
// immediate transaction where it writes, so its checks and its writes see one state; a failure
// leaves the database as it was. None journals an event: the callers return the results.
// Callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scope/records.h"
#include "storage/database.h"

namespace orvex::scope {

/// Marker of the "attachment was not found" refusal of remove_attachment.
struct AttachmentNotFound {};

/// The conversation's scope; without one, the scope created (bound) from the workspace its
/// session records, or nothing when it records none or does not exist.
std::optional<ConversationWorkspaceScope> get(const storage::Database& db, const std::string& session_id);

/// The conversation's scope, created on `workspace` (made canonical) unless one exists, which
/// keeps its own workspace. Throws the canonicalization's errors, the database's (a session
/// that does not exist fails on its foreign key) or "scope was not created".
ConversationWorkspaceScope provision(const storage::Database& db, const std::string& session_id,
                                     const std::string& workspace);

/// Records that the agent was started with the scope's present attachments. Nothing happens
/// for a conversation without a scope.
void mark_bound(const storage::Database& db, const std::string& session_id);

/// Attaches the folder `path` (made canonical) with `access` and `source` and raises the
/// revision. Throws the canonicalization's errors, "read-only attachments are unsupported until
/// the sandbox can enforce them", "conversation has no durable workspace metadata", the
/// overlap refusals, "attachment is already present", the database's errors or "scope
/// disappeared".
ConversationWorkspaceScope attach(const storage::Database& db, const std::string& session_id, const std::string& path,
                                  WorkspaceAccessMode access, AttachmentSource source);

/// Removes the attachment stored under the first of `path_texts` that names one and raises the
/// revision. Throws "attachment was not found" (marked AttachmentNotFound) when none does, or
/// "scope disappeared".
ConversationWorkspaceScope remove_attachment(const storage::Database& db, const std::string& session_id,
                                             const std::vector<std::string>& path_texts);

/// At most five distinct attached folders over all conversations, the most recently attached
/// first (ties by path).
std::vector<std::string> recent_folders(const storage::Database& db);

/// Files a pending access request for `path` (made canonical) with the reason trimmed. Throws
/// the canonicalization's errors, the read-only refusal, "an access request must include a
/// reason", the database's errors or "grant request was not created".
WorkspaceGrantRequest request_grant(const storage::Database& db, const std::string& session_id,
                                    const std::string& path, WorkspaceAccessMode access, const std::string& reason);

/// Approves a pending request whose folder is `confirmed_path` (a canonical path text):
/// attaches it (source "agent_request"), marks the request approved and raises the revision.
/// Throws "access request was not found", "access request is no longer pending", "selected
/// folder does not match the requested folder", the overlap refusals (or "conversation
/// workspace scope is not initialized") or "scope disappeared".
ConversationWorkspaceScope approve_grant(const storage::Database& db, const std::string& request_id,
                                         const std::string& confirmed_path);

/// Denies a pending request and returns it as stored. Throws "pending access request was not
/// found" or "access request disappeared".
WorkspaceGrantRequest deny_grant(const storage::Database& db, const std::string& request_id);

/// Every request of the conversation, newest first.
std::vector<WorkspaceGrantRequest> list_grants(const storage::Database& db, const std::string& session_id);

}  // namespace orvex::scope

// The records of a conversation's workspace scope: the working folder the agent runs in, the
// further folders it may write to (attachments) and the agent's requests for more. They are
// stored in three tables (conversation_workspace_scopes, workspace_attachments,
// workspace_grant_requests) and sent to the page as camelCase JSON. Paths are the canonical
// folder paths as text; timestamps are SQLite's datetime('now') text, passed on unchanged.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::scope {

enum class WorkspaceAccessMode { read_only, read_write };

/// How an attachment came to be.
enum class AttachmentSource {
  user_picker,       ///< chosen in the folder picker
  recent_folder,     ///< taken from the recent folders
  agent_request,     ///< an approved access request of the agent
  migrated_default,  ///< written by no operation of this program; shown like the others
};

/// "read_only" / "read_write".
std::string_view access_text(WorkspaceAccessMode access);
/// "user_picker", "recent_folder", "agent_request" / "migrated_default".
std::string_view source_text(AttachmentSource source);
/// The page's access argument: exactly one of the two words.
const json::EnumSpec<WorkspaceAccessMode>& access_mode_spec();

struct WorkspaceAttachment {
  std::string path;
  WorkspaceAccessMode access = WorkspaceAccessMode::read_write;
  AttachmentSource source = AttachmentSource::user_picker;
  std::string created_at;

  bool operator==(const WorkspaceAttachment&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WorkspaceAttachment& attachment);

struct ConversationWorkspaceScope {
  std::string session_id;
  std::string workspace;
  std::vector<WorkspaceAttachment> attachments;  ///< by created_at, then path
  std::int64_t revision = 1;                     ///< raised at every change of the attachments
  std::int64_t bound_revision = 0;               ///< the revision the agent last started with
  std::string binding_status = "pending";        ///< "pending" or "active"
  std::optional<std::string> binding_error;

  bool operator==(const ConversationWorkspaceScope&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ConversationWorkspaceScope& scope);

/// The agent's request for access to one more folder.
struct WorkspaceGrantRequest {
  std::string id;  ///< a hyphenated version-4 UUID
  std::string session_id;
  std::string path;
  WorkspaceAccessMode access = WorkspaceAccessMode::read_write;
  std::string reason;
  std::string status;  ///< "pending", "approved" or "denied"
  std::string created_at;
  std::optional<std::string> resolved_at;

  bool operator==(const WorkspaceGrantRequest&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WorkspaceGrantRequest& request);

/// The folders the agent may write to besides its workspace: the read-write attachments, in
/// the scope's order.
std::vector<std::string> writable_roots(const ConversationWorkspaceScope& scope);

}  // namespace orvex::scope

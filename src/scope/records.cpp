/*
 * Maps the scope records to the words and JSON the rest of the program exchanges. access_text and
 * source_text supply the words both for the database rows and for the page, so changing one
 * affects stored data as well as the JSON. The to_json overloads are found by nlohmann's library
 * through the argument's type.
 */
#include "scope/records.h"

#include "core/json.h"

namespace orvex::scope {

std::string_view access_text(WorkspaceAccessMode access) {
  return access == WorkspaceAccessMode::read_only ? "read_only" : "read_write";
}

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new source; until handled, it would read "migrated_default".
std::string_view source_text(AttachmentSource source) {
  switch (source) {
    case AttachmentSource::user_picker: return "user_picker";
    case AttachmentSource::recent_folder: return "recent_folder";
    case AttachmentSource::agent_request: return "agent_request";
    case AttachmentSource::migrated_default: break;
  }
  return "migrated_default";
}

const json::EnumSpec<WorkspaceAccessMode>& access_mode_spec() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const json::EnumSpec<WorkspaceAccessMode> spec(
      "WorkspaceAccessMode", {{"read_only", WorkspaceAccessMode::read_only}, {"read_write", WorkspaceAccessMode::read_write}});
  return spec;
}

void to_json(nlohmann::ordered_json& j, const WorkspaceAttachment& attachment) {
  j = nlohmann::ordered_json::object();
  j["path"] = attachment.path;
  j["access"] = access_text(attachment.access);
  j["source"] = source_text(attachment.source);
  j["createdAt"] = attachment.created_at;
}

void to_json(nlohmann::ordered_json& j, const ConversationWorkspaceScope& scope) {
  j = nlohmann::ordered_json::object();
  j["sessionId"] = scope.session_id;
  j["workspace"] = scope.workspace;
  // Converts each element through the WorkspaceAttachment overload above, keeping the vector's
  // order.
  j["attachments"] = scope.attachments;
  j["revision"] = scope.revision;
  j["boundRevision"] = scope.bound_revision;
  j["bindingStatus"] = scope.binding_status;
  // The key is written even without an error, as null.
  j["bindingError"] = json::or_null(scope.binding_error);
}

void to_json(nlohmann::ordered_json& j, const WorkspaceGrantRequest& request) {
  j = nlohmann::ordered_json::object();
  j["id"] = request.id;
  j["sessionId"] = request.session_id;
  j["path"] = request.path;
  j["access"] = access_text(request.access);
  j["reason"] = request.reason;
  j["status"] = request.status;
  j["createdAt"] = request.created_at;
  j["resolvedAt"] = json::or_null(request.resolved_at);
}

// The workspace itself isn't in the list, so an empty result still leaves the agent that folder.
std::vector<std::string> writable_roots(const ConversationWorkspaceScope& scope) {
  std::vector<std::string> roots;
  for (const WorkspaceAttachment& attachment : scope.attachments) {
    if (attachment.access == WorkspaceAccessMode::read_write) roots.push_back(attachment.path);
  }
  return roots;
}

}  // namespace orvex::scope

/*
 * Registers the page commands that read and change which folders a conversation may use. Each
 * handler takes the shared storage, the application handle or both, and leaves the stored rules to
 * the scope operations called on the database. Handlers that return a changed scope follow one
 * order: settle the folder, store the change, then close the conversation's agent. A throw or a
 * dismissed picker therefore ends the command before the agent is touched.
 */
#include "scope/commands.h"

#include <algorithm>
#include <filesystem>

#include "contract/registry.h"
#include "core/app_error.h"
#include "core/error.h"
#include "scope/folder_picker.h"
#include "scope/linked_file.h"
#include "scope/operations.h"
#include "scope/paths.h"
#include "storage/storage.h"

namespace orvex::scope {

using namespace contract;

namespace {

constexpr std::string_view kModule = "orvex::scope";

// The names given here are the ones the commands below use in their result strings, where brackets
// mean a list and a trailing question mark a value that may be absent. Renaming a type means
// changing both places.
void describe_types(CommandRegistry& registry) {
  registry.enumeration("WorkspaceAccessMode", kModule).word("read_only").word("read_write");
  registry.enumeration("AttachmentSource", kModule)
      .word("user_picker")
      .word("recent_folder")
      .word("agent_request")
      .word("migrated_default");
  registry.structure("WorkspaceAttachment", kModule)
      .field("path", "text")
      .field("access", "WorkspaceAccessMode")
      .field("source", "AttachmentSource")
      .field("created_at", "text");
  registry.structure("ConversationWorkspaceScope", kModule)
      .field("session_id", "text")
      .field("workspace", "text")
      .field("attachments", "[WorkspaceAttachment]")
      .field("revision", "json")
      .field("bound_revision", "json")
      .field("binding_status", "text")
      .field("binding_error", "text?");
  registry.structure("WorkspaceGrantRequest", kModule)
      .field("id", "text")
      .field("session_id", "text")
      .field("path", "text")
      .field("access", "WorkspaceAccessMode")
      .field("reason", "text")
      .field("status", "text")
      .field("created_at", "text")
      .field("resolved_at", "text?");
}

// Removes the attachment the page names. The page sends the path as the scope listed it, so that
// stored text is tried first; then its canonical form. A folder that was deleted (or replaced)
// can still be detached by its stored path: refusing would leave write access behind for a
// folder re-created there later.
ConversationWorkspaceScope detach(const storage::Database& db, const std::string& session_id, const std::string& path) {
  // The order matters: the text as sent comes first, its canonical form second and only when it
  // differs. If "/tmp/a" resolves to "/private/tmp/a", both are tried in that order; a path that
  // is already canonical gives one candidate.
  std::vector<std::string> candidates{path};
  std::optional<Error> unresolved;
  try {
    std::string canonical = canonical_text(path);
    if (canonical != path) candidates.push_back(std::move(canonical));
  } catch (const Error& failure) {
    // A relative path that cannot be resolved fails at once. An absolute one goes on with the sent
    // text as its only candidate, and the error is kept in case that text matches no attachment.
    if (!std::filesystem::path(path).is_absolute()) throw;
    unresolved = failure;
  }
  try {
    return remove_attachment(db, session_id, candidates);
  } catch (const Error& failure) {
    // When the folder could not be resolved and no attachment matched either, the caller gets the
    // resolution error, which says why the path was no use. Any other failure, or a miss on a path
    // that did resolve, is passed on unchanged.
    if (unresolved && error_is<AttachmentNotFound>(failure)) throw *unresolved;
    throw;
  }
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_types(registry);

  // The params entries feed the lambda's parameters in order, so the two lists must be changed
  // together. A conversation may have no scope, hence the optional result.
  registry.add({.name = "workspace_scope_get", .mode = Mode::async, .result = "ConversationWorkspaceScope?"},
               params(shared<storage::Storage>("state"), arg<std::string>("session_id")),
               [](storage::Storage& storage, const std::string& session_id) { return get(storage.database, session_id); });

  registry.add({.name = "workspace_scope_recent_folders", .mode = Mode::async, .result = "[text]"},
               params(shared<storage::Storage>("state")),
               [](storage::Storage& storage) { return recent_folders(storage.database); });

  registry.add({.name = "workspace_scope_grants_list", .mode = Mode::async, .result = "[WorkspaceGrantRequest]"},
               params(shared<storage::Storage>("state"), arg<std::string>("session_id")),
               [](storage::Storage& storage, const std::string& session_id) {
                 return list_grants(storage.database, session_id);
               });

  registry.add(
      {.name = "workspace_scope_choose_and_attach", .mode = Mode::async, .result = "ConversationWorkspaceScope?"},
      params(shared<storage::Storage>("state"), shared<AgentCloser>("codex"), app(), arg<std::string>("session_id"),
             arg<WorkspaceAccessMode>("proposed_access", access_mode_spec())),
      [](storage::Storage& storage, AgentCloser& agents, AppHandle& app, const std::string& session_id,
         WorkspaceAccessMode access) -> std::optional<ConversationWorkspaceScope> {
        // Refused before the picker opens, so the user is not asked to choose a folder for access
        // that cannot be given.
        if (access == WorkspaceAccessMode::read_only) {
          throw AppError::coded(app_error_code::kInternal,
                                "Read-only attachments are not yet supported by the macOS Codex sandbox; no access "
                                "was granted");
        }
        std::optional<std::string> chosen = pick_folder(app, kAttachTitle);
        // No choice is not an error: the page gets an absent result, nothing is attached and the
        // agent keeps running.
        if (!chosen) return std::nullopt;
        ConversationWorkspaceScope scope =
            attach(storage.database, session_id, *chosen, access, AttachmentSource::user_picker);
        // Closed only once the attachment is stored; if attach throws, the agent is left as it
        // was.
        agents.close(session_id);
        return scope;
      });

  registry.add({.name = "workspace_scope_attach_recent", .mode = Mode::async, .result = "ConversationWorkspaceScope"},
               params(shared<storage::Storage>("state"), shared<AgentCloser>("codex"), arg<std::string>("session_id"),
                      arg<std::string>("path")),
               [](storage::Storage& storage, AgentCloser& agents, const std::string& session_id,
                  const std::string& path) {
                 // No dialog confirms this path, so membership in the recent list is what limits
                 // it. The list is searched by exact text, which is why the path is made canonical
                 // first: "/work/app/../lib" has to become "/work/lib" to match an entry of that
                 // name. A path that cannot be resolved throws here, before the list is read.
                 const std::string canonical = canonical_text(path);
                 const std::vector<std::string> recent = recent_folders(storage.database);
                 if (std::find(recent.begin(), recent.end(), canonical) == recent.end()) {
                   throw AppError::coded(app_error_code::kInternal, "folder is not in recent workspace history");
                 }
                 // Attaches the same canonical text that was just checked, not the page's
                 // spelling. Access is fixed to read_write because the page has no argument for
                 // it.
                 ConversationWorkspaceScope scope = attach(storage.database, session_id, canonical,
                                                           WorkspaceAccessMode::read_write, AttachmentSource::recent_folder);
                 agents.close(session_id);
                 return scope;
               });

  registry.add(
      {.name = "workspace_scope_remove_attachment", .mode = Mode::async, .result = "ConversationWorkspaceScope"},
      params(shared<storage::Storage>("state"), shared<AgentCloser>("codex"), arg<std::string>("session_id"),
             arg<std::string>("path")),
      [](storage::Storage& storage, AgentCloser& agents, const std::string& session_id, const std::string& path) {
        ConversationWorkspaceScope scope = detach(storage.database, session_id, path);
        // Reached only when detach removed something; a path matching no attachment throws and the
        // agent stays open.
        agents.close(session_id);
        return scope;
      });

  registry.add({.name = "workspace_scope_request_agent_grant", .mode = Mode::async, .result = "WorkspaceGrantRequest"},
               params(shared<storage::Storage>("state"), arg<std::string>("session_id"), arg<std::string>("path"),
                      arg<WorkspaceAccessMode>("access", access_mode_spec()), arg<std::string>("reason")),
               [](storage::Storage& storage, const std::string& session_id, const std::string& path,
                  WorkspaceAccessMode access, const std::string& reason) {
                 // Yields a request for the user to decide on, not a scope, so no agent is closed
                 // here.
                 return request_grant(storage.database, session_id, path, access, reason);
               });

  registry.add(
      {.name = "workspace_scope_approve_request", .mode = Mode::async, .result = "ConversationWorkspaceScope?"},
      params(shared<storage::Storage>("state"), shared<AgentCloser>("codex"), app(), arg<std::string>("request_id")),
      [](storage::Storage& storage, AgentCloser& agents, AppHandle& app,
         const std::string& request_id) -> std::optional<ConversationWorkspaceScope> {
        // The user confirms the folder by choosing it; the request is checked only afterwards.
        std::optional<std::string> chosen = pick_folder(app, kConfirmTitle);
        // Dismissing the picker neither approves nor denies: the request is left as it was and can
        // be answered later.
        if (!chosen) return std::nullopt;
        // What is passed on is the folder the user picked, in canonical form, together with the
        // request's id, so approve_grant can compare it with the request.
        ConversationWorkspaceScope scope = approve_grant(storage.database, request_id, canonical_text(*chosen));
        // The page sends only the request id, so the conversation to close is taken from the scope
        // that approval returned.
        agents.close(scope.session_id);
        return scope;
      });

  registry.add({.name = "workspace_scope_deny_request", .mode = Mode::async, .result = "WorkspaceGrantRequest"},
               params(shared<storage::Storage>("state"), arg<std::string>("request_id")),
               [](storage::Storage& storage, const std::string& request_id) {
                 return deny_grant(storage.database, request_id);
               });

  // A file link the user clicked in the conversation opens with its default application, when
  // the conversation may read it.
  registry.add({.name = "workspace_open_file", .mode = Mode::async, .result = "nothing"},
               params(shared<storage::Storage>("state"), app(), arg<std::string>("session_id"),
                      arg<std::string>("target")),
               [](storage::Storage& storage, AppHandle& app, const std::string& session_id, const std::string& target) {
                 std::optional<ConversationWorkspaceScope> scope = get(storage.database, session_id);
                 if (!scope) throw Error("this conversation has no workspace to open files from");
                 // The target is resolved against the scope before the application is asked to
                 // open anything; if linked_file throws, no file is opened.
                 app.open_file(linked_file(*scope, target));
               });

  // Only returns the chosen folder, or nothing when the picker is dismissed. It takes no storage
  // and attaches nothing, so choosing here grants no access by itself.
  registry.add({.name = "workspace_choose_directory", .mode = Mode::async, .result = "text?"}, params(app()),
               [](AppHandle& app) { return pick_folder(app, kProjectTitle); });
}

}  // namespace orvex::scope

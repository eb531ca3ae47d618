#include "codex/send_turn.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "codex/agent_journal.h"
#include "codex/home_config.h"
#include "codex/turn_images.h"
#include "core/channels.h"
#include "core/error.h"
#include "core/text.h"
#include "scope/operations.h"

namespace orvex::codex {

namespace {

constexpr const char* kDetachedMessage =
    "The local agent process disconnected before the turn started. Retry to reconnect.";

/// Attaches and starts the turn, at most twice when the agent process turns out to be gone.
CodexSessionInfo attach_and_start(CodexManager& manager, const std::shared_ptr<session::PageEmitter>& page,
                                  const CodexTurnSendRequest& request, std::optional<std::int64_t> prompt_sequence,
                                  const std::vector<std::string>& images) {
  const std::string& id = request.start.session_id;
  for (int attempt = 0;; ++attempt) {
    try {
      manager.start(page, request.start);
    } catch (...) {
      Error error = to_error(std::current_exception());
      if (!is_detached_failure(error) || attempt == 1) throw error;
      manager.discard_attachment(id, std::nullopt);
      continue;
    }
    const std::optional<std::string> attachment = manager.attachment_id(id);
    try {
      return manager.start_turn_inner(id, request.prompt, request.effort, request.client_message_id, false,
                                      prompt_sequence, images);
    } catch (...) {
      Error error = to_error(std::current_exception());
      if (!is_detached_failure(error)) throw error;
      // Only the attachment this attempt used goes; one made meanwhile survives.
      if (attachment) manager.discard_attachment(id, attachment);
      if (attempt == 1) throw error;
    }
  }
}

/// The folders a prompt's images may come from: the conversation's workspace, every folder
/// attached to it (read-only ones too) and the application's attachment folder.
std::vector<std::filesystem::path> image_roots(const CodexManager& manager, const CodexSessionStartRequest& start) {
  std::vector<std::filesystem::path> roots{start.workspace, manager.attachment_store()};
  for (const std::string& root : start.writable_roots) roots.emplace_back(root);
  if (const storage::Database* db = manager.core().database()) {
    if (std::optional<scope::ConversationWorkspaceScope> persisted = scope::get(*db, start.session_id)) {
      roots.emplace_back(persisted->workspace);
      for (const scope::WorkspaceAttachment& attachment : persisted->attachments) roots.emplace_back(attachment.path);
    }
  }
  return roots;
}

}  // namespace

void compact_thread(const CodexManager& manager, const std::string& session_id, const Session& session,
                    const std::string& source, std::chrono::milliseconds wait) {
  Compactions& compactions = manager.compactions();
  compactions.set_source(session_id, source);
  Oneshot<Compactions::Outcome>::Receiver receiver = compactions.await_compaction(session_id);

  try {
    session.server->request("thread/compact/start", {{"threadId", session.thread_id}});
  } catch (...) {
    compactions.drop_waiter(session_id);
    compactions.clear_source(session_id);
    throw to_error(std::current_exception()).context("thread/compact/start failed; staying on the current model");
  }

  Recv<Compactions::Outcome> outcome = receiver.recv_for(wait);
  if (outcome.has_value()) {
    if (!*outcome) return;
    compactions.clear_source(session_id);
    throw Error(**outcome);
  }
  if (outcome.status() == RecvStatus::closed) {
    compactions.clear_source(session_id);
    throw Error("compaction waiter dropped before thread/compacted; staying on the current model");
  }
  compactions.drop_waiter(session_id);
  compactions.clear_source(session_id);
  throw Error("timed out waiting for thread/compacted; staying on the current model");
}

void maybe_compact_before_model_switch(const CodexManager& manager, const CodexTurnSendRequest& request,
                                       std::chrono::milliseconds wait) {
  if (!request.compact_before_model_switch) return;
  const std::string& id = request.start.session_id;
  const std::shared_ptr<Session> live = manager.attachments().find(id);
  if (!live || live->model == request.start.model) return;
  compact_thread(manager, id, *live, "model_switch", wait);
}

SendResult send_turn(CodexManager& manager, const std::shared_ptr<session::PageEmitter>& page,
                     const CodexTurnSendRequest& request) {
  const std::string& id = request.start.session_id;
  std::vector<std::string> images;
  try {
    if (is_blank(request.prompt)) throw Error("prompt must not be empty");
    if (request.effort) home::validate_reasoning_effort(*request.effort);
    if (!request.images.empty()) images = checked_images(request.images, image_roots(manager, request.start));
  } catch (...) {
    return CodexTurnFailure::rejected(id, to_error(std::current_exception()));
  }

  const std::shared_ptr<std::mutex> turn_lock = manager.turn_lock(id);
  std::lock_guard held(*turn_lock);
  // The prompt's row goes in first, so the journal holds it ahead of everything the turn
  // writes; its commit syncs to disk while the turn starts, and is waited for (by the
  // destructor) before the send is answered.
  OverlappedAppend prompt(manager.core(),
                          manager.user_prompt_event(id, request.prompt, request.client_message_id, images));
  const std::optional<std::int64_t> prompt_sequence = prompt.inserted();
  try {
    maybe_compact_before_model_switch(manager, request);
  } catch (...) {
    return CodexTurnFailure::rejected(id, to_error(std::current_exception()));
  }
  try {
    return attach_and_start(manager, page, request, prompt_sequence, images);
  } catch (...) {
    const Error error = to_error(std::current_exception());
    if (!is_detached_failure(error)) return CodexTurnFailure::rejected(id, error);
    manager.core().notify_codex_event(*page, id, "session/unhealthy",
                                      {{"reason", "turn_start_detached"}, {"message", kDetachedMessage}});
    return CodexTurnFailure::detached(id, error.debug());
  }
}

}  // namespace orvex::codex

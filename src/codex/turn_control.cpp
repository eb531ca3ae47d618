/*
 * Sends requests to the agent process behind an attached conversation, naming the thread and, for
 * steering and interrupting, the turn. The functions share no state of their own: each gets a
 * Session from the manager and holds it by shared_ptr, so the object outlives an attachment
 * dropped elsewhere while the request runs. Steering and reading throw when no session can be had,
 * interrupting returns quietly, and compaction first attaches one itself.
 */
#include "codex/turn_control.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "codex/agent_journal.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/text.h"

namespace orvex::codex {

void steer_turn(const CodexManager& manager, const CodexSteerRequest& request) {
  if (trim(request.text).empty()) throw Error("steer text must not be empty");
  const std::shared_ptr<Session> live = manager.session(request.session_id);
  // Read once and used for both the request and the journal entry, so the two name the same turn
  // even if another starts meanwhile.
  const std::optional<std::string> turn = live->active_turn();
  if (!turn) throw Error("session " + request.session_id + " has no active turn to steer");

  journal_user_message(manager.core(), request.session_id, "user-" + uuid_v4(), request.text);
  live->server->request(
      "turn/steer",
      {{"threadId", live->thread_id},
       {"expectedTurnId", *turn},
       {"input",
        nlohmann::json::array({{{"type", "text"}, {"text", request.text}, {"textElements", nlohmann::json::array()}}})}});
  journal_turn_accepted(manager.core(), request.session_id, *turn, std::nullopt);
}

void interrupt_turn(const CodexManager& manager, approvals::ApprovalBroker* broker, session::PageEmitter& page,
                    const CodexSessionRequest& request) {
  const std::shared_ptr<Session> live = manager.attachments().find(request.session_id);
  if (!live) return;
  const std::optional<std::string> turn = live->active_turn();
  if (!turn) return;
  live->server->request("turn/interrupt", {{"threadId", live->thread_id}, {"turnId", *turn}});
  // Reached only after the agent answered without an error; a request that throws leaves the
  // approvals pending.
  if (broker) broker->expire_session(page, request.session_id, "origin_interrupted");
}

void compact_thread_on_request(CodexManager& manager, const std::shared_ptr<session::PageEmitter>& page,
                               const CodexSessionStartRequest& prepared) {
  const std::string& id = prepared.session_id;
  const std::shared_ptr<std::mutex> turn_lock = manager.turn_lock(id);
  // Declared after turn_lock, so the guard unlocks before this function's reference to the mutex
  // goes.
  std::lock_guard held(*turn_lock);
  std::optional<Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      manager.start(page, prepared);
    } catch (...) {
      Error error = to_error(std::current_exception());
      // A detached failure on the first attempt drops whatever attachment the conversation has (no
      // id is given) and goes round again; on the second attempt, or for another kind of failure,
      // the error is thrown.
      if (is_detached_failure(error) && attempt == 0) {
        manager.discard_attachment(id, std::nullopt);
        last = std::move(error);
        continue;
      }
      throw error;
    }
    const std::optional<std::string> attachment = manager.attachment_id(id);
    const std::shared_ptr<Session> live = manager.session(id);
    // Set before the request, because the agent can report the compaction before its reply is
    // handled here. A failed request clears it, so a later compaction is not reported as manual.
    manager.compactions().set_source(id, "manual");
    try {
      live->server->request("thread/compact/start", {{"threadId", live->thread_id}});
      return;
    } catch (...) {
      Error error = to_error(std::current_exception());
      manager.compactions().clear_source(id);
      if (!is_detached_failure(error)) throw error;
      // Only the attachment this attempt used goes; one made meanwhile survives.
      if (attachment) manager.discard_attachment(id, attachment);
      if (attempt == 1) throw error;
      last = std::move(error);
    }
  }
  if (last) throw *last;
  throw Error("context compaction could not be started");
}

nlohmann::json read_thread(const CodexManager& manager, const CodexThreadReadRequest& request) {
  const std::shared_ptr<Session> live = manager.assert_thread_readable(request.session_id, request.thread_id);
  return live->server->request("thread/read", {{"threadId", request.thread_id}, {"includeTurns", request.include_turns}});
}

nlohmann::json list_thread_items(const CodexManager& manager, const CodexThreadItemsRequest& request) {
  const std::shared_ptr<Session> live = manager.assert_thread_readable(request.session_id, request.thread_id);
  nlohmann::json params = {{"threadId", request.thread_id}};
  if (request.cursor) params["cursor"] = *request.cursor;
  if (request.limit) params["limit"] = *request.limit;
  return live->server->request("thread/items/list", std::move(params));
}

}  // namespace orvex::codex

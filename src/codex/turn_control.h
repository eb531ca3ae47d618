// Acting on a conversation's agent without starting a turn: steering and interrupting the
// current turn, compacting the thread on request, and reading the thread and its items. Each
// waits on the agent with no lock of the manager held, so conversations never wait for each
// other here; only the compaction holds the conversation's turn lock, for its whole run.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "approvals/broker.h"
#include "codex/manager.h"
#include "codex/proto.h"
#include "session/page_emitter.h"

namespace orvex::codex {

/// Adds the text to the attachment's latest turn ("turn/steer" naming it as the expected turn),
/// journaling "message.created" before and "turn/accepted" after the request (each waited for
/// at most 2 seconds, its failure dropped). Throws "steer text must not be empty" for blank
/// text, the detached error of CodexManager::session, "session {id} has no active turn to steer"
/// and the agent's error.
void steer_turn(const CodexManager& manager, const CodexSteerRequest& request);

/// Asks the agent to stop the attachment's latest turn, then expires the conversation's pending
/// approvals ("origin_interrupted"; a null broker has none). Does nothing for a conversation
/// without a live attachment or without a turn yet. Does not wait for the turn to end: the event
/// pump closes the run when the agent reports it. Throws the agent's or the broker's error.
void interrupt_turn(const CodexManager& manager, approvals::ApprovalBroker* broker, session::PageEmitter& page,
                    const CodexSessionRequest& request);

/// Under the conversation's turn lock: attaches the agent for the prepared request (one more
/// try after a lost process) and asks it to compact the thread, with "manual" as the source the
/// event pump reports. Returns once the agent accepted; does not wait for the compaction. A
/// detached failure of the request drops that attachment and tries once more. Throws the last
/// failure, or "context compaction could not be started".
void compact_thread_on_request(CodexManager& manager, const std::shared_ptr<session::PageEmitter>& page,
                               const CodexSessionStartRequest& prepared);

/// The agent's "thread/read" result for a thread the conversation owns, unchanged. Throws
/// CodexManager::assert_thread_readable's error and the agent's.
nlohmann::json read_thread(const CodexManager& manager, const CodexThreadReadRequest& request);

/// The agent's "thread/items/list" result, unchanged; cursor and limit are sent only when given.
nlohmann::json list_thread_items(const CodexManager& manager, const CodexThreadItemsRequest& request);

}  // namespace orvex::codex

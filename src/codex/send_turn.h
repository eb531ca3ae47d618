// Sending the composer's prompt as one intent: attach the agent with the chosen provider and
// model when needed and start the turn, serialized per conversation by its turn lock, with the
// thread compacted on the old model first when the page asks for it before a model switch.
// Every failure comes back as a CodexTurnFailure the page can show without parsing text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "codex/manager.h"
#include "codex/proto.h"
#include "session/page_emitter.h"

namespace orvex::codex {

/// How long a compaction before a model switch is waited for.
inline constexpr std::chrono::seconds kCompactionWait{120};

/// The started turn, or why it did not start.
using SendResult = std::variant<CodexSessionInfo, CodexTurnFailure>;

/// Sends the turn of `request`, whose start request is already prepared. Refuses a blank prompt
/// and a refused effort before anything happens; then under the conversation's turn lock
/// journals the prompt, compacts before a model switch when asked, attaches (a lost agent
/// process is dropped and attached afresh once) and starts the turn. A second lost process
/// journals "session/unhealthy" and gives the detached failure; every other error is "rejected".
SendResult send_turn(CodexManager& manager, const std::shared_ptr<session::PageEmitter>& page,
                     const CodexTurnSendRequest& request);

/// When the request asks for it and the conversation is attached to another model: compacts the
/// attached thread ("model_switch") and waits for it. Throws compact_thread's error.
void maybe_compact_before_model_switch(const CodexManager& manager, const CodexTurnSendRequest& request,
                                       std::chrono::milliseconds wait = kCompactionWait);

/// Starts a compaction of the attached thread under `source` and waits at most `wait` for the
/// event pump to report its end. A newer compaction of the conversation fails an older waiter
/// with "context compaction was superseded". Throws the request's error under "thread/compact/
/// start failed; staying on the current model", the pump's failure text, or the texts for a
/// dropped waiter and a time-out; the source is removed on every failure.
void compact_thread(const CodexManager& manager, const std::string& session_id, const Session& session,
                    const std::string& source, std::chrono::milliseconds wait = kCompactionWait);

}  // namespace orvex::codex

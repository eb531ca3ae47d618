// The event pump: what the application does with everything one agent child writes. The
// transport's readers complete waiting requests themselves and hand every other message to the
// pump, which
//   - answers the agent's own requests: approval requests go through the approval bridge (the
//     broker asks the user), every other request is refused with -32601;
//   - journals each notification as an agent event of the conversation (reaching the page as
//     "runtime:event"), measures it for the turn's telemetry, and at a turn's end brings the
//     conversation record, the session or its run, the compaction waiter and the turn outcome up
//     to date and expires the conversation's open approvals;
//   - journals the lines of its standard error as "app-server/stderr" {"line"}, secrets taken
//     out (the session's own keys among them), in batches on a thread of their own
//     (stderr_journal.h), so that neither the journal's pace nor a busy database ever holds the
//     agent up; past a bound per span of time the lines between a span's first and last ones are
//     counted, and the count is journaled in their place as one such event {"line": a note,
//     "dropped": n};
//   - tells the user, by a diagnostic and a "session/sandbox_unavailable" event, that the agent
//     cannot run commands in its sandbox exactly when that is so: when the agent says it will
//     not install its helpers under the temporary folder and does not say it proceeds, or when
//     a command it ran in the sandbox failed for the missing helper. An agent that proceeds
//     without its helpers gets only a note (a diagnostic);
//   - when the output ends, detaches the process, marks an interrupted turn (its
//     "session/unhealthy" event {"reason", "message", "lastLines"} carries the agent's last lines
//     on standard error, redacted, when it wrote any: why it went) and expires the conversation's
//     approvals (the transport then fails the requests still waiting).
//
// Messages are handled one at a time in arrival order. A streamed answer comes as thousands of
// small notifications a second, more than one journal transaction each can commit, so
// notifications that only need journaling are gathered and committed together: when the agent
// has nothing more written for the moment, when the batch is full or old, and always before any
// message that has another effect, so every effect still follows the events that preceded it.
// Those gathered batches skip the disk sync at commit (storage::Durability::synced_with_next):
// the next synced write, at the latest the turn's end, makes them durable. They are committed
// on the reader's own thread through a database connection the pump keeps while its agent
// runs, so a streamed piece waits neither for a worker thread nor for a fresh connection.
//
// Thread safety: the standard-output reader calls message, flush and ended (attached comes
// before it starts); the standard-error reader calls stderr_line and stderr_ended at the same
// time, and the lines are journaled on a third thread. They share only the journal and the page;
// each kept connection belongs to one of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/manager.h"
#include "codex/stderr_journal.h"
#include "codex/transport.h"
#include "diagnostics/event.h"
#include "session/page_emitter.h"

namespace orvex::codex {

/// What the agent writes on its standard error when its home lies under the temporary folder,
/// where it will not install the helper programs it puts on its PATH, its sandbox helper among
/// them.
inline constexpr std::string_view kSandboxRefusal = "Refusing to create helper binaries under temporary dir";
/// The word by which that line says the agent goes on without the helpers ("WARNING: proceeding,
/// even though we could not create PATH aliases: ..."): where it does, its sandbox holds, and the
/// line only gets a note (kHomeInTempCode). A line without it means the sandbox is unavailable.
inline constexpr std::string_view kSandboxRefusalProceeds = "proceeding";
/// What a command run in the sandbox prints when the sandbox helper is missing (bwrap cannot start
/// it): the sandbox is unavailable, whatever the agent said at its start.
inline constexpr std::string_view kSandboxHelperMissing = "execvp codex-linux-sandbox: No such file or directory";
/// The conversation event that tells the user that the sandbox is unavailable, once per
/// conversation and run of the application: {"code", "message", "remediation"}.
inline constexpr std::string_view kSandboxUnavailableKind = "session/sandbox_unavailable";
/// The code of that event and of its diagnostic (component "session", severity error).
inline constexpr std::string_view kSandboxUnavailableCode = "agent_sandbox_unavailable";
inline constexpr std::string_view kSandboxUnavailableMessage =
    "The agent cannot run commands in its sandbox: its home lies under the temporary folder, where it refuses to "
    "install its sandbox helper, so commands it runs in the sandbox fail.";
inline constexpr std::string_view kSandboxRemediation =
    "Move the data root (ORVEX_DESKTOP_DATA_ROOT) out of the temporary folder, or set ORVEX_CODEX_HOME to a folder "
    "outside it, then start the conversation again.";
/// The note (a diagnostic of component "session", severity info, once per conversation and run;
/// no conversation event) for an agent that goes on without its helpers.
inline constexpr std::string_view kHomeInTempCode = "agent_home_in_temp_folder";
inline constexpr std::string_view kHomeInTempMessage =
    "The agent's home lies under the temporary folder, where the agent does not install its helper programs; it "
    "proceeds without them.";

/// How the pump gathers journal-only notifications; the benchmark turns batching off.
struct EventPumpOptions {
  /// The most notifications committed in one transaction; 1 commits each on its own.
  std::size_t max_batch = 256;
  /// The longest a gathered notification waits while the agent keeps writing.
  std::chrono::milliseconds max_delay{20};
  /// How many standard-error lines are stored, and how many may wait for the journal.
  StderrLimits stderr_limits{};
};

/// Who the pump works for: one agent child of one conversation.
struct EventPumpTarget {
  std::string session_id;
  /// The start request's approval policy ("untrusted" when none); only "never" answers approval
  /// requests without asking.
  std::string approval_policy;
  /// The attachment id of the child's Session; the approvals it asks for have it as requester.
  std::string attachment_id;
  /// True for the subscription provider, whose failed turns get a plain reason.
  bool subscription = false;
  /// The agent's home, kept private at each turn's end and when the agent ends (none: left alone).
  std::filesystem::path home;
  /// The secrets the agent's environment hands it (its provider key, a lease token): taken out of
  /// what it writes on its standard error, with the application's own.
  std::vector<std::string> keys;
};

/// How long the end of the agent's output waits for the end of its standard error, so that an
/// interrupted turn is told with the last lines the agent wrote there.
inline constexpr std::chrono::seconds kStderrEndWait{2};

/// The method a notification counts as: "turn/completed" becomes "turn/failed" when the turn
/// (params["turn"], else the params) has a "status" of "error" or "failed" in any ASCII case or
/// a non-null "error", and "turn/interrupted" when that status is "interrupted" or "cancelled"
/// (any ASCII case); every other method stays.
std::string normalized_turn_method(std::string_view method, const nlohmann::json& params);

/// True for "item/agentMessage" or "item/completed" whose item is an agent message ("type"
/// "agentmessage" in any ASCII case) with the phase "final_answer" (any case; the item's
/// "phase", else params["phase"]).
bool is_final_agent_message(std::string_view method, const nlohmann::json& params);

/// For a failed turn of the subscription: replaces the params with a plain usage-limit or
/// re-authentication reason when their text mentions one, else leaves them.
void normalize_oauth_failure(nlohmann::json& params);

class EventPump final : public AgentOutput {
 public:
  EventPump(EventPumpState state, std::shared_ptr<session::PageEmitter> page, EventPumpTarget target,
            EventPumpOptions options = {});

  void attached(std::shared_ptr<AgentInput> input) override;
  void message(nlohmann::json message) override;
  void stderr_line(std::string line) override;
  void stderr_ended() override;
  void flush() override;
  void ended() override;

 private:
  struct Prepared;

  void handle_approval(const nlohmann::json& message, const std::string& method, const nlohmann::json& params);
  void fail_malformed_approval(const std::string& text);
  void apply_turn_outcome(const std::string& effective, const nlohmann::json& params);
  void set_title(const nlohmann::json& params);
  void complete_compaction_waiter(const std::string& effective, const std::string& normalized);
  /// Moves the session's active run (or, without one, the session) to the outcome's status.
  void settle_run_or_session(session::RunStatus run, session::SessionStatus status, const nlohmann::json& payload);
  void set_record_status(std::string_view status);
  void persist_records() const noexcept;
  /// The diagnostic and the conversation event of an agent that cannot sandbox its commands,
  /// `line` being what showed it.
  void warn_sandbox_unavailable(const std::string& line) noexcept;
  /// The note on an agent that proceeds without its helpers under the temporary folder.
  void note_home_in_temp(const std::string& line) noexcept;
  /// Reports the diagnostic of `told` (a bit of SandboxWarnings) unless this conversation was
  /// told it, or that the sandbox is unavailable, already; true when it reported it.
  bool report_sandbox(unsigned told, diagnostics::Severity severity, const char* event, std::string_view code,
                      std::string_view message, const std::string& line);
  void expire_approvals(const std::string& reason) noexcept;
  void write(const nlohmann::json& answer) noexcept;
  void commit_batch() noexcept;
  /// Journals a batch of standard-error lines (on the stderr journal's thread), then acts on
  /// the lines that speak of the sandbox.
  void journal_stderr(std::vector<StderrEntry>& batch) noexcept;
  /// The agent's last lines on standard error, redacted, once that stream ended (or after
  /// kStderrEndWait).
  std::vector<std::string> last_stderr_lines();
  TelemetrySinks sinks() const;

  EventPumpState state_;
  std::shared_ptr<session::PageEmitter> page_;
  EventPumpTarget target_;
  EventPumpOptions options_;
  std::shared_ptr<AgentInput> input_;

  // Journal-only notifications gathered by the standard-output reader, oldest first.
  std::vector<std::pair<std::string, nlohmann::json>> batch_;
  std::chrono::steady_clock::time_point batch_started_;
  // The connection the batches are committed on; null without a journal.
  std::unique_ptr<storage::HeldConnection> writer_;
  // The stderr journal's own connection, used on its thread only; null without a journal.
  std::unique_ptr<storage::HeldConnection> stderr_writer_;
  const StderrRedaction stderr_redaction_;
  // Whether a line about the sandbox was taken already (the standard-error reader's own).
  bool sandbox_line_taken_ = false;
  std::mutex stderr_end_mutex_;
  std::condition_variable stderr_end_changed_;
  bool stderr_done_ = false;
  // Last, so that it is gone (its thread joined) before anything its thread uses.
  StderrJournal stderr_;
};

}  // namespace orvex::codex

// What the session service and the run service share: the status values of sessions and runs,
// the tables of allowed status changes, how a run that ends hands its session back, the
// DomainMutation result of every mutation, and the common rules of both stores (identifier
// checks, the lenient reading of JSON columns, the strict JSON equality of idempotent calls).
//
// The services never broadcast: a mutation returns its journaled event, and the caller sends it
// to the page after the transaction has committed. Everything here is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/app_event.h"
#include "storage/sqlite.h"

namespace orvex::session {

/// A session's status, in declaration order.
enum class SessionStatus { Created, Ready, Running, Interrupted, Failed, Closed };

/// A run's status, in declaration order. The last four are terminal.
enum class RunStatus { Created, Running, Completed, Interrupted, Failed, Cancelled };

/// The stored word of a status: "created", "ready", ...
std::string_view status_text(SessionStatus status);
std::string_view status_text(RunStatus status);

/// Exact, case-sensitive reading of a stored status word (no trimming). Throws
/// "unknown session status: {text}" / "unknown run status: {text}".
SessionStatus parse_session_status(std::string_view text);
RunStatus parse_run_status(std::string_view text);

/// Whether a session may move from `from` to `to`; the same status is always allowed (no change).
bool session_transition_allowed(SessionStatus from, SessionStatus to);
/// Throws "invalid session transition: {from} -> {to}" unless the change is allowed.
void check_session_transition(SessionStatus from, SessionStatus to);

/// Whether a run may move from `from` to `to`; the same status is always allowed (no change).
bool run_transition_allowed(RunStatus from, RunStatus to);
/// Throws "invalid run transition: {from} -> {to}" unless the change is allowed.
void check_run_transition(RunStatus from, RunStatus to);

/// Completed, interrupted, failed and cancelled: statuses a run never leaves.
bool is_terminal(RunStatus status);

/// The status a session is handed back in when its active run enters the terminal status
/// `run_status`: completed and cancelled give ready, interrupted gives interrupted, failed gives
/// failed. Nullopt for a status that is not terminal.
std::optional<SessionStatus> session_status_after_run(RunStatus run_status);

/// The result of every session, run and command-receipt mutation: the record as read back inside
/// the mutation's transaction (or as found when nothing changed) and the event journaled with
/// the change, absent exactly when the call wrote nothing.
template <class T>
struct DomainMutation {
  T record;
  std::optional<storage::AppEvent> event;

  bool operator==(const DomainMutation&) const = default;
};

/// The identifier rule for caller-chosen ids: at most 256 bytes of UTF-8 and at least one
/// character that is not white space. Throws "{kind} id must contain 1..=256 characters" with
/// `kind` "session", "run" or "command". The id is used exactly as given.
void check_id(std::string_view kind, std::string_view id);

/// Whether `text` holds a character that is not (Unicode) white space.
bool has_visible_char(std::string_view text);

/// A NOT NULL JSON column: the parsed text, or JSON null when it does not parse.
nlohmann::json json_value(std::string_view text);
/// A nullable JSON column: absent for NULL, and also for text that does not parse.
std::optional<nlohmann::json> optional_json(const std::optional<std::string>& text);

/// The stored form of a JSON column: compact, object keys in ascending byte order.
std::string json_column_text(const nlohmann::json& value);

/// JSON value equality for recognising a repeated call: object members compare regardless of
/// their order, numbers by kind and value, so that 1 and 1.0 differ (unlike nlohmann's ==).
bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b);

/// The event a mutation journals: no event id (the journal makes one), the mutation's time,
/// no remote sequence; a command id only on the command-receipt events.
struct MutationEvent {
  const std::string& now;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  storage::EventSource source;
  std::string_view kind;
  nlohmann::json payload;  ///< always an object
  std::optional<std::string> command_id = std::nullopt;
};

/// Appends `event` with append_event on `conn`, inside the caller's transaction.
storage::AppEvent journal_mutation(storage::Connection& conn, MutationEvent event);

}  // namespace orvex::session

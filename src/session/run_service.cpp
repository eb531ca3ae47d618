/*
 * Implements the run and command receipt changes, each as one transaction that loads the current
 * rows, checks them, writes, journals an event and reads the row back for the result. A run and
 * its session change together: start sets the session's active run and a finishing transition
 * clears it. Receipts go from accepted to one final status, and both receipt methods answer an
 * exact repeat with the stored row and no event. A returned event is for the caller to send on,
 * since nothing is broadcast here.
 */
#include "session/run_service.h"

#include "core/error.h"
#include "core/time.h"

namespace orvex::session {
namespace {

using storage::Connection;
using storage::EventSource;

// "accepted" is left out on purpose of this set: it is the state a receipt is resolved from, never
// one it is resolved to.
bool is_terminal_command_status(const std::string& status) {
  return status == "completed" || status == "failed" || status == "rejected";
}

/// Whether a stored receipt records the same command as `input`.
bool same_command(const CommandReceiptRecord& stored, const CommandReceiptInput& input) {
  // Status and response are not compared, so a retry still matches after the command was resolved.
  // Two absent run ids are equal, but a retry that drops the run id it first gave counts as a
  // different command.
  return stored.session_id == input.session_id && stored.run_id == input.run_id && stored.source == input.source &&
         stored.kind == input.kind && json_strictly_equal(stored.request, input.request);
}

// An absent value becomes JSON null, which keeps the key present in the event payload.
nlohmann::json optional_value(const std::optional<nlohmann::json>& value) { return value ? *value : nlohmann::json(); }

}  // namespace

DomainMutation<RunRecord> RunService::start(const RunCreate& input) const {
  // Input that needs no database is checked before a transaction is opened.
  check_id("run", input.id);
  if (!has_visible_char(input.mode)) throw Error("run mode must not be empty");
  // The checks and the writes share one immediate transaction, so no other writer can give the
  // session an active run between them.
  return database_.run_transaction([&](Connection& conn) {
    SessionRecord session = require_session(conn, input.session_id);
    // Closed is the one status refused here; for the others the active run id below decides. An
    // unknown stored word throws while it is parsed.
    if (parse_session_status(session.status) == SessionStatus::Closed) {
      throw Error("session cannot start a run from " + session.status);
    }
    if (session.active_run_id) throw Error("session already has active run: " + *session.active_run_id);
    // One timestamp serves the run, the session and the event. In the INSERT, ?7 fills created_at,
    // started_at and updated_at, so a new run has all three equal.
    const std::string now = time::now_rfc3339();
    conn.execute(
        "INSERT INTO runs (id, session_id, mode, status, latest_cursor, model, adapter, metadata_json, created_at, "
        "started_at, updated_at) VALUES (?1, ?2, ?3, 'running', 0, ?4, ?5, ?6, ?7, ?7, ?7)",
        input.id, input.session_id, input.mode, input.model, input.adapter, json_column_text(input.metadata), now);
    conn.execute("UPDATE sessions SET status = 'running', active_run_id = ?1, updated_at = ?2 WHERE id = ?3", input.id,
                 now, input.session_id);
    nlohmann::json payload{{"runId", input.id}, {"mode", input.mode}};
    storage::AppEvent event =
        journal_mutation(conn, {now, input.session_id, input.id, input.source, "run.started", std::move(payload)});
    return DomainMutation<RunRecord>{require_run(conn, input.id), std::move(event)};
  });
}

DomainMutation<RunRecord> RunService::transition(const std::string& id, RunStatus status,
                                                 const std::optional<nlohmann::json>& outcome,
                                                 EventSource source) const {
  return database_.run_transaction([&](Connection& conn) {
    RunRecord run = require_run(conn, id);
    RunStatus from = parse_run_status(run.status);
    // A repeated status returns before the transition table is consulted, and an outcome passed
    // with it is not stored.
    if (from == status) return DomainMutation<RunRecord>{std::move(run), std::nullopt};
    check_run_transition(from, status);
    const std::string now = time::now_rfc3339();
    // Written without COALESCE, so a status that is not terminal sets completed_at to NULL, while
    // an absent outcome leaves the stored one in place.
    std::optional<std::string> completed_at = is_terminal(status) ? std::optional(now) : std::nullopt;
    std::optional<std::string> outcome_text = outcome ? std::optional(json_column_text(*outcome)) : std::nullopt;
    conn.execute(
        "UPDATE runs SET status = ?1, outcome_json = COALESCE(?2, outcome_json), completed_at = ?3, updated_at = ?4 "
        "WHERE id = ?5",
        status_text(status), outcome_text, completed_at, now, id);
    // The active_run_id condition protects a newer run: if the session already names "r2",
    // finishing "r1" matches no session row and leaves "r2" active.
    if (std::optional<SessionStatus> handed_back = session_status_after_run(status)) {
      conn.execute(
          "UPDATE sessions SET status = ?1, active_run_id = NULL, updated_at = ?2 WHERE id = ?3 AND active_run_id = ?4",
          status_text(*handed_back), now, run.session_id, id);
    }
    // The payload carries the outcome of this call, so it is null when none was given even if the
    // row keeps an earlier one.
    nlohmann::json payload{{"runId", id},
                           {"from", std::string(status_text(from))},
                           {"to", std::string(status_text(status))},
                           {"outcome", optional_value(outcome)}};
    storage::AppEvent event =
        journal_mutation(conn, {now, run.session_id, id, source, "run.status_changed", std::move(payload)});
    // Read after the update, so the record shows the new status, times and kept outcome, not the
    // row loaded at the start.
    return DomainMutation<RunRecord>{require_run(conn, id), std::move(event)};
  });
}

std::optional<RunRecord> RunService::get(const std::string& id) const {
  return database_.run([&](Connection& conn) { return load_run(conn, id); });
}

DomainMutation<CommandReceiptRecord> RunService::accept_command(const CommandReceiptInput& input) const {
  check_id("command", input.command_id);
  using Mutation = DomainMutation<CommandReceiptRecord>;
  return database_.run_transaction([&](Connection& conn) {
    require_session(conn, input.session_id);
    // The lookup comes before the run check and the insert: a known id either returns its receipt
    // or fails as reused, and never reaches the INSERT.
    if (std::optional<CommandReceiptRecord> stored = load_receipt(conn, input.command_id)) {
      if (!same_command(*stored, input)) {
        throw Error("command id reused with different input: " + input.command_id);
      }
      return Mutation{std::move(*stored), std::nullopt};
    }
    // Without a run id the lookup is skipped. A run of session "s1" given with session "s2" is
    // refused, so a receipt cannot tie together a session and a foreign run.
    if (input.run_id && require_run(conn, *input.run_id).session_id != input.session_id) {
      throw Error("command run does not belong to session");
    }
    const std::string now = time::now_rfc3339();
    conn.execute(
        "INSERT INTO command_receipts (command_id, session_id, run_id, source, kind, status, request_json, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'accepted', ?6, ?7, ?7)",
        input.command_id, input.session_id, input.run_id, storage::event_source_text(input.source), input.kind,
        json_column_text(input.request), now);
    // Only the id and kind go into the event; the request itself stays in the receipt row.
    nlohmann::json payload{{"commandId", input.command_id}, {"kind", input.kind}};
    storage::AppEvent event = journal_mutation(conn, {now, input.session_id, input.run_id, input.source,
                                                      "command.accepted", std::move(payload), input.command_id});
    return Mutation{require_receipt(conn, input.command_id), std::move(event)};
  });
}

DomainMutation<CommandReceiptRecord> RunService::resolve_command(const std::string& command_id,
                                                                 const std::string& status,
                                                                 const nlohmann::json& response,
                                                                 std::optional<std::int64_t> remote_cursor) const {
  if (!is_terminal_command_status(status)) throw Error("invalid terminal command status: " + status);
  using Mutation = DomainMutation<CommandReceiptRecord>;
  return database_.run_transaction([&](Connection& conn) {
    CommandReceiptRecord receipt = require_receipt(conn, command_id);
    // Any stored status but "accepted" counts as final. After "completed" with response
    // {"ok":true}, the same pair returns the receipt, while "failed" or another response throws.
    // The remote cursor is not compared, so a repeat with a new cursor gets the stored one back.
    if (receipt.status != "accepted") {
      if (receipt.status == status && receipt.response && json_strictly_equal(*receipt.response, response)) {
        return Mutation{std::move(receipt), std::nullopt};
      }
      throw Error("command receipt is already terminal: " + receipt.status);
    }
    const std::string now = time::now_rfc3339();
    // Response and cursor are written together with the status; an absent cursor is stored as
    // NULL.
    conn.execute(
        "UPDATE command_receipts SET status = ?1, response_json = ?2, remote_cursor = ?3, updated_at = ?4 "
        "WHERE command_id = ?5",
        status, json_column_text(response), remote_cursor, now, command_id);
    nlohmann::json payload{{"commandId", command_id},
                           {"status", status},
                           {"response", response},
                           {"remoteCursor", remote_cursor ? nlohmann::json(*remote_cursor) : nlohmann::json()}};
    // Session, run and source come from the stored receipt, so the event is filed under the same
    // origin as the acceptance.
    storage::AppEvent event = journal_mutation(conn, {now, receipt.session_id, receipt.run_id, receipt.source,
                                                      "command.resolved", std::move(payload), command_id});
    return Mutation{require_receipt(conn, command_id), std::move(event)};
  });
}

std::optional<CommandReceiptRecord> RunService::command_receipt(const std::string& command_id) const {
  return database_.run([&](Connection& conn) { return load_receipt(conn, command_id); });
}

}  // namespace orvex::session

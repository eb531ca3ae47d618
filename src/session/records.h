// The three records of the session store: a session (one agent conversation or one hosted
// research-agent session), a run (one turn or remote run inside a session) and a command
// receipt (one command sent on behalf of a session, made idempotent by its id), each one row of
// its table, with the loaders both services use inside their transactions.
//
// Statuses are carried as the stored words, unparsed; JSON columns are read leniently, so a
// damaged column never makes a record unreadable. Values only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/runtime_target.h"
#include "storage/app_event.h"
#include "storage/sqlite.h"

namespace orvex::session {

struct SessionRecord {
  std::string id;
  std::string title;
  std::string kind;  ///< "codex" for agent conversations, "vantel" for hosted research-agent sessions
  RuntimeTarget target;
  std::optional<std::string> project_id;
  std::optional<std::string> remote_id;        ///< the hosted service's id of the session
  std::optional<std::string> codex_thread_id;  ///< the agent's thread id
  std::string status;                          ///< the stored word
  std::optional<std::int64_t> state_generation;
  std::int64_t latest_cursor = 0;  ///< the session sequence last given to an event
  std::optional<std::string> active_run_id;
  nlohmann::json metadata;
  std::string created_at;
  std::string updated_at;

  bool operator==(const SessionRecord&) const = default;
};

struct RunRecord {
  std::string id;
  std::string session_id;
  std::string mode;    ///< the caller's name for the kind of run
  std::string status;  ///< the stored word
  std::int64_t latest_cursor = 0;
  std::optional<nlohmann::json> checkpoint;
  std::optional<nlohmann::json> outcome;
  std::optional<std::string> model;
  std::optional<std::string> adapter;
  nlohmann::json metadata;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::string updated_at;  ///< the first present of updated_at, completed_at, started_at, created_at

  bool operator==(const RunRecord&) const = default;
};

struct CommandReceiptRecord {
  std::string command_id;
  std::string session_id;
  std::optional<std::string> run_id;
  storage::EventSource source = storage::EventSource::Local;  ///< an unknown stored word reads as local
  std::string kind;                                            ///< the caller's name for the command
  std::string status;  ///< "accepted", then "completed", "failed" or "rejected"
  nlohmann::json request;
  std::optional<nlohmann::json> response;
  std::optional<std::int64_t> remote_cursor;  ///< the hosted service's position for the command
  std::string created_at;
  std::string updated_at;

  bool operator==(const CommandReceiptRecord&) const = default;
};

// Loaders, on a connection of the caller (inside or outside a transaction). Each reads one row
// by id; nullopt when there is none. A column of the wrong type fails the read.
std::optional<SessionRecord> load_session(storage::Connection& conn, std::string_view id);
std::optional<RunRecord> load_run(storage::Connection& conn, std::string_view id);
std::optional<CommandReceiptRecord> load_receipt(storage::Connection& conn, std::string_view command_id);

/// The row as a record (session columns in the order of kSessionColumns).
SessionRecord session_from_row(const storage::Statement& row);

/// The session columns every session read selects, in the order session_from_row reads them.
inline constexpr std::string_view kSessionColumns =
    "id, title, kind, target_json, project_id, remote_id, codex_thread_id, status, state_generation, latest_cursor, "
    "active_run_id, metadata_json, created_at, updated_at";

/// load_session, or the error "session not found" (with the cause beneath it) when the row is
/// missing or cannot be read. load_run and load_receipt likewise, with "run not found" and
/// "command receipt not found".
SessionRecord require_session(storage::Connection& conn, std::string_view id);
RunRecord require_run(storage::Connection& conn, std::string_view id);
CommandReceiptRecord require_receipt(storage::Connection& conn, std::string_view command_id);

}  // namespace orvex::session

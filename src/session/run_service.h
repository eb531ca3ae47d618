// RunService keeps the runs of sessions and the command receipts. Starting a run binds it to its
// session as the active run and puts the session into "running"; the run's terminal status
// hands the session back, in the same transaction. A command receipt records one command sent on
// behalf of a session under a caller-chosen id, so that a retried command is recognised instead
// of being sent twice, and its outcome is recorded once.
//
// Every mutation runs in one immediate transaction on a blocking worker, journals its event in
// it and returns a DomainMutation; it never broadcasts. Reads take no transaction. The service
// holds only the shared Database handle: cheap to copy, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "session/records.h"
#include "session/session_run.h"
#include "storage/app_event.h"
#include "storage/database.h"

namespace orvex::session {

/// The input of RunService::start.
struct RunCreate {
  std::string id;  ///< identifier rule of check_id
  std::string session_id;
  std::string mode;  ///< must hold a visible character; stored as given
  std::optional<std::string> model;
  std::optional<std::string> adapter;
  nlohmann::json metadata = nlohmann::json::object();
  storage::EventSource source = storage::EventSource::Local;
};

/// The input of RunService::accept_command.
struct CommandReceiptInput {
  std::string command_id;  ///< identifier rule of check_id
  std::string session_id;
  std::optional<std::string> run_id;
  storage::EventSource source = storage::EventSource::Local;
  std::string kind;
  nlohmann::json request = nlohmann::json::object();
};

class RunService {
 public:
  explicit RunService(storage::Database database) : database_(std::move(database)) {}

  /// Creates the run in "running", makes it the session's active run and the session
  /// "running"; journals "run.started" only. Throws "run id must contain 1..=256 characters",
  /// "run mode must not be empty", "session not found", "unknown session status: {text}",
  /// "session cannot start a run from {status}", "session already has active run: {id}", or the
  /// database's constraint error for a run id already in use.
  DomainMutation<RunRecord> start(const RunCreate& input) const;

  /// Moves the run to `status` along the run table, keeping a stored outcome when none is given;
  /// a terminal status hands the session back while the session still names this run. Journals
  /// "run.status_changed"; the same status returns the run without event. Throws "run not
  /// found", "unknown run status: {text}", "invalid run transition: {from} -> {to}".
  DomainMutation<RunRecord> transition(const std::string& id, RunStatus status,
                                       const std::optional<nlohmann::json>& outcome,
                                       storage::EventSource source) const;

  /// The run, or nullopt when no row has the id.
  std::optional<RunRecord> get(const std::string& id) const;

  /// Records the command as "accepted" ("command.accepted"). The same command again returns the
  /// stored receipt, in whatever status, without event. Throws "command id must contain
  /// 1..=256 characters", "session not found", "command id reused with different input: {id}",
  /// "run not found", "command run does not belong to session".
  DomainMutation<CommandReceiptRecord> accept_command(const CommandReceiptInput& input) const;

  /// Resolves an accepted receipt to "completed", "failed" or "rejected" ("command.resolved").
  /// Repeating the same status with an equal response returns it without event. Throws
  /// "invalid terminal command status: {status}", "command receipt not found", "command receipt
  /// is already terminal: {stored status}".
  DomainMutation<CommandReceiptRecord> resolve_command(const std::string& command_id, const std::string& status,
                                                       const nlohmann::json& response,
                                                       std::optional<std::int64_t> remote_cursor) const;

  /// The receipt, or nullopt when no row has the id.
  std::optional<CommandReceiptRecord> command_receipt(const std::string& command_id) const;

  const storage::Database& database() const { return database_; }

 private:
  storage::Database database_;
};

}  // namespace orvex::session

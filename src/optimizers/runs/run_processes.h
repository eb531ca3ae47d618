// The processes a run's worker starts. Each carries the run's mark (run_process_owner) in its
// environment, which whatever it starts inherits, and is recorded in {data root}/processes/
// optimizer-run-{run id}.jsonl (core/process_records.h), a folder only the application writes (a
// run's own folder is no place for it: the run's processes and code write there). A later start
// ends from those records what an application killed together with its process watcher left
// running, and never a process that does not carry the run's mark, whatever a record says; the
// mark names the records' folder, so a record naming a run of an instance on another data root
// ends nothing, whatever its writer could read, and a record made before the data root was moved
// cannot be checked: it is kept, and the run's ending says its processes could not be checked.
// Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.h"
#include "core/process_records.h"

namespace orvex::optimizers {

class OptimizerService;

/// The owner a run's processes are marked for (SpawnOptions::mark_owner): "optimizer-run:{id}"
/// for the service's records folder (recorded_owner of core/process_records.h). Throws Error when
/// the folder's path cannot be resolved.
std::string run_process_owner(const OptimizerService& service, std::string_view run_id);

/// Adds the child to the run's record. A failure to write is reported on standard error and does
/// not stop the worker (the process watcher still ends the child with the application).
void record_run_process(const OptimizerService& service, const std::string& run_id, Child& child);

/// Ends every process of this start that carries the run's mark, wherever it went (one that left
/// its worker's group or session among them): what must not outlive the run's ending. TERM,
/// then KILL after half a second to what is left. One the run did not start (its parent is
/// neither the application, its process watcher nor a process of the run: someone started it
/// with the run's environment copied in) is named to the user, pid and command line
/// ("optimizer_run_processes_ended"). Returns how many were signalled; a records folder whose
/// path cannot be resolved is reported on standard error and ends nothing.
std::size_t end_run_marked_processes(const OptimizerService& service, const std::string& run_id);

/// Ends what an earlier start of the application left running of the run: every recorded process
/// that still runs as recorded and carries the run's mark, with the group it leads, and every
/// other process carrying that mark (TERM, then KILL after the grace); then drops the records
/// acted on. Records made while the data root lay elsewhere cannot be checked and are kept
/// (`unchecked`). The processes.jsonl that earlier versions kept in the run's folder,
/// `run_folder`, is removed unread.
LeftBehind end_run_processes(const OptimizerService& service, const std::string& run_id,
                             const std::optional<std::filesystem::path>& run_folder);

/// end_run_processes for every run with a record, finished ones included: a process a finished
/// run left running (one that left its group) is ended too. Returns how many were ended.
std::size_t end_left_behind_run_processes(const OptimizerService& service);

}  // namespace orvex::optimizers

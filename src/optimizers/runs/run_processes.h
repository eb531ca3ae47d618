// The processes a run's worker starts, recorded in the run's own folder (processes.jsonl: one
// line {"pid", "leadsGroup", "startTicks"} per process), so that a later start of the application
// can end what an application that was killed left running. Any thread; the file is appended to
// by the run's one worker.
#pragma once

#include <filesystem>

#include "core/process.h"

namespace orvex::optimizers {

/// Adds the child to the run folder's record. A failure to write is reported on standard error
/// and does not stop the worker (the process watcher still ends the child with the application).
void record_run_process(const std::filesystem::path& run_directory, Child& child);

/// Ends every recorded process that still runs as recorded, each with the group it leads (TERM,
/// then KILL after the grace), and removes the record. Returns how many were still running.
std::size_t end_recorded_run_processes(const std::filesystem::path& run_directory);

}  // namespace orvex::optimizers

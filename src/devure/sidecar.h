// The daemon's process: the check of the managed Python runtime, the environment script
// "env.sh", starting the daemon detached in a session of its own (its process id recorded in
// "sidecar.pid" in the Devure home folder) and stopping a daemon this application recorded.
// A process this application did not record is never signalled.
//
// The calls block their thread on child processes and short sleeps; run them on a task thread.
// Thread-safe: they share nothing but the files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvex::devure {

/// The result of checking the managed Python runtime.
struct DevureRuntimeState {
  enum class Kind { ready, missing, unusable };
  Kind kind = Kind::missing;
  std::filesystem::path python;
  std::string reason;  ///< why an unusable runtime is unusable

  /// Checks that the interpreter exists and imports fastapi, huggingface_hub and uvicorn (no
  /// time limit). Throws "Devure runtime discovery requires an operating-system home
  /// directory" when no home folder is known.
  static DevureRuntimeState detect();
  /// The interpreter of a ready runtime; throws the missing or invalid runtime's message.
  static std::filesystem::path require_ready(const DevureRuntimeState& state);
};

/// Rewrites "env.sh" (mode 0600) so that a shell can reach the daemon with the application's
/// settings: eight `export NAME='value'` lines, each value quoted for the shell, and PATH
/// extended with the managed runtime's folder.
void write_env_sh(const std::string& key, const std::string& base_url);

/// Starts `python -m devure_daemon` from the resources root in a new session, its output
/// appended to "desktop-sidecar.log", with the daemon's environment (host 127.0.0.1, the port,
/// `key`, `backend`, the models folder and default model), and records its process id. The
/// process is reaped whenever it ends. Readiness is not awaited.
void spawn_sidecar(const std::filesystem::path& resources_root, const std::string& key, const std::string& backend);

/// The command line of a live process, its arguments joined by spaces; empty when it is gone.
std::string process_command_line(pid_t pid);

/// Stops the daemon recorded in "sidecar.pid": TERM to its process group, KILL after 5
/// seconds, and the pid file removed once it is gone. Returns whether one was stopped; false
/// without a pid file or when the recorded process is not a devure_daemon (the stale file is
/// removed). Throws when the file does not hold a process id or the daemon survives KILL.
bool stop_managed_sidecar();

}  // namespace orvex::devure

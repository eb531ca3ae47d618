// The records of the terminals as they cross to the page: the creation request the page sends,
// the terminal's record and its events. Their JSON forms use camelCase keys in a fixed order;
// absent values are written as null, never left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::terminal {

/// What the page asks for when it opens a terminal.
struct TerminalCreateRequest {
  std::string workspace_id;
  /// The workspace folder; the terminal's folder must lie inside it.
  std::string workspace_root;
  /// The folder to start in; the workspace folder when absent. A relative path is taken from
  /// the application's current folder.
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

/// The reader of TerminalCreateRequest from an object with the keys "workspaceId",
/// "workspaceRoot", "cwd", "cols" and "rows" (other keys ignored) or from an array of the five
/// values in that order.
const json::RecordSpec<TerminalCreateRequest>& create_request_spec();

/// A terminal as the page lists it.
struct TerminalInfo {
  std::string id;            ///< random UUID v4, lower case with hyphens
  std::string workspace_id;  ///< from the request; groups terminals for the per-workspace limit
  std::string cwd;           ///< canonical starting folder
  std::string shell;         ///< path of the shell program
  std::string title;         ///< last component of cwd, or "Terminal"
  std::string status;        ///< "running", then "exited" once the shell's output has ended
  std::uint64_t created_at = 0;  ///< milliseconds since the Unix epoch
  std::optional<std::uint32_t> exit_code;

  bool operator==(const TerminalInfo&) const = default;
};

/// One event of a terminal: a chunk of output, a read failure or the shell's exit.
struct TerminalEvent {
  std::string terminal_id;
  std::uint64_t sequence = 0;  ///< 1 for a terminal's first event, one more for each further one
  std::string kind;            ///< "output", "error" or "exit"
  std::optional<std::string> data_base64;  ///< "output": the chunk's bytes, standard Base64
  std::optional<std::uint32_t> exit_code;  ///< "exit", when the exit status was collected
  std::optional<std::string> message;      ///< "error": the text of the read failure

  bool operator==(const TerminalEvent&) const = default;
};

/// {"id", "workspaceId", "cwd", "shell", "title", "status", "createdAt", "exitCode"}.
void to_json(nlohmann::ordered_json& j, const TerminalInfo& info);
/// {"terminalId", "sequence", "kind", "dataBase64", "exitCode", "message"}.
void to_json(nlohmann::ordered_json& j, const TerminalEvent& event);

}  // namespace orvex::terminal

// The scrub of the agent's shell snapshots. The coding agent records the environment of the
// shell it runs commands in as text files in each conversation's agent home
// (homes/{conversation}/shell_snapshots/*), so provider keys, or the proxy's lease token, can lie
// there in cleartext. Once per start, before the database opens, every such file is rewritten
// with the values of the secret variables replaced by a marker, and left readable by its owner
// only. Files are handled as bytes (a snapshot need not be UTF-8), read and rewritten atomically
// in pieces whatever their size; anything there that is not a regular file (a link, a FIFO, a
// folder) holds nothing of ours and is skipped with a line on standard error.
//
// Thread safety: plain functions; the scrub is meant to run once, before anything else reads
// the agent homes.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::credentials {

/// What replaces a secret value, written between single quotes.
inline constexpr std::string_view kSnapshotMarker = "<redacted-by-orvex-desktop>";

/// The variables whose values are secrets (compared exactly).
inline constexpr std::array<std::string_view, 5> kSnapshotSecretNames = {
    "ORVEX_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "ORVEX_DEVURE_API_KEY", "ORVEX_DESKTOP_PROVIDER_LEASE"};

/// The snapshot text with every assignment to a secret variable ("NAME=...", "export NAME=...",
/// "declare -x NAME=...", indented or not) cut after its "=" and given the quoted marker. Lines
/// end in line feeds afterwards (a carriage return before a line feed is dropped); a final line
/// feed is kept. A text already scrubbed comes back unchanged.
std::string redact_snapshot_text(std::string_view text);

/// Scrubs every snapshot under `agent_root`/homes and returns how many files were rewritten.
/// A missing homes folder, or a conversation without snapshots, is no error. Stops at the first
/// failure, an Error "read {path}", "enumerate {path}", "rewrite {path}", "stat {path}" or
/// "restrict {path}" over the system's reason; what was done before it stays done.
std::size_t redact_managed_shell_snapshots(const std::filesystem::path& agent_root);

/// Sets the file's permission bits to 0600 unless they are exactly that. Throws Error "stat
/// {path}" or "restrict {path}" over the system's reason.
void restrict_to_owner(const std::filesystem::path& file);

}  // namespace orvex::credentials

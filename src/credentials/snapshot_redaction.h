// The scrub of the agent's shell snapshots. The coding agent records the environment of the
// shell it runs commands in as text files in each conversation's agent home
// (homes/{conversation}/shell_snapshots/*), so provider keys, or the proxy's lease token, can lie
// there in cleartext. Once per start, before the database opens, every such file that holds a
// secret is rewritten with the values of the secret variables replaced by a marker (one that
// holds none is left as it is), and every one is left readable by its owner only. One that holds
// a secret and cannot be rewritten (a full disk) is removed instead, so that no secret stays. Files are handled as bytes (a snapshot need not be UTF-8), read and rewritten atomically
// in pieces whatever their size.
//
// The agent writes its home, so nothing below the homes folder is trusted to be what it seems:
// the homes and their snapshot folders are opened from their parent's descriptor without
// following a link, and the files are opened, rewritten and restricted through descriptors too.
// What is not a folder where a folder belongs, or not a regular file of a single name among the
// snapshots (a link, a FIFO, a folder, a second name of a file elsewhere, whose mode the
// restriction would change), holds nothing of ours: it is skipped with a line on standard error,
// and the pass goes on.
//
// Thread safety: plain functions; the scrub is meant to run once, before anything else reads
// the agent homes.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "instance/credential_names.h"

namespace orvex::credentials {

/// What replaces a secret value, written between single quotes.
inline constexpr std::string_view kSnapshotMarker = "<redacted-by-orvex-desktop>";

/// The variables whose values are secrets (compared exactly): every credential the application
/// knows.
inline constexpr const auto& kSnapshotSecretNames = instance::kKnownCredentialNames;

/// The snapshot text with every assignment to a secret variable ("NAME=...", "export NAME=...",
/// "declare -x NAME=...", indented or not) cut after its "=" and given the quoted marker. Lines
/// end in line feeds afterwards (a carriage return before a line feed is dropped); a final line
/// feed is kept. A text already scrubbed comes back unchanged.
std::string redact_snapshot_text(std::string_view text);

/// Scrubs every snapshot under `agent_root`/homes and returns how many files were rewritten.
/// A missing homes folder, or a conversation without snapshots, is no error. A snapshot whose
/// rewrite fails is removed (a line on standard error says so) and the pass goes on. Stops at the
/// first other failure, an Error "read {path}", "enumerate {path}", "rewrite {path}" (the
/// snapshot could be neither rewritten nor removed), "stat {path}" or "restrict {path}" over the
/// system's reason; what was done before it stays done.
std::size_t redact_managed_shell_snapshots(const std::filesystem::path& agent_root);

}  // namespace orvex::credentials

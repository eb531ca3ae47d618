// Small stand-ins for the peer programs Orvex starts (the coding agent, the trace tool, ...):
// a test writes the program's script into a temporary folder and points the code under test
// at it. Scripts run under /bin/sh or under Node, both present wherever the tests run.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvex::test {

enum class ScriptKind { sh, node };

/// Writes `script` to dir/name behind a "#!" line for `kind`, with mode 0755, and returns
/// the file's path. The Node line names node's absolute path, so the program also starts
/// with an empty PATH. Throws std::runtime_error when the file cannot be written or, for
/// ScriptKind::node, when no node is found on PATH.
std::filesystem::path write_fake_program(const std::filesystem::path& dir, std::string_view name,
                                         std::string_view script, ScriptKind kind = ScriptKind::sh);

/// The absolute path of node found on PATH, or an empty path.
std::filesystem::path find_node();

}  // namespace orvex::test

// The hidden render mode of orvex-desktop: started by render_isolated as
//   orvex-desktop __render-mermaid --input F --output G --format svg --theme light|dark --size pane
// it draws the Mermaid source of F in process and writes the SVG to G, exiting 0, or prints one
// line "mermaid render failed: {error}" on standard error and exits 1. Both paths must lie under
// the temporary directory. The process entry asks hidden_mode_requested before anything else,
// so a render child never builds the window or the runtime. Its drawing may allocate at most
// kChildMemoryLimitMiB (or what ORVEX_MERMAID_CHILD_MEMORY_MIB says) beyond what the process
// held when it began: a data limit (RLIMIT_DATA) makes a larger allocation fail.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::visuals::mermaid {

/// The first argument that selects the render mode.
inline constexpr std::string_view kHiddenModeArgument = "__render-mermaid";

/// How the one line the render mode writes on a failure begins; the error's chain follows.
inline constexpr std::string_view kChildFailurePrefix = "mermaid render failed: ";

/// The platform's temporary directory: TMPDIR when set and not empty, else /tmp. Not checked.
std::filesystem::path temp_directory();

/// True when the first argument after the program name is exactly "__render-mermaid".
/// `args` are the arguments after the program name.
bool hidden_mode_requested(const std::vector<std::string>& args);

/// Reads the flags after "__render-mermaid" in pairs (a flag, then its value; a later flag
/// replaces an earlier one), checks the paths and the format, renders and writes the SVG,
/// creating the output's folder. The source is read only from a regular file ("{path} is not a
/// regular file", before anything is opened) and no further than kMaxSourceBytes + 1 ("mermaid
/// source exceeds 65536 bytes (got {size})"), and the output
/// is written without following any link below the temporary directory ("mermaid render output
/// must not pass through a link"). Throws "missing --input" (likewise --output, --format,
/// --theme), "unknown mermaid render flag: {flag}", "require --input", "require --output", the
/// path check's message, "Vurl renderer emits svg only (requested {format})", "read mermaid
/// source" or "write mermaid svg" over the system error, or the renderer's refusal.
void run_render_request(const std::vector<std::string>& args);

/// run_render_request under the memory bound, reporting a failure on standard error as one line
/// "mermaid render failed: " followed by the error's chain; a drawing past the bound reports
/// "mermaid render ran out of memory (it may use {n} MiB)". Returns the exit status, 0 or 1.
int run_hidden_mode(const std::vector<std::string>& args);

/// Refuses a path outside the temporary directory: "mermaid render paths must stay under the
/// process temp directory". The path (or, when it does not exist, its folder) and the temporary
/// directory are compared with links and "." and ".." resolved; only where resolution fails are
/// the paths compared as written, after lexical normalisation.
void assert_temp_path(const std::filesystem::path& path);

}  // namespace orvex::visuals::mermaid

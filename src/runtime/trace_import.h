// orvex-trace-import: loads one trace bundle into the desktop application's data store without
// a window. It opens CoreRuntime on the same data root as orvex-desktop (ORVEX_DESKTOP_DATA_ROOT
// or the default), ingests the bundle once with the source kind "desktop_cli" and prints the
// ingest result as pretty JSON. It starts none of the desktop's background tasks and may run
// while orvex-desktop has the same database open: SQLite serializes the two writers.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::runtime {

inline constexpr std::string_view kTraceImportUsage = "usage: orvex-trace-import BUNDLE [TITLE]";
/// The source kind recorded for an import made by this tool.
inline constexpr std::string_view kTraceImportSourceKind = "desktop_cli";

/// Imports the bundle named by `args` (the command-line arguments after the program's name, as
/// raw bytes: BUNDLE [TITLE], further ones ignored) and returns the result as pretty JSON
/// followed by a line break. Throws Error: the usage text without a bundle; "trace input does
/// not exist: {path}" when the path cannot be queried (the runtime is then never opened);
/// "open Orvex Desktop store" or "import Rirur V5 bundle" over the underlying chain.
std::string import_trace_bundle(const std::vector<std::string>& args);

/// Runs the tool: on success writes the JSON to `out` and returns 0; on failure writes the
/// report to `err` ("Error: {message}", then a blank line, "Caused by:" and the indented causes,
/// numbered from 0 when there are several) and returns 1. Nothing reaches `out` on failure.
int run_trace_import(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvex::runtime

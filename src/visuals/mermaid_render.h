// Draws the Mermaid source of a diagram visual into checked SVG. render_svg draws in the calling
// process: it checks the source, has the diagram renderer draw it in one of two fixed colour
// sets, refuses unsafe output and enforces the size limits. render_isolated, the registry's
// entry, never draws in the application's own process (unless ORVEX_MERMAID_IN_PROCESS is "1"
// or "true"): it starts a second copy of the executable in its hidden render mode
// (render_child.h) with the source in a private folder under the temporary directory, polls it
// every 20 ms, kills it after 3000 ms and reads back the SVG it wrote. A crash or a hang of the
// renderer therefore never reaches the application.
//
// Thread-safe: nothing is shared between renders; each isolated render owns its folder and its
// child, both gone before it returns. render_isolated blocks its thread for up to about three
// seconds, so callers run it on a blocking worker. Failures throw orvex::Error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "diagram/theme.h"
#include "visuals/diagram_kind.h"

namespace orvex::visuals::mermaid {

inline constexpr std::size_t kMaxSvgBytes = 2097152;
inline constexpr std::uint32_t kMaxSvgAxis = 16384;
inline constexpr std::uint64_t kMaxSvgArea = 32000000;
inline constexpr std::chrono::milliseconds kChildTimeLimit{3000};
inline constexpr std::chrono::milliseconds kChildPollPeriod{20};
/// Set to "1" or "true" (any case) to draw in process instead of in a child.
inline constexpr const char* kInProcessVariable = "ORVEX_MERMAID_IN_PROCESS";

/// A drawing, owned by the caller.
struct RenderedDiagram {
  std::string svg;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  DiagramKind kind = DiagramKind::Flowchart;
};

/// The fixed light or dark colour set of diagram visuals.
diagram::MermaidTheme diagram_theme(bool dark);

/// Checks and draws in the calling process. Throws the source check's message, "Vurl Mermaid
/// renderer: {error}", the SVG check's message, "mermaid svg exceeds 2097152 bytes", "mermaid
/// svg exceeds 16384px axis limit" or "mermaid svg exceeds 32 megapixels".
RenderedDiagram render_svg(std::string_view source, bool dark);

/// Checks the source here, then draws it in a child copy of the running executable. Throws the
/// source check's message; "current_exe for mermaid child" or "spawn mermaid child" over the
/// system error; "mermaid render timed out after 3000ms"; "mermaid child exited {code}" (-1 when
/// a signal ended it; the child's own refusals arrive this way); "mermaid child wrote no svg";
/// or the SVG check's message.
RenderedDiagram render_isolated(std::string_view source, bool dark);

/// render_isolated with the child started from `executable` instead of the running one.
RenderedDiagram render_isolated_with(const std::filesystem::path& executable, std::string_view source, bool dark);

}  // namespace orvex::visuals::mermaid

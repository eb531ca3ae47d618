// Draws the Mermaid source of a diagram visual into checked SVG. render_svg draws in the calling
// process: it checks the source, has the diagram renderer draw it in one of two fixed colour
// sets, refuses unsafe output and enforces the size limits. render_isolated, the registry's
// entry, never draws in the application's own process (unless ORVEX_MERMAID_IN_PROCESS is "1"
// or "true"): it starts a second copy of the executable in its hidden render mode
// (render_child.h) with the source in a private folder under the temporary directory, polls it
// every 20 ms, kills it once it has used 3000 ms of CPU time (or, as a backstop for a child that
// waits without drawing, after 60 s on the clock) and reads back the SVG it wrote. The child bounds
// its own memory (kChildMemoryLimitMiB). A crash, a hang or a runaway allocation of the renderer
// therefore never reaches the application, and a busy machine, which slows an honest drawing on
// the clock but not in CPU time, does not fail one.
//
// Thread-safe: renders share only their turns (a few children at once, render_child_limit); each
// isolated render owns its folder and its child, both gone before it returns. render_isolated
// blocks its thread for seconds on a busy machine, and longer while it waits its turn, so callers
// run it on a blocking worker. Failures throw orvex::Error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/process.h"
#include "diagram/theme.h"
#include "visuals/diagram_kind.h"

namespace orvex::visuals::mermaid {

inline constexpr std::size_t kMaxSvgBytes = 2097152;
inline constexpr std::uint32_t kMaxSvgAxis = 16384;
inline constexpr std::uint64_t kMaxSvgArea = 32000000;
/// The render child's budget of CPU time, and the wall-clock backstop far above it.
inline constexpr std::chrono::milliseconds kChildTimeLimit{3000};
inline constexpr std::chrono::milliseconds kChildWallLimit{60000};
inline constexpr WorkLimit kChildLimits{kChildTimeLimit, kChildWallLimit};
inline constexpr std::chrono::milliseconds kChildPollPeriod{20};
/// How every failure for a time limit begins: "mermaid render timed out after {n}ms" for the
/// CPU budget, "... after {n}ms of wall-clock time" for the backstop.
inline constexpr std::string_view kTimedOutPrefix = "mermaid render timed out after ";
/// What follows the CPU budget's failure, the advice the page gives for a drawing refused for its
/// size: a diagram that takes longer to draw is most often one too large.
inline constexpr std::string_view kSplitAdvice =
    "; draw part of the diagram, or split it into several diagrams with fewer nodes each";
/// The refusals of a drawing too large to show, word for word.
inline constexpr std::string_view kSvgBytesRefusal = "mermaid svg exceeds 2097152 bytes";
inline constexpr std::string_view kSvgAxisRefusal = "mermaid svg exceeds 16384px axis limit";
inline constexpr std::string_view kSvgAreaRefusal = "mermaid svg exceeds 32 megapixels";
/// A drawing that needed more memory than it could have (in the child: than its bound).
inline constexpr std::string_view kOutOfMemoryRefusal = "mermaid render ran out of memory";
/// The render child's memory: what it may allocate beyond what it held when it began to draw.
inline constexpr std::size_t kChildMemoryLimitMiB = 512;
/// Set to a whole number of MiB to give the render child another memory bound than
/// kChildMemoryLimitMiB (read by the child, which inherits it).
inline constexpr const char* kChildMemoryVariable = "ORVEX_MERMAID_CHILD_MEMORY_MIB";
/// The most characters of a child's refusal that are passed on.
inline constexpr std::size_t kMaxChildMessageChars = 400;
/// Set to "1" or "true" (any case) to draw in process instead of in a child.
inline constexpr const char* kInProcessVariable = "ORVEX_MERMAID_IN_PROCESS";

/// Set to a whole number from 1 to 1024 to let that many render children run at once instead of
/// one per two processors (read once, at the first render).
inline constexpr const char* kChildCountVariable = "ORVEX_MERMAID_CHILDREN";

/// How many render children may run at once, process-wide: one per two processors this process
/// may run on, at least one (or what ORVEX_MERMAID_CHILDREN says). A render past the bound waits, before its child starts and before
/// its time is counted, until an earlier one has finished (in the order they came), so that the
/// memory of all drawings together stays within the bound times each child's own.
std::size_t render_child_limit();

/// The renders now drawing (a child started, or drawing in process) and those waiting their turn.
struct RenderQueue {
  std::size_t running = 0;
  std::size_t waiting = 0;
};
RenderQueue render_queue();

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
/// renderer: {error}", "mermaid render ran out of memory", the SVG check's message, "mermaid svg
/// exceeds 2097152 bytes", "mermaid svg exceeds 16384px axis limit" or "mermaid svg exceeds 32
/// megapixels".
RenderedDiagram render_svg(std::string_view source, bool dark);

/// Checks the source here, then, once its turn has come (render_child_limit), draws it in a child
/// copy of the running executable bounded by `limits`. Throws the source check's message; "current_exe for mermaid child" or "spawn
/// mermaid child" over the system error; "mermaid render timed out after 3000ms" followed by
/// kSplitAdvice (the CPU budget) or "mermaid render timed out after 60000ms of wall-clock time"
/// (the backstop), both typed TimedOut; the child's own refusal when it failed and said why (render_svg's messages
/// and those of the render mode, read from the line the child wrote on its standard error, which
/// goes to a file in the work folder; made one line of text without control characters, at most
/// kMaxChildMessageChars characters); "mermaid child exited {code}" when it failed without
/// saying why (-1 when a signal ended it); "mermaid child wrote no svg"; or the SVG check's
/// message.
RenderedDiagram render_isolated(std::string_view source, bool dark, const WorkLimit& limits = kChildLimits);

/// render_isolated with the child started from `executable` instead of the running one.
RenderedDiagram render_isolated_with(const std::filesystem::path& executable, std::string_view source, bool dark,
                                     const WorkLimit& limits = kChildLimits);

/// True for the message of a render that failed for a time limit rather than for its source.
bool is_time_limit_failure(std::string_view message);

/// True for the message of a drawing refused for its size (bytes, a side or its area).
bool is_size_refusal(std::string_view message);

}  // namespace orvex::visuals::mermaid

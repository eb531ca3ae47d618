// Review captures of the visuals tool server: the current revision of a visual as a PNG of
// exactly the asked viewport, with its capture receipt "{stem}.observations.json" beside it in
// the capture folder, so that the desktop application can later check a review against it.
//
// Visuals the desktop renders to SVG itself (Mermaid, systems scenes) are fetched as their pane
// rendition and drawn offscreen with librsvg; every other visual is shown in the desktop's pane,
// the window is resized to the viewport, photographed by the desktop's own web view through the
// loopback server, and resized back. Every capture ends with the blank-image check.
//
// Runs on the caller's thread and blocks it; keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::tools::visuals {

/// The capture folder: "visual-review-captures" beside the connection file (the system's
/// temporary folder when that path has no parent). Created owner-only (0700), and narrowed to
/// 0700 when it exists wider: it holds screenshots of the user's window.
std::filesystem::path review_capture_folder();

/// Draws the SVG document `svg` into a PNG of exactly `width` x `height` pixels at `png`, fitted
/// and centred on a background of the theme ("light" white, else #090A0C). Throws
/// "WebKitSvgRenderFailed: {reason}" style errors as "SvgRenderFailed: {reason}".
void render_svg_png(std::string_view svg, std::string_view theme, const std::filesystem::path& png, std::int64_t width,
                    std::int64_t height);

/// Refuses a PNG whose sampled pixels are too few or too uniform (one pixel in 97, at least 16
/// counted, a luminance spread of at least 8). The file is read as one from outside (never
/// waited on, only a regular file, at most 64 MiB). Throws "open review PNG: failed to read
/// {path}: {reason}", "decode review PNG header: ...", "decode review PNG: ..." or
/// "BlankReviewCapture: ...".
void assert_non_blank_png(const std::filesystem::path& png);

}  // namespace orvex::tools::visuals

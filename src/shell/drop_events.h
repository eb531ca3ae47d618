// Files dragged onto the window are the shell's to handle: the web view never opens a dropped
// file itself. The page hears of a drag as four events, each with the pointer's position in the
// window's logical pixels:
//   "orvex://drag-enter"  {"paths": [...], "position": {"x", "y"}}  files entered the window
//   "orvex://drag-over"   {"position": {"x", "y"}}                  they moved over it
//   "orvex://drag-drop"   {"paths": [...], "position": {"x", "y"}}  they were dropped
//   "orvex://drag-leave"  null                                      they left without a drop
// Only local files count: other URIs in a drag are left out, and a drag without any file is
// left to the web view.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::shell {

inline constexpr std::string_view kDragEnterEvent = "orvex://drag-enter";
inline constexpr std::string_view kDragOverEvent = "orvex://drag-over";
inline constexpr std::string_view kDragDropEvent = "orvex://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "orvex://drag-leave";

/// The local paths named by a text/uri-list (RFC 2483): one URI a line, "#" lines are comments;
/// "file:" URIs with an empty or "localhost" host, percent-decoded. Others are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

/// The payloads of the drag events.
nlohmann::json drag_payload(const std::vector<std::string>& paths, double x, double y);
nlohmann::json drag_position(double x, double y);

}  // namespace orvex::shell

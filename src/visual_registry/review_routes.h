// Private to the visual routes: cutting ids out of route paths, and the review routes
// (review_routes.cpp) that routes.cpp dispatches to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contract/review_window.h"
#include "ipc/route_table.h"
#include "visual_registry/visual_registry.h"

namespace orvex::visual_registry {

/// The review window's snapshot route (POST): the desktop photographs its window for the tool
/// server's window capture, since on this platform only the window's own web view can.
inline constexpr std::string_view kWindowSnapshotPath = "/v1/review-window/snapshot";

/// The id of a suffix route: the prefix removed (repeatedly), then the suffix (repeatedly), then
/// every trailing "/".
inline std::string suffix_route_id(std::string_view path, std::string_view prefix, std::string_view suffix) {
  path = ipc::strip_repeated_suffix(ipc::strip_repeated_prefix(path, prefix), suffix);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

/// The shared visual registry.
inline std::shared_ptr<VisualRegistry> visuals_of(const ipc::RouteCall& call) {
  return call.shared<VisualRegistry>("the visual registry");
}

nlohmann::json authoring_route(const ipc::RouteCall& call, const std::string& id);
nlohmann::json review_route(const ipc::RouteCall& call, const std::string& id);
nlohmann::json ready_route(const ipc::RouteCall& call, const std::string& id);
nlohmann::json window_snapshot_route(const ipc::RouteCall& call);
/// The review window shared by the application, or null without a window.
std::shared_ptr<contract::ReviewWindow> review_window_of(const ipc::RouteCall& call);

}  // namespace orvex::visual_registry

// The process entry of orvex-desktop: chooses between the diagram render child and the desktop
// application, and runs the window shell with the application's hooks until it exits.
#pragma once

#include "shell/page_assets.h"

namespace orvex::app {

/// The first argument that selects the diagram render child.
inline constexpr const char* kRenderChildArgument = "__render-mermaid";

/// Runs the program and returns its exit status.
int run(int argc, char** argv, const shell::PageAssetTable& page);

}  // namespace orvex::app

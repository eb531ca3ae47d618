// The process entry of orvex-desktop: chooses between the diagram render child and the desktop
// application, and runs the window shell with the application's hooks until it exits.
#pragma once

#include <cstddef>

#include "shell/page_assets.h"
#include "shell/shell_context.h"

namespace orvex::app {

/// The stack of the thread that builds the shell context (8 MiB).
inline constexpr std::size_t kContextThreadStack = 8u << 20;

/// Runs the program and returns its exit status. `icon` is the default window icon (none when
/// null).
int run(int argc, char** argv, const shell::PageAssetTable& page, const shell::WindowIcon* icon = nullptr);

}  // namespace orvex::app

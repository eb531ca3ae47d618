// The window icon compiled into orvex-desktop: resources/icon.png decoded at build time to
// 512 x 512 pixels of 8-bit RGBA (the library orvex_window_icon); only the executable links it.
#pragma once

#include "shell/shell_context.h"

namespace orvex::app {

const shell::WindowIcon& window_icon();

}  // namespace orvex::app

// The page compiled into orvex-desktop. The table is generated at build time from the page's
// build output (the library orvex_page); only the executable links it.
#pragma once

#include "shell/page_assets.h"

namespace orvex::app {

const shell::PageAssetTable& embedded_page();

}  // namespace orvex::app

#include "instance/diagnostics.h"

// Supplied by the build (src/instance/CMakeLists.txt).
#ifndef ORVEX_APP_VERSION
#error "ORVEX_APP_VERSION must be defined by the build"
#endif

namespace orvex::instance {

const BuildInfo& build_info() {
  static const BuildInfo info{ORVEX_APP_VERSION, ORVEX_SOURCE_REVISION, ORVEX_BUILD_TIMESTAMP};
  return info;
}

}  // namespace orvex::instance

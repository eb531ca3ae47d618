#include "runtime/routes.h"

#include "registry/routes.h"

namespace orvex::runtime {

void register_all_routes(ipc::RouteTable& routes) {
  // One line per area as its routes arrive, for example
  //   orvex::visuals::register_routes(routes);
  // The health route needs none: every table holds it.
  registry::register_routes(routes);
}

}  // namespace orvex::runtime

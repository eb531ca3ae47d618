#include "runtime/routes.h"

#include "plugins/routes.h"

namespace orvex::runtime {

void register_all_routes(ipc::RouteTable& routes) {
  // One line per area; the health route needs none: every table holds it.
  orvex::plugins::register_routes(routes);
}

}  // namespace orvex::runtime

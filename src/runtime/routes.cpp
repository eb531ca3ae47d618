#include "runtime/routes.h"

#include "data/routes.h"
#include "optimizers/routes.h"
#include "plugins/routes.h"
#include "report_registry/routes.h"
#include "runtime/diagnostics_routes.h"
#include "session/routes.h"
#include "visual_registry/routes.h"

namespace orvex::runtime {

void register_all_routes(ipc::RouteTable& routes) {
  // One line per area; the health route needs none: every table holds it. Within a family the
  // areas' handlers are tried in this order (the data area's container routes before the
  // registry's rollout routes), and so are the failure replies the areas add.
  data::register_routes(routes);
  session::register_routes(routes);
  plugins::register_routes(routes);
  visual_registry::register_routes(routes);
  optimizers::register_routes(routes);
  report_registry::register_routes(routes);
  register_diagnostics_routes(routes);
}

}  // namespace orvex::runtime

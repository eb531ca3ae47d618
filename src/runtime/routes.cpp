#include "runtime/routes.h"

#include "ipc/service_routes.h"
#include "plugins/routes.h"
#include "registry/routes.h"
#include "runtime/report_routes.h"
#include "registry/rollout_routes.h"
#include "registry/trace_routes.h"

namespace orvex::runtime {

void register_all_routes(ipc::RouteTable& routes) {
  // One line per area; the health route needs none: every table holds it.
  orvex::plugins::register_routes(routes);
  registry::register_routes(routes);
  register_report_routes(routes);
  ipc::register_service_routes(routes);
  registry::register_trace_routes(routes);
  registry::register_rollout_routes(routes);
}

}  // namespace orvex::runtime

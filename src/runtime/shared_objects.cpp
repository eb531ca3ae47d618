#include "runtime/shared_objects.h"

#include "storage/store_wait.h"

namespace orvex::runtime {

void register_shared_objects(const std::shared_ptr<CoreRuntime>& runtime, contract::SharedObjects& objects) {
  objects.put(runtime);
  objects.put_part<storage::Storage>(runtime, runtime->storage);
  // The store as the page's diagnostics reach it: open (a start that waited for room shared its
  // own wait before, and opens it itself).
  auto store = std::make_shared<storage::StoreWait>();
  store->opened(std::shared_ptr<const storage::Storage>(runtime, &runtime->storage));
  objects.put(std::move(store));
  objects.put_part<storage::EventJournal>(runtime, runtime->journal);
  objects.put_part<data::DataStore>(runtime, runtime->data);
  objects.put_part<visual_registry::VisualRegistry>(runtime, runtime->visual_registry);
  objects.put_part<storage::CommittedEvents>(runtime, runtime->events);
  objects.put_part<session::SessionService>(runtime, runtime->sessions);
  objects.put_part<session::RunService>(runtime, runtime->runs);
  objects.put(runtime->diagnostics);
  objects.put_part<cloud::vantel::VantelService>(runtime, runtime->vantel_service);
  objects.put_part<plugins::PluginRegistry>(runtime, runtime->plugins);
  objects.put_part<report_registry::ReportRegistry>(runtime, runtime->reports);
  objects.put_part<optimizers::OptimizerService>(runtime, runtime->optimizers);
}

}  // namespace orvex::runtime

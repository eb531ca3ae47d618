#include "runtime/shared_objects.h"


namespace orvex::runtime {

void register_shared_objects(const std::shared_ptr<CoreRuntime>& runtime, contract::SharedObjects& objects) {
  objects.put(runtime);
  objects.put_part<storage::Storage>(runtime, runtime->storage);
  objects.put_part<storage::EventJournal>(runtime, runtime->journal);
  objects.put_part<data::DataStore>(runtime, runtime->data);
  objects.put_part<registry::VisualRegistry>(runtime, runtime->visual_registry);
  objects.put_part<storage::CommittedEvents>(runtime, runtime->events);
  objects.put_part<session::SessionService>(runtime, runtime->sessions);
  objects.put_part<session::RunService>(runtime, runtime->runs);
  objects.put(runtime->diagnostics);
  objects.put_part<cloud::vantel::VantelService>(runtime, runtime->vantel_service);
  objects.put_part<plugins::PluginRegistry>(runtime, runtime->plugins);
  // Parts still to come, one line each as they arrive: the report registry and the optimizer
  // service.
}

}  // namespace orvex::runtime

// Sharing the runtime with page commands: the runtime itself and each of its parts that an area
// below the runtime takes by its own type (the storage layer takes storage::Storage, the data
// store's commands take data::DataStore and the event sender, ...). Every part shares the
// runtime's lifetime.
#pragma once

#include <memory>

#include "contract/shared.h"
#include "runtime/core_runtime.h"

namespace orvex::runtime {

/// Registers, once each: CoreRuntime, storage::Storage, storage::StoreWait (open on the runtime's
/// storage), storage::EventJournal,
/// data::DataStore, storage::CommittedEvents (the runtime's `events`), session::SessionService,
/// session::RunService and plugins::PluginRegistry. A type already registered keeps its first object.
void register_shared_objects(const std::shared_ptr<CoreRuntime>& runtime, contract::SharedObjects& objects);

}  // namespace orvex::runtime

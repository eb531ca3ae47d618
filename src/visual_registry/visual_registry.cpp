// Construction, the diagnostics slot and the store reads of the registry.
#include "visual_registry/visual_registry.h"

#include "diagnostics/service.h"
#include "visual_registry/visual_store.h"

namespace orvex::visual_registry {

VisualRegistry::VisualRegistry(storage::Database database, storage::ContentStore store,
                               std::filesystem::path render_child, WorkLimit render_limits)
    : database_(std::move(database)),
      store_(std::move(store)),
      render_child_(std::move(render_child)),
      render_limits_(render_limits) {}

void VisualRegistry::attach_diagnostics(std::shared_ptr<diagnostics::DiagnosticsService> service) {
  std::call_once(diagnostics_once_, [&] {
    // The pointer is written before the flag is released, so a thread that reads true in
    // diagnostics() also sees the pointer. Swapping the two lines would let a reader find an empty
    // slot.
    diagnostics_ = std::move(service);
    diagnostics_set_.store(true, std::memory_order_release);
  });
}

diagnostics::DiagnosticsService* VisualRegistry::diagnostics() const {
  // The raw pointer stays valid for the registry's lifetime, because the slot is filled once and
  // then holds its share of the service.
  return diagnostics_set_.load(std::memory_order_acquire) ? diagnostics_.get() : nullptr;
}

visuals::VisualRecord VisualRegistry::get(std::string_view id) const {
  // The record is built in full inside the job, so the result does not depend on the connection
  // afterwards. A missing id throws out of load_visual.
  return database_.run([&](storage::Connection& conn) { return load_visual(conn, id); });
}

std::vector<visuals::VisualRecord> VisualRegistry::list(const visuals::VisualQuery& query) const {
  return database_.run([&](storage::Connection& conn) { return list_visuals(conn, query); });
}

std::vector<visuals::VisualRevision> VisualRegistry::revisions(std::string_view id) const {
  return database_.run([&](storage::Connection& conn) { return list_revisions(conn, id); });
}

}  // namespace orvex::visual_registry

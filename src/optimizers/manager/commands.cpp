#include "optimizers/manager/commands.h"

#include "contract/registry.h"
#include "optimizers/manager/manager.h"

namespace orvex::optimizers::manager {

using namespace contract;

namespace {

constexpr std::string_view kModule = "orvex::optimizers::manager";

}  // namespace

void register_commands(CommandRegistry& registry) {
  registry.structure("OptimizerSidecarStatus", kModule)
      .docs(" The local optimizer runtime's status, as published on \"optimizer:status\".")
      .field("phase", "text")
      .field("base_url", "text?")
      .field("version", "text?")
      .field("digest", "text?")
      .field("detail", "text?")
      // Milliseconds since the Unix epoch; the page reads it as a plain number.
      .field("updated_at", "f64");
  registry.structure("OptimizerSidecarVersion", kModule)
      .docs(" One installed, verified optimizer runtime version.")
      .field("version", "text")
      .field("digest", "text")
      .field("signature", "text")
      .field("algorithm_id", "text")
      .field("algorithm_version", "text")
      .field("recipe_schema_version", "text")
      .field("selected", "bool")
      .field("path", "text");

  registry.add({.name = "optimizer_sidecar_status", .mode = Mode::async, .result = "OptimizerSidecarStatus"},
               params(shared<OptimizerManager>("optimizer manager")),
               [](OptimizerManager& manager) { return manager.refresh(); });
  registry.add({.name = "optimizer_sidecar_version", .mode = Mode::async, .result = "OptimizerSidecarVersion?"},
               params(shared<OptimizerManager>("optimizer manager")),
               [](OptimizerManager& manager) { return manager.version(); });
}

}  // namespace orvex::optimizers::manager

#include "optimizers/manager/commands.h"

#include "approvals/broker.h"
#include "contract/registry.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/runtime.h"
#include "optimizers/runs/service.h"
#include "session/app_page.h"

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

  // The life-cycle commands ask the user (or the policy) first; a refusal is their error.
  registry.add({.name = "optimizer_sidecar_install", .mode = Mode::async, .result = "OptimizerSidecarVersion"},
               params(app(), shared<OptimizerManager>("optimizer manager"),
                      shared<approvals::ApprovalBroker>("approvals"), arg<std::optional<std::string>>("version")),
               [](AppHandle& app, OptimizerManager& manager, approvals::ApprovalBroker& broker,
                  const std::optional<std::string>& version) {
                 session::AppPage page(&app);
                 authorize_sidecar(page, broker, "install");
                 return manager.install_version(version);
               });
  registry.add({.name = "optimizer_sidecar_start", .mode = Mode::async, .result = "OptimizerSidecarStatus"},
               params(app(), shared<OptimizerManager>("optimizer manager"),
                      shared<approvals::ApprovalBroker>("approvals")),
               [](AppHandle& app, OptimizerManager& manager, approvals::ApprovalBroker& broker) {
                 session::AppPage page(&app);
                 authorize_sidecar(page, broker, "start");
                 return manager.start_runtime();
               });
  registry.add({.name = "optimizer_sidecar_stop", .mode = Mode::async, .result = "OptimizerSidecarStatus"},
               params(app(), shared<OptimizerManager>("optimizer manager"),
                      shared<approvals::ApprovalBroker>("approvals")),
               [](AppHandle& app, OptimizerManager& manager, approvals::ApprovalBroker& broker) {
                 session::AppPage page(&app);
                 authorize_sidecar(page, broker, "stop");
                 return manager.stop_runtime();
               });
  registry.add({.name = "optimizer_sidecar_uninstall", .mode = Mode::async, .result = "OptimizerSidecarStatus"},
               params(app(), shared<OptimizerManager>("optimizer manager"),
                      shared<approvals::ApprovalBroker>("approvals"), shared<OptimizerService>("optimizer service"),
                      arg<std::string>("version")),
               [](AppHandle& app, OptimizerManager& manager, approvals::ApprovalBroker& broker,
                  OptimizerService& service, const std::string& version) {
                 session::AppPage page(&app);
                 authorize_sidecar(page, broker, "uninstall");
                 return manager.uninstall_version(version, [&service] {
                   OptimizerQuery query;
                   query.limit = 500;
                   return service.list(query);
                 });
               });
}

}  // namespace orvex::optimizers::manager

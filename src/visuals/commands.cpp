/*
 * Describes the visual types to the contract registry and adds two synchronous commands that look
 * up templates. The handlers hold no state and hand their argument straight to the template
 * functions.
 */
#include "visuals/commands.h"

#include <optional>
#include <string>

#include "visuals/annotation.h"
#include "visuals/seal_records.h"
#include "visuals/templates.h"
#include "visuals/visual_record.h"
#include "visuals/visual_requests.h"
#include "visuals/visual_status.h"

namespace orvex::visuals {

void register_commands(contract::CommandRegistry& registry) {
  using namespace contract;
  describe_visual_status(registry);
  describe_visual_requests(registry);
  describe_visual_records(registry);
  describe_annotations(registry);
  describe_seal_records(registry);
  describe_templates(registry);

  // The genre may be absent; the empty optional is passed on, and list_templates decides what it
  // means.
  registry.add({.name = "visuals_templates_list", .mode = Mode::sync, .result = "[TemplateMeta]"},
               params(arg<std::optional<std::string>>("genre")),
               [](const std::optional<std::string>& genre) { return list_templates(genre); });
  // The id is not checked here; resolve_template deals with one it does not know.
  registry.add({.name = "visuals_templates_get", .mode = Mode::sync, .result = "TemplateMeta"},
               params(arg<std::string>("template_id")),
               [](const std::string& template_id) { return resolve_template(template_id); });
}

}  // namespace orvex::visuals

/*
 * Binds two page commands to the functions that do their work and declares the shape of the
 * diagnostics result. The field list follows the members of InstanceDiagnostics, with a question
 * mark on the optional ones, so a change to that struct or its to_json has to be carried over here
 * as well.
 */
#include "instance/commands.h"

#include "contract/registry.h"
#include "instance/diagnostics.h"
#include "instance/image_preview.h"

namespace orvex::instance {

using namespace contract;

void register_commands(CommandRegistry& registry) {
  registry.structure("InstanceDiagnostics", "orvex::instance")
      .field("mode", "text")
      .field("name", "text?")
      .field("display_name", "text")
      .field("app_version", "text")
      .field("source_revision", "text")
      .field("build_revision", "text")
      .field("build_timestamp", "text")
      .field("executable_digest", "text?")
      .field("process_id", "u32")
      .field("executable", "text")
      .field("data_root", "text")
      .field("vite_url", "text?")
      .field("manifest", "text?");

  registry.add({.name = "desktop_instance_diagnostics", .mode = Mode::sync, .result = "InstanceDiagnostics",
                .error = ErrorKind::none},
               params(), [] { return diagnostics(); });
  // The handler passes only the path, so the default limit of 20971520 bytes applies.
  registry.add({.name = "desktop_image_preview", .mode = Mode::sync, .result = "text"},
               params(arg<std::string>("path")),
               [](const std::string& path) { return image_preview_data_url(path); });
}

}  // namespace orvex::instance

/*
 * Writes the optimizer status as an ordered JSON object: phase and updatedAt are plain values, and
 * the optional fields become null when absent, so readers find the same keys in every status.
 */
#include "plugins/optimizer_manager.h"

#include "core/json_record_writer.h"

namespace orvex::plugins {

void to_json(nlohmann::ordered_json& j, const OptimizerSidecarStatus& status) {
  j = nlohmann::ordered_json::object();
  j["phase"] = status.phase;
  json::put_or_null(j, "baseUrl", status.base_url);
  json::put_or_null(j, "version", status.version);
  json::put_or_null(j, "digest", status.digest);
  json::put_or_null(j, "detail", status.detail);
  j["updatedAt"] = status.updated_at;
}

}  // namespace orvex::plugins

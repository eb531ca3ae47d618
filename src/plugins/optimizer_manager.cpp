#include "plugins/optimizer_manager.h"

namespace orvex::plugins {

void to_json(nlohmann::ordered_json& j, const OptimizerSidecarStatus& status) {
  j = nlohmann::ordered_json::object();
  j["phase"] = status.phase;
  if (status.base_url) j["baseUrl"] = *status.base_url;
  if (status.version) j["version"] = *status.version;
  if (status.digest) j["digest"] = *status.digest;
  if (status.detail) j["detail"] = *status.detail;
  j["updatedAt"] = status.updated_at;
}

}  // namespace orvex::plugins

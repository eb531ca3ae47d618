/*
 * Merges incoming metadata with the stored so that a writer can change only the reserved keys it
 * owns.
 */
#include "visual_registry/reserved_metadata.h"

#include <algorithm>
#include <string>

namespace orvex::visual_registry {

nlohmann::json keep_reserved(const nlohmann::json& stored, nlohmann::json incoming,
                             std::initializer_list<std::string_view> owned) {
  if (!incoming.is_object()) return incoming;
  for (std::string_view key : kReservedMetadataKeys) {
    if (std::find(owned.begin(), owned.end(), key) != owned.end()) continue;
    const std::string name(key);
    // Erased even when nothing is stored, so a writer cannot introduce a reserved key either.
    incoming.erase(name);
    if (stored.is_object()) {
      if (auto it = stored.find(name); it != stored.end()) incoming[name] = *it;
    }
  }
  return incoming;
}

}  // namespace orvex::visual_registry

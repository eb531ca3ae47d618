// What sealing a report needs of the visual registry: a visual's current revision, its seals
// and one seal's bundle. Sealing pins every visual and diagram block to the sealed page of the
// exact visual revision it cites through this interface; the application passes the visual
// registry's lookups, so the report registry does not depend on the visual registry itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "visuals/seal_records.h"

namespace orvex::report_registry {

class VisualSeals {
 public:
  virtual ~VisualSeals() = default;
  /// The visual's current revision number; throws when the visual cannot be read (sealing
  /// treats every such failure as a missing visual).
  virtual std::int64_t current_revision(std::string_view visual_id) const = 0;
  /// The visual's seals, highest revision first, newest first within one; throws a storage error.
  virtual std::vector<visuals::VisualSeal> list_seals(std::string_view visual_id) const = 0;
  /// One seal with its three files; throws the read's, the check's or the parser's error.
  virtual visuals::VisualSealBundle get_seal(std::string_view receipt_digest) const = 0;
};

}  // namespace orvex::report_registry

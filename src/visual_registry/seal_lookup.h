// Read access to sealed visuals for the areas that cite them (the report registry lists a
// visual's seals and loads a sealed bundle to embed or check it). VisualRegistry implements it;
// a user includes only this header and takes a `const SealLookup&`, so it depends on the seal
// records and nothing else of the registry. Both reads take no locks and write nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "visuals/seal_records.h"

namespace orvex::visual_registry {

class SealLookup {
 public:
  virtual ~SealLookup() = default;

  /// The seals of `visual_id`, highest revision first and newest first within one; without an
  /// id every seal, newest first. An id without seals gives an empty list.
  virtual std::vector<visuals::VisualSeal> list_seals(const std::optional<std::string>& visual_id) const = 0;

  /// The seal with that receipt digest and its three files: the page as text, the data and the
  /// receipt parsed. Throws orvex::Error "visual seal does not exist", "sealed index.html must be
  /// UTF-8", the content store's error (a file whose bytes no longer match its digest) or the
  /// JSON reader's.
  virtual visuals::VisualSealBundle get_seal(std::string_view receipt_digest) const = 0;
};

}  // namespace orvex::visual_registry
